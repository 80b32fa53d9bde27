// The output side: JSON strings escaped under the program's rules, the
// compact writer and the re-indenter for files.
#include <algorithm>

#include "base/json.h"
#include "base/strings.h"

namespace zelto {

namespace {

const char* kHex = "0123456789abcdef";

// Appends the escape for the ASCII control or HTML byte c.
void AppendU00(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

// Plain bytes are not copied one at a time. start marks the first byte not yet copied, and each
// escape first appends the pending run from start to i. The final run is appended after the loop.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  // Room for the input and both quotes; escapes can still grow the string beyond this.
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
      // Flush the pending plain run before writing the escape, so output keeps input order.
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
          // Remaining controls below 0x20 and, when escape_html is set, < > and &.
          AppendU00(out, b);
      }
      i++;
      start = i;
      continue;
    }
    auto [cp, n] = DecodeUtf8(s, i);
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
    // Any other valid multibyte character stays in the pending run and is copied unchanged.
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

// Works on compact text. It adds a line break after { [ and each comma, adds a break before } ],
// and turns ':' into ": ". Every other byte, any existing whitespace included, is copied as it
// stands.
std::string IndentJson(std::string_view s, std::string_view indent) {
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
      // The byte after a backslash is copied unexamined, so \" inside a string does not end it.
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
        // A closing bracket goes on its own line at the enclosing depth.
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

// need_comma_ holds one flag per open container, set once the container has an element. A value
// right after Key takes no comma because Key already placed it. At top level the stack is empty
// and nothing is written.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!need_comma_.empty()) {
    if (need_comma_.back()) out_ += ',';
    need_comma_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  // A new container starts with no elements, so its first child gets no comma.
  need_comma_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  // Closing needs no comma check; the comma before this container was written when it began.
  need_comma_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  need_comma_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  need_comma_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view k) {
  BeforeValue();
  AppendJsonString(out_, k, escape_html_);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  BeforeValue();
  AppendJsonString(out_, v, escape_html_);
  return *this;
}

JsonWriter& JsonWriter::Integer(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Boolean(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(const RawJson& v) {
  // An empty RawJson is written as null, so the key still gets a value.
  return RawText(v.empty() ? std::string_view("null") : std::string_view(v.Text()));
}

JsonWriter& JsonWriter::RawText(std::string_view v) {
  BeforeValue();
  // Room for the few closing bytes that follow a large value, so that they do
  // not regrow (copy) the whole text; growth stays geometric.
  constexpr size_t kSlack = 256;
  // For example, with size 900, capacity 1000 and a 500-byte value, need is 1400, so capacity
  // becomes max(1656, 2000) = 2000.
  if (size_t need = out_.size() + v.size(); need > out_.capacity()) {
    out_.reserve(std::max(need + kSlack, 2 * out_.capacity()));
  }
  out_.append(v);
  return *this;
}

}  // namespace zelto
