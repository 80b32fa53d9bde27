#include "base/redact.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace zelto {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsBase64Url(char c) { return IsAlnum(c) || c == '-' || c == '_'; }

// A credential of an Authorization header: letters, digits and - . _ ~ + /
// then any padding.
bool IsTokenChar(char c) {
  return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' ||
         c == '=';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character at s[i] as a reader of the text would take it: a percent
// escape ("%2E"), a JSON escape ("\/", "\n", "\r", "\u002e" below 0x80)
// or the byte itself. Sets *width to the bytes it takes; -1 at the end.
int DecodedAt(std::string_view s, size_t i, size_t* width) {
  if (i >= s.size()) return -1;
  char c = s[i];
  if (c == '%' && i + 2 < s.size()) {
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi >= 0 && lo >= 0) {
      *width = 3;
      return hi * 16 + lo;
    }
  }
  if (c == '\\' && i + 1 < s.size()) {
    char e = s[i + 1];
    if (e == '/') {
      *width = 2;
      return '/';
    }
    if (e == 'n' || e == 'r') {
      *width = 2;
      return e == 'n' ? '\n' : '\r';
    }
    if (e == 'u' && i + 5 < s.size() && s[i + 2] == '0' && s[i + 3] == '0') {
      int hi = HexValue(s[i + 4]), lo = HexValue(s[i + 5]);
      if (hi >= 0 && hi < 8 && lo >= 0) {
        *width = 6;
        return hi * 16 + lo;
      }
    }
  }
  *width = 1;
  return static_cast<unsigned char>(c);
}

bool IsBreak(int c) { return c == '\n' || c == '\r'; }

// Reads a credential's characters from s[pos] on: the first one as it
// stands, later ones past any line breaks between them.
class CredentialReader {
 public:
  CredentialReader(std::string_view s, size_t pos) : s_(s), pos_(pos) {}

  // The next character, without taking it; -1 at the end.
  int Peek() {
    size_t at = pos_, w = 0;
    int c = DecodedAt(s_, at, &w);
    if (started_) {
      while (IsBreak(c)) {
        at += w;
        c = DecodedAt(s_, at, &w);
      }
    }
    next_ = at + w;
    return c;
  }
  // Takes the character Peek returned.
  void Take() {
    pos_ = next_;
    started_ = true;
  }
  size_t Pos() const { return pos_; }

 private:
  std::string_view s_;
  size_t pos_;
  size_t next_ = 0;
  bool started_ = false;
};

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

// Takes base64url characters; how many.
size_t TakeSegment(CredentialReader& r) {
  size_t n = 0;
  for (int c = r.Peek(); c >= 0 && c < 0x80 && IsBase64Url(static_cast<char>(c)); c = r.Peek()) {
    r.Take();
    n++;
  }
  return n;
}

bool TakeChar(CredentialReader& r, char want) {
  if (r.Peek() != static_cast<unsigned char>(want)) return false;
  r.Take();
  return true;
}

// Length of a JWT-shaped run at s[i]: "eyJ" and base64url, a dot, a
// non-empty base64url segment, a dot, a base64url segment (empty for an
// unsigned token); 0 otherwise.
size_t JwtAt(std::string_view s, size_t i) {
  CredentialReader r(s, i);
  if (!TakeChar(r, 'e') || !TakeChar(r, 'y') || !TakeChar(r, 'J')) return 0;
  TakeSegment(r);
  if (!TakeChar(r, '.')) return 0;
  if (TakeSegment(r) == 0) return 0;
  if (!TakeChar(r, '.')) return 0;
  TakeSegment(r);
  return r.Pos() - i;
}

// Length of the held value v at s[i], 0 when it is not there.
size_t HeldAt(std::string_view s, size_t i, std::string_view v) {
  CredentialReader r(s, i);
  for (char c : v) {
    if (!TakeChar(r, c)) return 0;
  }
  return r.Pos() - i;
}

using HeldList = std::vector<std::string>;

struct Held {
  std::mutex mu;
  std::shared_ptr<const HeldList> values = std::make_shared<HeldList>();
  std::atomic<bool> any{false};
};

Held& HeldSecrets() {
  // Never destroyed: a thread may still log while static objects go away.
  static Held* h = new Held;
  return *h;
}

std::shared_ptr<const HeldList> HeldNow() {
  Held& h = HeldSecrets();
  if (!h.any.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(h.mu);
  return h.values;
}

// Might a credential start at s[i]? Its first character, plain or escaped.
bool MayStart(char c) { return c == 'e' || c == '%' || c == '\\'; }

std::string Redact(std::string_view s, size_t max_bytes, bool schemes) {
  auto held = HeldNow();
  std::string out;
  out.reserve(std::min(s.size(), max_bytes) + 64);
  size_t i = 0;
  // Past the cut nothing is shown, so nothing past it needs scanning either;
  // a credential that starts before the cut is still redacted whole.
  while (i < s.size() && out.size() <= max_bytes) {
    char c = s[i];
    if (held) {
      size_t w = 0;
      int first = DecodedAt(s, i, &w);
      size_t longest = 0;
      for (const auto& v : *held) {
        if (static_cast<unsigned char>(v[0]) == first) longest = std::max(longest, HeldAt(s, i, v));
      }
      if (longest > 0) {
        out += kRedacted;
        i += longest;
        continue;
      }
    }
    if (schemes && (c == 'b' || c == 'B')) {
      auto [word, token] = SchemeAt(s, i);
      if (token > 0) {
        out.append(s.substr(i, word));
        out += kRedacted;
        i += word + token;
        continue;
      }
    } else if (MayStart(c)) {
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

}  // namespace

void HoldSecret(std::string_view value) {
  if (value.size() < kMinHeldSecretBytes) return;
  Held& h = HeldSecrets();
  std::lock_guard lock(h.mu);
  if (std::find(h.values->begin(), h.values->end(), value) != h.values->end()) return;
  auto next = std::make_shared<HeldList>(*h.values);
  next->emplace_back(value);
  h.values = std::move(next);
  h.any.store(true, std::memory_order_release);
}

std::string RedactSecrets(std::string_view s, size_t max_bytes) {
  return Redact(s, max_bytes, true);
}

std::string RedactHeld(std::string_view s) {
  // Most lines hold no credential: those that cannot are passed on as they
  // are. Without an escape or a line break a held value can only stand as
  // it is and a JWT only as "eyJ...", so one search for each says so; this
  // keeps every log record from being scanned byte by byte.
  // (A record's own line end splits nothing.)
  std::string_view body = s;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  auto lacks = [body](char c) { return body.find(c) == std::string_view::npos; };
  if (lacks('%') && lacks('\\') && lacks('\n') && lacks('\r') &&
      body.find("eyJ") == std::string_view::npos) {
    auto held = HeldNow();
    bool found = false;
    if (held) {
      for (const auto& v : *held) {
        if (body.find(v) != std::string_view::npos) {
          found = true;
          break;
        }
      }
    }
    if (!found) return std::string(s);
  }
  return Redact(s, std::string_view::npos, false);
}

}  // namespace zelto
