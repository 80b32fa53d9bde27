// The output side: JSON strings escaped under the program's rules, the
// compact writer and the re-indenter for files.
#include "base/json.h"

#include <algorithm>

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
