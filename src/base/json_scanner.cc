// The scanner: one pass over JSON text that validates it and, as asked,
// writes its compact form, finds the end of the first value, or lists an
// object's members with the extent of each value.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/json.h"
#include "base/json_fast.h"
#include "base/strings.h"

namespace zelto {

namespace {

constexpr int kMaxDepth = 10000;

std::string DescribeChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

using detail::FindStringStop;
using detail::IsDigit;
using detail::IsWs;

int Hexval(char c) {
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

  Error TopLevel() {
    SkipWs();
    if (!Value(0)) return err_;
    SkipWs();
    if (p_ < e_) return Invalid("after top-level value");
    if (out_) out_->append(run_, static_cast<size_t>(p_ - run_));
    return Error();
  }

  Error FirstValue(size_t* end) {
    SkipWs();
    if (!Value(0)) return err_;
    *end = static_cast<size_t>(p_ - b_);
    return Error();
  }

  Error ObjectMembers(std::vector<RawMember>* members, const ScanOptions& opts, size_t* end) {
    SkipWs();
    if (p_ >= e_) return Eof();
    if (*p_ != '{') return Invalid("looking for beginning of value");
    if (!MembersOf(members, opts.expand, 1)) return err_;
    if (!opts.first_value) {
      SkipWs();
      if (p_ < e_) return Invalid("after top-level value");
    }
    *end = static_cast<size_t>(p_ - b_);
    return Error();
  }

 private:
  bool Fail(Error e) {
    err_ = std::move(e);
    return false;
  }
  bool EofFail() { return Fail(Eof()); }
  bool InvalidFail(const char* where) { return Fail(Invalid(where)); }
  Error Eof() { return Error::New("unexpected end of JSON input"); }
  // Names the offset, never the character: the text may hold a secret (a
  // token in a credentials file or an answer).
  Error Invalid(const char* where) {
    return Error::New("invalid character at offset " + std::to_string(p_ - b_) + " " + where);
  }

  // Drops [from, to) from the output.
  void Drop(const char* from, const char* to) {
    if (out_) out_->append(run_, static_cast<size_t>(from - run_));
    run_ = to;
    dirt_++;
  }
  // Replaces the n bytes at from with repl in the output.
  void Replace(const char* from, size_t n, std::string_view repl) {
    if (out_) {
      out_->append(run_, static_cast<size_t>(from - run_));
      out_->append(repl);
    }
    run_ = from + n;
    dirt_++;
  }

  [[gnu::always_inline]] void SkipWs() {
    if (p_<e_&& static_cast<unsigned char>(*p_)> ' ') return;
    SkipWsSlow();
  }
  [[gnu::noinline]] void SkipWsSlow() {
    const char* q = p_;
    while (q < e_ && IsWs(*q)) q++;
    if (q != p_) {
      Drop(p_, q);
      p_ = q;
    }
  }

  bool DepthOk(int depth) {
    if (depth > kMaxDepth) return Fail(Error::New("exceeded max depth"));
    return true;
  }

  // After '{' or ',' inside an object: the key, the colon and the white space
  // before the member's value.
  bool MemberKey() {
    SkipWs();
    if (p_ >= e_) return EofFail();
    if (*p_ != '"') return InvalidFail("looking for beginning of object key string");
    if (!StringValue(nullptr)) return false;
    SkipWs();
    if (p_ >= e_) return EofFail();
    if (*p_ != ':') return InvalidFail("after object key");
    p_++;
    SkipWs();
    return true;
  }

  // One value at p_, nested containers included; `depth` counts the
  // containers already open around it. Iterative, so deep input costs heap,
  // not stack.
  bool Value(int depth) {
    // A container that is only checked, not rewritten, goes through the
    // fast check first; when it declines, the general path below goes over
    // the container again and finds what is wrong.
    if (!out_ && p_ < e_ && (*p_ == '{' || *p_ == '[')) {
      auto fast = detail::FastScanContainer(p_, e_, kMaxDepth - depth);
      if (fast.end) {
        if (fast.dirty) dirt_++;
        p_ = fast.end;
        return true;
      }
    }
    const size_t base = stack_.size();
    for (;;) {
      if (p_ >= e_) return EofFail();
      switch (*p_) {
        case '{':
          if (!DepthOk(depth + static_cast<int>(stack_.size() - base) + 1)) return false;
          stack_.push_back('{');
          p_++;
          SkipWs();
          if (p_ < e_ && *p_ == '}') {
            p_++;
            stack_.pop_back();
            break;
          }
          if (!MemberKey()) return false;
          continue;
        case '[':
          if (!DepthOk(depth + static_cast<int>(stack_.size() - base) + 1)) return false;
          stack_.push_back('[');
          p_++;
          SkipWs();
          if (p_ < e_ && *p_ == ']') {
            p_++;
            stack_.pop_back();
            break;
          }
          continue;
        case '"':
          if (!StringValue(nullptr)) return false;
          break;
        case 't':
          if (!Literal("true")) return false;
          break;
        case 'f':
          if (!Literal("false")) return false;
          break;
        case 'n':
          if (!Literal("null")) return false;
          break;
        default:
          if (*p_ == '-' || IsDigit(*p_)) {
            if (!Number()) return false;
            break;
          }
          return InvalidFail("looking for beginning of value");
      }
      // A value ended: close what it ends, or go on to the next one.
      for (;;) {
        if (stack_.size() == base) return true;
        SkipWs();
        if (p_ >= e_) return EofFail();
        char c = *p_;
        if (stack_.back() == '{') {
          if (c == ',') {
            p_++;
            if (!MemberKey()) return false;
            break;
          }
          if (c != '}') return InvalidFail("after object key:value pair");
        } else {
          if (c == ',') {
            p_++;
            SkipWs();
            break;
          }
          if (c != ']') return InvalidFail("after array element");
        }
        p_++;
        stack_.pop_back();
      }
    }
  }

  // The object at p_ as members; values whose key is in `expand` and that are
  // objects are listed too, one level down.
  bool MembersOf(std::vector<RawMember>* members, std::span<const std::string_view> expand,
                 int depth) {
    p_++;  // '{'
    SkipWs();
    if (p_ < e_ && *p_ == '}') {
      p_++;
      return true;
    }
    for (;;) {
      SkipWs();
      if (p_ >= e_) return EofFail();
      if (*p_ != '"') return InvalidFail("looking for beginning of object key string");
      RawMember m;
      if (!StringValue(&m.key)) return false;
      SkipWs();
      if (p_ >= e_) return EofFail();
      if (*p_ != ':') return InvalidFail("after object key");
      p_++;
      SkipWs();
      const char* start = p_;
      const uint64_t dirt = dirt_;
      if (p_ < e_ && *p_ == '{' && !expand.empty() &&
          std::find(expand.begin(), expand.end(), m.key) != expand.end()) {
        if (!DepthOk(depth + 1)) return false;
        if (!MembersOf(&m.members, {}, depth + 1)) return false;
        m.expanded = true;
      } else if (!Value(depth)) {
        return false;
      }
      m.value = std::string_view(start, static_cast<size_t>(p_ - start));
      m.canonical = dirt_ == dirt;
      members->push_back(std::move(m));
      SkipWs();
      if (p_ >= e_) return EofFail();
      if (*p_ == ',') {
        p_++;
        continue;
      }
      if (*p_ == '}') {
        p_++;
        return true;
      }
      return InvalidFail("after object key:value pair");
    }
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(e_ - p_) >= word.size() &&
        std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
    for (size_t k = 0; k < word.size(); k++, p_++) {
      if (p_ >= e_) return EofFail();
      if (*p_ != word[k]) {
        return InvalidFail(("in literal " + std::string(word) + " (expecting " +
                            DescribeChar(static_cast<unsigned char>(word[k])) + ")")
                               .c_str());
      }
    }
    return true;
  }

  bool Number() {
    if (*p_ == '-') {
      p_++;
      if (p_ >= e_) return EofFail();
      if (!IsDigit(*p_)) return InvalidFail("in numeric literal");
    }
    if (*p_ == '0') {
      p_++;
    } else {
      while (p_ < e_ && IsDigit(*p_)) p_++;
    }
    if (p_ < e_ && *p_ == '.') {
      p_++;
      if (p_ >= e_) return EofFail();
      if (!IsDigit(*p_)) return InvalidFail("after decimal point in numeric literal");
      while (p_ < e_ && IsDigit(*p_)) p_++;
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      p_++;
      if (p_ < e_ && (*p_ == '+' || *p_ == '-')) p_++;
      if (p_ >= e_) return EofFail();
      if (!IsDigit(*p_)) return InvalidFail("in exponent of numeric literal");
      while (p_ < e_ && IsDigit(*p_)) p_++;
    }
    return true;
  }

  // Validates a string at p_. With key, decodes it there; otherwise it stays
  // as written but for <, >, &, U+2028, U+2029, which the output escapes.
  bool StringValue(std::string* key) {
    p_++;  // opening quote
    for (;;) {
      const char* q = FindStringStop(p_, e_);
      if (key) key->append(p_, static_cast<size_t>(q - p_));
      p_ = q;
      if (p_ >= e_) return EofFail();
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        p_++;
        return true;
      }
      if (c < 0x20) return InvalidFail("in string literal");
      if (c == '\\') {
        if (p_ + 1 >= e_) {
          p_++;
          return EofFail();
        }
        char esc = p_[1];
        if (esc == 'u') {
          int32_t cp = 0;
          for (int k = 0; k < 4; k++) {
            const char* h = p_ + 2 + k;
            if (h >= e_) {
              p_ = h;
              return EofFail();
            }
            int v = Hexval(*h);
            if (v < 0) {
              p_ = h;
              return InvalidFail("in \\u hexadecimal character escape");
            }
            cp = cp * 16 + v;
          }
          if (key) DecodeU(key, cp);
          p_ += 6;
          continue;
        }
        const char* simple = "\"\\/bfnrt";
        const char* hit = std::char_traits<char>::find(simple, 8, esc);
        if (!hit) {
          p_++;
          return InvalidFail("in string escape code");
        }
        if (key) {
          static const char kDecoded[] = "\"\\/\b\f\n\r\t";
          *key += kDecoded[hit - simple];
        }
        p_ += 2;
        continue;
      }
      if (c == '<' || c == '>' || c == '&') {
        if (key) {
          *key += static_cast<char>(c);
          dirt_++;
        } else {
          Replace(p_, 1, c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026");
        }
        p_++;
        continue;
      }
      // 0xE2: U+2028 and U+2029 are escaped, anything else starting with it is not.
      if (e_ - p_ > 2 && static_cast<unsigned char>(p_[1]) == 0x80 &&
          (static_cast<unsigned char>(p_[2]) == 0xA8 ||
           static_cast<unsigned char>(p_[2]) == 0xA9)) {
        if (key) {
          key->append(p_, 3);
          dirt_++;
        } else {
          Replace(p_, 3, static_cast<unsigned char>(p_[2]) == 0xA8 ? "\\u2028" : "\\u2029");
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
  void DecodeU(std::string* key, int32_t cp) {
    if (pending_high_ >= 0) {
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        AppendUtf8(*key, 0x10000 + ((pending_high_ - 0xD800) << 10) + (cp - 0xDC00));
        pending_high_ = -1;
        return;
      }
      AppendUtf8(*key, 0xFFFD);
      pending_high_ = -1;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      pending_high_ = cp;  // resolved by the next escape or dropped to U+FFFD
      // A high surrogate not followed by a low one is written at once.
      if (!(e_ - p_ > 7 && p_[6] == '\\' && p_[7] == 'u')) {
        AppendUtf8(*key, 0xFFFD);
        pending_high_ = -1;
      }
      return;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) cp = 0xFFFD;
    AppendUtf8(*key, cp);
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

Error ValidateJson(std::string_view text) { return Scanner(text, nullptr).TopLevel(); }

Result<size_t> ScanFirstValue(std::string_view text) {
  size_t end = 0;
  if (Error e = Scanner(text, nullptr).FirstValue(&end)) return Fail(e);
  return end;
}

Result<std::string> CompactJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (Error e = Scanner(text, &out).TopLevel()) return Fail(e);
  return out;
}

Result<std::vector<RawMember>> ScanObject(std::string_view text) {
  auto r = ScanObject(text, ScanOptions{});
  if (!r) return Fail(r.error());
  return std::move(r->members);
}

Result<ScannedObject> ScanObject(std::string_view text, const ScanOptions& opts) {
  ScannedObject r;
  if (Error e = Scanner(text, nullptr).ObjectMembers(&r.members, opts, &r.end)) return Fail(e);
  return r;
}

}  // namespace zelto
