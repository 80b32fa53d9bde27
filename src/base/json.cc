#include "base/json.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/strings.h"

namespace zelto {

namespace {

const char* kHex = "0123456789abcdef";

// Appends the escape for the ASCII control or HTML byte c.
void append_u00(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

void append_json_string(std::string& out, std::string_view s, bool escape_html) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool plain = b >= 0x20 && b != '"' && b != '\\' &&
                   (!escape_html || (b != '<' && b != '>' && b != '&'));
      if (plain) {
        i++;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          append_u00(out, b);
      }
      i++;
      start = i;
      continue;
    }
    auto [cp, n] = decode_utf8(s, i);
    if (cp < 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      i += n;
      start = i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.data() + start, i - start);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

namespace {

constexpr int kMaxDepth = 10000;

std::string describe_char(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

// The bytes of a string that end a run of plain bytes: the closing quote, an
// escape, control characters, and what output escapes (<, >, &, and 0xE2,
// the first byte of U+2028 and U+2029).
constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; c++) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = true;
  t[0xE2] = true;
  return t;
}();

// A single-pass validator that can also emit the compact, escaped form.
class Scanner {
 public:
  Scanner(std::string_view text, std::string* out) : s_(text), out_(out) {}

  Error top_level() {
    skip_ws();
    if (Error e = value(0)) return e;
    skip_ws();
    if (pos_ < s_.size()) return invalid("after top-level value");
    return Error();
  }

  Error first_value(size_t* end) {
    skip_ws();
    if (Error e = value(0)) return e;
    *end = pos_;
    return Error();
  }

  Error object_members(std::vector<RawMember>* members) {
    skip_ws();
    if (pos_ >= s_.size()) return eof();
    if (s_[pos_] != '{') return invalid("looking for beginning of value");
    pos_++;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      pos_++;
    } else {
      for (;;) {
        skip_ws();
        if (pos_ >= s_.size()) return eof();
        if (s_[pos_] != '"') return invalid("looking for beginning of object key string");
        std::string key;
        if (Error e = string_value(&key)) return e;
        skip_ws();
        if (pos_ >= s_.size()) return eof();
        if (s_[pos_] != ':') return invalid("after object key");
        pos_++;
        skip_ws();
        size_t start = pos_;
        if (Error e = value(1)) return e;
        members->push_back(RawMember{std::move(key), s_.substr(start, pos_ - start)});
        skip_ws();
        if (pos_ >= s_.size()) return eof();
        if (s_[pos_] == ',') {
          pos_++;
          continue;
        }
        if (s_[pos_] == '}') {
          pos_++;
          break;
        }
        return invalid("after object key:value pair");
      }
    }
    skip_ws();
    if (pos_ < s_.size()) return invalid("after top-level value");
    return Error();
  }

