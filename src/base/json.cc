#include "base/json.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_fast.h"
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

// The first byte of [p, e) in kStringStop, or e. Strings are most of what a
// payload is made of, so they are searched sixteen bytes at a time.
[[gnu::always_inline]] inline const char* find_string_stop(const char* p, const char* e) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  const __m128i ctl = _mm_set1_epi8(0x1F);
  while (e - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, e2)));
    // v <= 0x1F as unsigned bytes.
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v));
    if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m))) {
      return p + __builtin_ctz(mask);
    }
    p += 16;
  }
#endif
  while (p < e && !kStringStop[static_cast<unsigned char>(*p)]) p++;
  return p;
}

using detail::is_digit;
using detail::is_ws;

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A single-pass validator that can also emit the compact, escaped form.
//
// Emitting is lazy: the output is the input with white space dropped and a
// few characters replaced, so the scanner only remembers where the uncopied
// run starts and copies it when something has to be dropped or replaced.
// Every such change counts as "dirt"; a value scanned without any is already
// in its compact output form.
class Scanner {
 public:
  Scanner(std::string_view text, std::string* out)
      : b_(text.data()), p_(text.data()), e_(text.data() + text.size()), run_(b_), out_(out) {}

  Error top_level() {
    skip_ws();
    if (!value(0)) return err_;
    skip_ws();
    if (p_ < e_) return invalid("after top-level value");
    if (out_) out_->append(run_, static_cast<size_t>(p_ - run_));
    return Error();
  }

  Error first_value(size_t* end) {
    skip_ws();
    if (!value(0)) return err_;
    *end = static_cast<size_t>(p_ - b_);
    return Error();
  }

  Error object_members(std::vector<RawMember>* members, const ScanOptions& opts, size_t* end) {
    skip_ws();
    if (p_ >= e_) return eof();
    if (*p_ != '{') return invalid("looking for beginning of value");
    if (!members_of(members, opts.expand, 1)) return err_;
    if (!opts.first_value) {
      skip_ws();
      if (p_ < e_) return invalid("after top-level value");
    }
    *end = static_cast<size_t>(p_ - b_);
    return Error();
  }

 private:
  bool fail(Error e) {
    err_ = std::move(e);
    return false;
  }
  bool eof_fail() { return fail(eof()); }
  bool invalid_fail(const char* where) { return fail(invalid(where)); }
  Error eof() { return Error::New("unexpected end of JSON input"); }
  // Names the offset, never the character: the text may hold a secret (a
  // token in a credentials file or an answer).
  Error invalid(const char* where) {
    return Error::New("invalid character at offset " + std::to_string(p_ - b_) + " " + where);
  }

  // Drops [from, to) from the output.
  void drop(const char* from, const char* to) {
    if (out_) out_->append(run_, static_cast<size_t>(from - run_));
    run_ = to;
    dirt_++;
  }
  // Replaces the n bytes at from with repl in the output.
  void replace(const char* from, size_t n, std::string_view repl) {
    if (out_) {
      out_->append(run_, static_cast<size_t>(from - run_));
      out_->append(repl);
    }
    run_ = from + n;
    dirt_++;
  }

  [[gnu::always_inline]] void skip_ws() {
    if (p_ < e_ && static_cast<unsigned char>(*p_) > ' ') return;
    skip_ws_slow();
  }
  [[gnu::noinline]] void skip_ws_slow() {
    const char* q = p_;
    while (q < e_ && is_ws(*q)) q++;
    if (q != p_) {
      drop(p_, q);
      p_ = q;
    }
  }

  bool depth_ok(int depth) {
    if (depth > kMaxDepth) return fail(Error::New("exceeded max depth"));
    return true;
  }

  // After '{' or ',' inside an object: the key, the colon and the white space
  // before the member's value.
  bool member_key() {
    skip_ws();
    if (p_ >= e_) return eof_fail();
    if (*p_ != '"') return invalid_fail("looking for beginning of object key string");
    if (!string_value(nullptr)) return false;
    skip_ws();
    if (p_ >= e_) return eof_fail();
    if (*p_ != ':') return invalid_fail("after object key");
    p_++;
    skip_ws();
    return true;
  }

