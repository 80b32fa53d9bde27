// Decoding of leaf values the scanner has already validated: their syntax is
// known good, so only what the scanner lets through is checked here (the
// UTF-8 of strings and the pairing of surrogate escapes).
#include <cmath>
#include <cstdlib>

#include "base/json.h"
#include "base/json_fast.h"
#include "base/strings.h"

namespace zelto {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;  // validated: nothing else is left
}

// The code unit of the \u escape whose 'u' is at s[i].
int32_t EscapedUnit(std::string_view s, size_t i) {
  int32_t v = 0;
  for (size_t k = 1; k <= 4; k++) v = v * 16 + HexDigit(s[i + k]);
  return v;
}

bool IsNumberStart(char c) { return c == '-' || detail::IsDigit(c); }

}  // namespace

bool DecodeJsonString(std::string_view quoted, std::string* out) {
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  out->clear();
  size_t i = 0;
  size_t run = 0;  // start of the bytes not yet copied
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b != '\\' && b < 0x80) {
      i++;
      continue;
    }
    if (b >= 0x80) {
      auto [cp, n] = DecodeUtf8(s, i);
      if (cp < 0) return false;
      i += n;
      continue;
    }
    out->append(s.data() + run, i - run);
    char esc = s[i + 1];
    if (esc != 'u') {
      static constexpr std::string_view kFrom = "\"\\/bfnrt";
      static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
      *out += kTo[kFrom.find(esc)];
      i += 2;
      run = i;
      continue;
    }
    int32_t cp = EscapedUnit(s, i + 1);
    i += 6;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low half with no high one
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high half must be followed at once by an escaped low half.
      if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
      int32_t low = EscapedUnit(s, i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    }
    AppendUtf8(*out, cp);
    run = i;
  }
  out->append(s.data() + run, s.size() - run);
  return true;
}

bool JsonNumberFinite(std::string_view number) {
  // Anything a double can hold digit by digit is finite; only an exponent or
  // a very long run of digits can overflow.
  if (number.size() < 300 && number.find_first_of("eE") == std::string_view::npos) return true;
  std::string text(number);
  return std::isfinite(std::strtod(text.c_str(), nullptr));
}

bool JsonLeavesWellFormed(std::string_view text) {
  std::string scratch;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      size_t j = i + 1;
      while (text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      if (!DecodeJsonString(text.substr(i, j + 1 - i), &scratch)) return false;
      i = j + 1;
    } else if (IsNumberStart(c)) {
      size_t j = i + 1;
      while (j < text.size() && (detail::IsDigit(text[j]) || text[j] == '.' || text[j] == 'e' ||
                                 text[j] == 'E' || text[j] == '+' || text[j] == '-')) {
        j++;
      }
      if (!JsonNumberFinite(text.substr(i, j - i))) return false;
      i = j;
    } else {
      i++;
    }
  }
  return true;
}

}  // namespace zelto