 private:
  Error eof() { return Error::New("unexpected end of JSON input"); }
  Error invalid(const char* where) {
    return Error::New("invalid character " + describe_char(static_cast<unsigned char>(s_[pos_])) +
                      " " + where);
  }
  void emit(char c) {
    if (out_) *out_ += c;
  }
  void emit(std::string_view v) {
    if (out_) out_->append(v);
  }
  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      pos_++;
    }
  }

  Error value(int depth) {
    if (pos_ >= s_.size()) return eof();
    char c = s_[pos_];
    switch (c) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string_value(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return invalid("looking for beginning of value");
    }
  }

  Error literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); k++) {
      if (pos_ + k >= s_.size()) {
        pos_ += k;
        return eof();
      }
      if (s_[pos_ + k] != word[k]) {
        pos_ += k;
        return invalid(("in literal " + std::string(word) + " (expecting " +
                        describe_char(static_cast<unsigned char>(word[k])) + ")")
                           .c_str());
      }
    }
    emit(word);
    pos_ += word.size();
    return Error();
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  Error number() {
    size_t start = pos_;
    if (s_[pos_] == '-') {
      pos_++;
      if (pos_ >= s_.size()) return eof();
      if (!digit(s_[pos_])) return invalid("in numeric literal");
    }
    if (s_[pos_] == '0') {
      pos_++;
    } else {
      while (pos_ < s_.size() && digit(s_[pos_])) pos_++;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      pos_++;
      if (pos_ >= s_.size()) return eof();
      if (!digit(s_[pos_])) return invalid("after decimal point in numeric literal");
      while (pos_ < s_.size() && digit(s_[pos_])) pos_++;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
      if (pos_ >= s_.size()) return eof();
      if (!digit(s_[pos_])) return invalid("in exponent of numeric literal");
      while (pos_ < s_.size() && digit(s_[pos_])) pos_++;
    }
    emit(s_.substr(start, pos_ - start));
    return Error();
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Validates a string at pos_. With key, decodes it there; otherwise emits
  // it (escapes kept as written, <, >, &, U+2028, U+2029 escaped).
  Error string_value(std::string* key) {
    pos_++;  // opening quote
    size_t run = pos_;
    if (out_ && !key) emit('"');
    auto flush = [&](size_t upto) {
      if (out_ && !key) out_->append(s_.data() + run, upto - run);
    };
    while (pos_ < s_.size()) {
      // Plain bytes go by in one run; only the bytes of kStringStop need a look.
      size_t plain = pos_;
      while (plain < s_.size() && !kStringStop[static_cast<unsigned char>(s_[plain])]) plain++;
      if (key) key->append(s_.data() + pos_, plain - pos_);
      pos_ = plain;
      if (pos_ >= s_.size()) break;
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        flush(pos_);
        pos_++;
        if (out_ && !key) emit('"');
        return Error();
      }
      if (c < 0x20) return invalid("in string literal");
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) {
          pos_++;
          return eof();
        }
        char e = s_[pos_ + 1];
        if (e == 'u') {
          int32_t cp = 0;
          for (int k = 0; k < 4; k++) {
            size_t p = pos_ + 2 + k;
            if (p >= s_.size()) {
              pos_ = p;
              return eof();
            }
            int h = hexval(s_[p]);
            if (h < 0) {
              pos_ = p;
              return invalid("in \\u hexadecimal character escape");
            }
            cp = cp * 16 + h;
          }
          if (key) decode_u(key, cp);
          pos_ += 6;
          continue;
        }
        const char* simple = "\"\\/bfnrt";
        const char* hit = std::char_traits<char>::find(simple, 8, e);
        if (!hit) {
          pos_++;
          return invalid("in string escape code");
        }
        if (key) {
          static const char decoded[] = "\"\\/\b\f\n\r\t";
          *key += decoded[hit - simple];
        }
        pos_ += 2;
        continue;
      }
      if (key) {
        *key += static_cast<char>(c);
        pos_++;
        continue;
      }
      if (out_) {
        if (c == '<' || c == '>' || c == '&') {
          flush(pos_);
          append_u00(*out_, c);
          pos_++;
          run = pos_;
          continue;
        }
        if (c == 0xE2 && pos_ + 2 < s_.size() && static_cast<unsigned char>(s_[pos_ + 1]) == 0x80 &&
            (static_cast<unsigned char>(s_[pos_ + 2]) == 0xA8 ||
             static_cast<unsigned char>(s_[pos_ + 2]) == 0xA9)) {
          flush(pos_);
          *out_ += static_cast<unsigned char>(s_[pos_ + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          pos_ += 3;
          run = pos_;
          continue;
        }
      }
      pos_++;
    }
    return eof();
  }

  // Decodes a \u escape into UTF-8, pairing surrogates when the next escape
  // completes one; a lone surrogate becomes U+FFFD.
  void decode_u(std::string* key, int32_t cp) {
    if (pending_high_ >= 0) {
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        append_utf8(*key, 0x10000 + ((pending_high_ - 0xD800) << 10) + (cp - 0xDC00));
        pending_high_ = -1;
        return;
      }
      append_utf8(*key, 0xFFFD);
      pending_high_ = -1;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      pending_high_ = cp;  // resolved by the next escape or dropped to U+FFFD
      // A high surrogate not followed by a low one is written at once.
      if (!(pos_ + 7 < s_.size() && s_[pos_ + 6] == '\\' && s_[pos_ + 7] == 'u')) {
        append_utf8(*key, 0xFFFD);
        pending_high_ = -1;
      }
      return;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) cp = 0xFFFD;
    append_utf8(*key, cp);
  }

  Error object(int depth) {
    if (depth > kMaxDepth) return Error::New("exceeded max depth");
    pos_++;
    emit('{');
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      pos_++;
      emit('}');
      return Error();
    }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != '"') return invalid("looking for beginning of object key string");
      if (Error e = string_value(nullptr)) return e;
      skip_ws();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != ':') return invalid("after object key");
      pos_++;
      emit(':');
      skip_ws();
      if (Error e = value(depth)) return e;
      skip_ws();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] == ',') {
        pos_++;
        emit(',');
        continue;
      }
      if (s_[pos_] == '}') {
        pos_++;
        emit('}');
        return Error();
      }
      return invalid("after object key:value pair");
    }
  }

  Error array(int depth) {
    if (depth > kMaxDepth) return Error::New("exceeded max depth");
    pos_++;
    emit('[');
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      pos_++;
      emit(']');
      return Error();
    }
    for (;;) {
      skip_ws();
      if (Error e = value(depth)) return e;
      skip_ws();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] == ',') {
        pos_++;
        emit(',');
        continue;
      }
      if (s_[pos_] == ']') {
        pos_++;
        emit(']');
        return Error();
      }
      return invalid("after array element");
    }
  }

  std::string_view s_;
  std::string* out_;
  size_t pos_ = 0;
  int32_t pending_high_ = -1;
};

}  // namespace