  // One value at p_, nested containers included; `depth` counts the
  // containers already open around it. Iterative, so deep input costs heap,
  // not stack.
  bool value(int depth) {
    // A container that is only checked, not rewritten, goes through the
    // fast check first; when it declines, the general path below goes over
    // the container again and finds what is wrong.
    if (!out_ && p_ < e_ && (*p_ == '{' || *p_ == '[')) {
      auto fast = detail::fast_scan_container(p_, e_, kMaxDepth - depth);
      if (fast.end) {
        if (fast.dirty) dirt_++;
        p_ = fast.end;
        return true;
      }
    }
    const size_t base = stack_.size();
    for (;;) {
      if (p_ >= e_) return eof_fail();
      switch (*p_) {
        case '{':
          if (!depth_ok(depth + static_cast<int>(stack_.size() - base) + 1)) return false;
          stack_.push_back('{');
          p_++;
          skip_ws();
          if (p_ < e_ && *p_ == '}') {
            p_++;
            stack_.pop_back();
            break;
          }
          if (!member_key()) return false;
          continue;
        case '[':
          if (!depth_ok(depth + static_cast<int>(stack_.size() - base) + 1)) return false;
          stack_.push_back('[');
          p_++;
          skip_ws();
          if (p_ < e_ && *p_ == ']') {
            p_++;
            stack_.pop_back();
            break;
          }
          continue;
        case '"':
          if (!string_value(nullptr)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (*p_ == '-' || is_digit(*p_)) {
            if (!number()) return false;
            break;
          }
          return invalid_fail("looking for beginning of value");
      }
      // A value ended: close what it ends, or go on to the next one.
      for (;;) {
        if (stack_.size() == base) return true;
        skip_ws();
        if (p_ >= e_) return eof_fail();
        char c = *p_;
        if (stack_.back() == '{') {
          if (c == ',') {
            p_++;
            if (!member_key()) return false;
            break;
          }
          if (c != '}') return invalid_fail("after object key:value pair");
        } else {
          if (c == ',') {
            p_++;
            skip_ws();
            break;
          }
          if (c != ']') return invalid_fail("after array element");
        }
        p_++;
        stack_.pop_back();
      }
    }
  }

  // The object at p_ as members; values whose key is in `expand` and that are
  // objects are listed too, one level down.
  bool members_of(std::vector<RawMember>* members, std::span<const std::string_view> expand,
                  int depth) {
    p_++;  // '{'
    skip_ws();
    if (p_ < e_ && *p_ == '}') {
      p_++;
      return true;
    }
    for (;;) {
      skip_ws();
      if (p_ >= e_) return eof_fail();
      if (*p_ != '"') return invalid_fail("looking for beginning of object key string");
      RawMember m;
      if (!string_value(&m.key)) return false;
      skip_ws();
      if (p_ >= e_) return eof_fail();
      if (*p_ != ':') return invalid_fail("after object key");
      p_++;
      skip_ws();
      const char* start = p_;
      const uint64_t dirt = dirt_;
      if (p_ < e_ && *p_ == '{' && !expand.empty() &&
          std::find(expand.begin(), expand.end(), m.key) != expand.end()) {
        if (!depth_ok(depth + 1)) return false;
        if (!members_of(&m.members, {}, depth + 1)) return false;
        m.expanded = true;
      } else if (!value(depth)) {
        return false;
      }
      m.value = std::string_view(start, static_cast<size_t>(p_ - start));
      m.canonical = dirt_ == dirt;
      members->push_back(std::move(m));
      skip_ws();
      if (p_ >= e_) return eof_fail();
      if (*p_ == ',') {
        p_++;
        continue;
      }
      if (*p_ == '}') {
        p_++;
        return true;
      }
      return invalid_fail("after object key:value pair");
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(e_ - p_) >= word.size() &&
        std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
    for (size_t k = 0; k < word.size(); k++, p_++) {
      if (p_ >= e_) return eof_fail();
      if (*p_ != word[k]) {
        return invalid_fail(("in literal " + std::string(word) + " (expecting " +
                             describe_char(static_cast<unsigned char>(word[k])) + ")")
                                .c_str());
      }
    }
    return true;
  }

  bool number() {
    if (*p_ == '-') {
      p_++;
      if (p_ >= e_) return eof_fail();
      if (!is_digit(*p_)) return invalid_fail("in numeric literal");
    }
    if (*p_ == '0') {
      p_++;
    } else {
      while (p_ < e_ && is_digit(*p_)) p_++;
    }
    if (p_ < e_ && *p_ == '.') {
      p_++;
      if (p_ >= e_) return eof_fail();
      if (!is_digit(*p_)) return invalid_fail("after decimal point in numeric literal");
      while (p_ < e_ && is_digit(*p_)) p_++;
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      p_++;
      if (p_ < e_ && (*p_ == '+' || *p_ == '-')) p_++;
      if (p_ >= e_) return eof_fail();
      if (!is_digit(*p_)) return invalid_fail("in exponent of numeric literal");
      while (p_ < e_ && is_digit(*p_)) p_++;
    }
    return true;
  }

  // Validates a string at p_. With key, decodes it there; otherwise it stays
  // as written but for <, >, &, U+2028, U+2029, which the output escapes.
  bool string_value(std::string* key) {
    p_++;  // opening quote
    for (;;) {
      const char* q = find_string_stop(p_, e_);
      if (key) key->append(p_, static_cast<size_t>(q - p_));
      p_ = q;
      if (p_ >= e_) return eof_fail();
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        p_++;
        return true;
      }
      if (c < 0x20) return invalid_fail("in string literal");
      if (c == '\\') {
        if (p_ + 1 >= e_) {
          p_++;
          return eof_fail();
        }
        char esc = p_[1];
        if (esc == 'u') {
          int32_t cp = 0;
          for (int k = 0; k < 4; k++) {
            const char* h = p_ + 2 + k;
            if (h >= e_) {
              p_ = h;
              return eof_fail();
            }
            int v = hexval(*h);
            if (v < 0) {
              p_ = h;
              return invalid_fail("in \\u hexadecimal character escape");
            }
            cp = cp * 16 + v;
          }
          if (key) decode_u(key, cp);
          p_ += 6;
          continue;
        }
        const char* simple = "\"\\/bfnrt";
        const char* hit = std::char_traits<char>::find(simple, 8, esc);
        if (!hit) {
          p_++;
          return invalid_fail("in string escape code");
        }
        if (key) {
          static const char decoded[] = "\"\\/\b\f\n\r\t";
          *key += decoded[hit - simple];
        }
        p_ += 2;
        continue;
      }
      if (c == '<' || c == '>' || c == '&') {
        if (key) {
          *key += static_cast<char>(c);
          dirt_++;
        } else {
          replace(p_, 1, c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026");
        }
        p_++;
        continue;
      }
      // 0xE2: U+2028 and U+2029 are escaped, anything else starting with it is not.
      if (e_ - p_ > 2 && static_cast<unsigned char>(p_[1]) == 0x80 &&
          (static_cast<unsigned char>(p_[2]) == 0xA8 || static_cast<unsigned char>(p_[2]) == 0xA9)) {
        if (key) {
          key->append(p_, 3);
          dirt_++;
        } else {
          replace(p_, 3, static_cast<unsigned char>(p_[2]) == 0xA8 ? "\\u2028" : "\\u2029");
        }
        p_ += 3;
        continue;
      }
      if (key) *key += static_cast<char>(c);
      p_++;
    }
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
      if (!(e_ - p_ > 7 && p_[6] == '\\' && p_[7] == 'u')) {
        append_utf8(*key, 0xFFFD);
        pending_high_ = -1;
      }
      return;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) cp = 0xFFFD;
    append_utf8(*key, cp);
  }

  const char* b_;
  const char* p_;
  const char* e_;
  const char* run_;  // start of the input not yet copied to out_
  std::string* out_;
  uint64_t dirt_ = 0;
  std::string stack_;  // open containers of value(): '{' or '['
  int32_t pending_high_ = -1;
  Error err_;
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
  r.checked_ = true;
  return r;
}

RawJson RawJson::from_canonical(std::string_view text) {
  RawJson r;
  r.text_ = std::string(text);
  r.checked_ = true;
  return r;
}

RawJson RawJson::trusted(std::string text) {
  RawJson r;
  r.text_ = std::move(text);
  return r;
}

Result<std::vector<RawMember>> scan_object(std::string_view text) {
  auto r = scan_object(text, ScanOptions{});
  if (!r) return Fail(r.error());
  return std::move(r->members);
}

Result<ScannedObject> scan_object(std::string_view text, const ScanOptions& opts) {
  ScannedObject r;
  if (Error e = Scanner(text, nullptr).object_members(&r.members, opts, &r.end)) return Fail(e);
  return r;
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
