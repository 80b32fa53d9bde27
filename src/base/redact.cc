#include "base/redact.h"

#include <algorithm>

namespace zelto {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsBase64URL(char c) { return IsAlnum(c) || c == '-' || c == '_'; }

// A credential of an Authorization header: letters, digits and - . _ ~ + /
// then any padding.
bool IsTokenChar(char c) {
  return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' ||
         c == '=';
}

bool StartsWithFold(std::string_view s, size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); k++) {
    char c = s[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != word[k]) return false;
  }
  return true;
}

// Length of the credential run at s[i]; a JSON writer's "\/" counts as part
// of it, so an echo with escaped slashes is not half shown.
size_t TokenRun(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size()) {
    if (IsTokenChar(s[j])) {
      j++;
    } else if (s[j] == '\\' && j + 1 < s.size() && s[j + 1] == '/') {
      j += 2;
    } else {
      break;
    }
  }
  return j - i;
}

// At s[i], a scheme word and its blanks followed by a credential: the length
// of the word with its blanks, and of the credential; {0, 0} otherwise.
std::pair<size_t, size_t> SchemeAt(std::string_view s, size_t i) {
  for (std::string_view word : {std::string_view("bearer"), std::string_view("basic")}) {
    if (!StartsWithFold(s, i, word)) continue;
    if (i > 0 && IsAlnum(s[i - 1])) return {0, 0};  // inside a longer word
    size_t j = i + word.size();
    size_t blanks = j;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) j++;
    if (j == blanks) return {0, 0};
    size_t token = TokenRun(s, j);
    if (token == 0) return {0, 0};
    return {j - i, token};
  }
  return {0, 0};
}

// Length of a JWT-shaped run at s[i]: "eyJ" and base64url, a dot, a
// non-empty base64url segment, a dot, a base64url segment (empty for an
// unsigned token); 0 otherwise.
size_t JwtAt(std::string_view s, size_t i) {
  if (s.substr(i, 3) != "eyJ") return 0;
  size_t j = i + 3;
  while (j < s.size() && IsBase64URL(s[j])) j++;
  if (j >= s.size() || s[j] != '.') return 0;
  size_t second = ++j;
  while (j < s.size() && IsBase64URL(s[j])) j++;
  if (j == second || j >= s.size() || s[j] != '.') return 0;
  j++;
  while (j < s.size() && IsBase64URL(s[j])) j++;
  return j - i;
}

}  // namespace

std::string RedactSecrets(std::string_view s, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(s.size(), max_bytes) + 64);
  size_t i = 0;
  // Past the cut nothing is shown, so nothing past it needs scanning either;
  // a credential that starts before the cut is still redacted whole.
  while (i < s.size() && out.size() <= max_bytes) {
    char c = s[i];
    if (c == 'b' || c == 'B') {
      auto [word, token] = SchemeAt(s, i);
      if (token > 0) {
        out.append(s.substr(i, word));
        out += kRedacted;
        i += word + token;
        continue;
      }
    } else if (c == 'e') {
      if (size_t n = JwtAt(s, i)) {
        out += kRedacted;
        i += n;
        continue;
      }
    }
    out += c;
    i++;
  }
  if (i == s.size() && out.size() <= max_bytes) return out;
  size_t cut = max_bytes;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
  out.resize(cut);
  out += " ...[cut, " + std::to_string(s.size()) + " bytes in all]";
  return out;
}

}  // namespace zelto