Error validate_json(std::string_view text) { return Scanner(text, nullptr).top_level(); }

Result<size_t> scan_first_value(std::string_view text) {
  size_t end = 0;
  if (Error e = Scanner(text, nullptr).first_value(&end)) return Fail(e);
  return end;
}

Result<std::string> compact_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (Error e = Scanner(text, &out).top_level()) return Fail(e);
  return out;
}

std::string indent_json(std::string_view s, std::string_view indent) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  int depth = 0;
  bool in_string = false;
  auto newline = [&](int d) {
    out += '\n';
    for (int k = 0; k < d; k++) out.append(indent);
  };
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < s.size()) {
        out += s[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // Empty containers stay on one line.
        if (i + 1 < s.size() && (s[i + 1] == '}' || s[i + 1] == ']')) {
          out += s[++i];
        } else {
          depth++;
          newline(depth);
        }
        break;
      case '}':
      case ']':
        depth--;
        newline(depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<RawJson> RawJson::parse(std::string_view text) {
  auto compact = compact_json(text);
  if (!compact) return Fail(compact.error());
  RawJson r;
  r.text_ = std::move(*compact);
  return r;
}

RawJson RawJson::trusted(std::string text) {
  RawJson r;
  r.text_ = std::move(text);
  return r;
}

Result<std::vector<RawMember>> scan_object(std::string_view text) {
  std::vector<RawMember> members;
  if (Error e = Scanner(text, nullptr).object_members(&members)) return Fail(e);
  return members;
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!need_comma_.empty()) {
    if (need_comma_.back()) out_ += ',';
    need_comma_.back() = true;
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  need_comma_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  need_comma_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  need_comma_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  need_comma_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k, escape_html_);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view v) {
  before_value();
  append_json_string(out_, v, escape_html_);
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(const RawJson& v) {
  return raw_text(v.empty() ? std::string_view("null") : std::string_view(v.text()));
}

JsonWriter& JsonWriter::raw_text(std::string_view v) {
  before_value();
  // Room for the few closing bytes that follow a large value, so that they do
  // not regrow (copy) the whole text; growth stays geometric.
  constexpr size_t kSlack = 256;
  if (size_t need = out_.size() + v.size(); need > out_.capacity()) {
    out_.reserve(std::max(need + kSlack, 2 * out_.capacity()));
  }
  out_.append(v);
  return *this;
}

}  // namespace zelto
