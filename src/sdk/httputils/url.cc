/*
 * Parses, checks and rebuilds URLs. ParseUrl splits off the fragment, then the scheme, query,
 * authority and path, and checks each part with the matching validator. Paths and fragments pass
 * through NormaliseEscaped, which keeps the raw form when it is already valid for its Encoding and
 * otherwise re-escapes the decoded text. Escaping depends on the mode, through ShouldEscape.
 * Url::String puts the parts back together. JoinUrl and AddQueryParams are built on parsing,
 * changing a field and calling String, and RedactUrl masks user-info so it can be quoted in error
 * messages.
 */
#include "sdk/httputils/url.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"

namespace zelto::httputils {

namespace {

// Plain ASCII ranges, so the result never depends on the locale, as isalnum's could.
bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Assumes IsHex(c) holds; every caller checks that first.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Unreserved characters are never escaped. Reserved ones depend on the mode: for example '/' is
// kept in kPath but escaped in kPathSegment and kQueryComponent. Every other byte is escaped,
// except the extra characters that fragments allow.
bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(c)) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Encoding::kPath:
          return c == '?';
        case Encoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kQueryComponent:
          return true;
        case Encoding::kFragment:
          return false;
      }
      // Reached only for a mode value outside the four cases; it then falls to escaping.
      break;
    default:
      break;
  }
  // Fragments also keep !, (, ) and * unescaped.
  if (mode == Encoding::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// True when s is already a valid escaped form for mode (so it can be kept
// as written).
bool ValidEncoded(std::string_view s, Encoding mode) {
  // Sub-delimiters, brackets and '%' pass here in any mode. '%' escapes are not checked here,
  // which is why NormaliseEscaped unescapes first.
  for (unsigned char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

Error ParseError(std::string_view raw, std::string_view reason) {
  return Error::New(fmt::format("parse {}: {}", Quote(RedactUrl(raw)), reason));
}

// The escaped form to keep for a path or fragment written as raw.
Result<std::string> NormaliseEscaped(std::string_view raw, Encoding mode) {
  // Unescaping first rejects bad escapes such as "%zz", even when the raw form would be kept as
  // written.
  auto plain = Unescape(raw, mode);
  if (!plain) return Fail(plain.error());
  if (ValidEncoded(raw, mode)) return std::string(raw);
  // Reached when raw holds a character the mode must escape: for example the path "a b" decodes to
  // itself and comes back as "a%20b".
  return Escape(*plain, mode);
}

// Either empty, or ':' followed only by digits; a bare ":" passes and no range is checked.
bool ValidPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (size_t i = 1; i < port.size(); i++) {
    if (port[i] < '0' || port[i] > '9') return false;
  }
  return true;
}

bool ValidHostChar(unsigned char c) {
  // Bytes of 0x80 and above pass, so UTF-8 host names are accepted.
  if (c >= 0x80 || IsAlnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '%':
      return true;
    default:
      return false;
  }
}

// Returns an empty Error when the host is valid. In brackets, whatever follows the last ']' must
// be a port. Otherwise the text after the last ':' is the port: "example.com:8x" fails with the
// invalid port ":8x".
Error CheckHost(std::string_view raw, std::string_view host) {
  std::string_view rest = host;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return ParseError(raw, "missing ']' in host");
    if (!ValidPort(host.substr(close + 1))) {
      return ParseError(raw,
                        fmt::format("invalid port {} after host", Quote(host.substr(close + 1))));
    }
    rest = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidPort(host.substr(colon))) {
      return ParseError(raw, fmt::format("invalid port {} after host", Quote(host.substr(colon))));
    }
  }
  for (size_t i = 0; i < rest.size(); i++) {
    unsigned char c = rest[i];
    if (!ValidHostChar(c)) {
      return ParseError(raw,
                        fmt::format("invalid character {} in host name", Quote(rest.substr(i, 1))));
    }
    // A '%' needs two hex digits after it: for "a%4" at the end, i + 2 equals the size and the
    // host is rejected.
    if (c == '%' && (i + 2 >= rest.size() || !IsHex(rest[i + 1]) || !IsHex(rest[i + 2]))) {
      return ParseError(raw, fmt::format("invalid URL escape {}", Quote(rest.substr(i, 3))));
    }
  }
  return Error();
}

// Accepts '@' as well, because the authority is split at its last '@' and earlier ones belong to
// the user-info.
bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

// "%XY" becomes one byte, and '+' becomes a space only in kQueryComponent: "a%2Bb+c" gives "a+b c"
// there but "a+b+c" in kPath.
Result<std::string> Unescape(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        // The quoted escape is cut at the end of s, so a trailing "%4" is reported as "%4".
        return Fail(Error::New(fmt::format("invalid URL escape {}",
                                           Quote(s.substr(i, std::min<size_t>(3, s.size() - i))))));
      }
      // High digit times 16 plus low digit: "%3A" gives 3 << 4 | 10 = 58, the byte ':'.
      out += static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Encoding::kQueryComponent) {
      out += ' ';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Hex digits come out in upper case, and a space becomes '+' only in kQueryComponent: "a b/c"
// gives "a+b%2Fc" there but "a%20b/c" in kPath.
std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == Encoding::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }

Result<Url> ParseUrl(std::string_view raw) {
  for (unsigned char c : raw) {
    // Any control byte rejects the URL before any part is split off.
    if (c < 0x20 || c == 0x7f) return Fail(ParseError(raw, "invalid control character in URL"));
  }
  Url u;
  std::string_view rest = raw;
  // Split at the first '#', so no later part ever sees a '#'.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = NormaliseEscaped(rest.substr(hash + 1), Encoding::kFragment);
    if (!frag) return Fail(ParseError(raw, frag.error().Message()));
    u.escaped_fragment = std::move(*frag);
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  // An empty rest, as in "#x", gives a Url with only the fragment set.
  if (rest.empty()) return u;

  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); i++) {
    unsigned char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit or one of +, -, . in first place means there is no scheme, and rest is left whole.
      if (i == 0) break;
      continue;
    }
    // The first ':' after a run of letters ends the scheme, which is stored in lower case. Any
    // other character, such as the '/' in "/a:b", ends the scan with no scheme.
    if (c == ':') {
      if (i == 0) return Fail(ParseError(raw, "missing protocol scheme"));
      u.scheme = ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  // A single trailing '?' sets force_query with an empty query, so String writes the '?' back.
  // "a?b?" takes the other branch and gives the query "b?".
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    // With a scheme and no leading '/', the rest is opaque and is not parsed further: "mailto:x@y"
    // keeps "x@y" as written.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':');
    // A schemeless path like "a:b/c" is refused, since its first segment would read as a scheme;
    // "./a:b" passes because '/' comes first.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return Fail(ParseError(raw, "first path segment in URL cannot contain colon"));
    }
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    // With no '/' after the authority the path is empty.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    // Splits at the last '@', so "a@b@host" has the user-info "a@b".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Fail(ParseError(raw, "invalid userinfo"));
      // Unescaped only to reject bad escapes; the user-info is stored as written.
      if (auto ok = Unescape(userinfo, Encoding::kPath); !ok) {
        return Fail(ParseError(raw, ok.error().Message()));
      }
      u.userinfo = std::string(userinfo);
      u.has_userinfo = true;
      host = authority.substr(at + 1);
    }
    if (Error e = CheckHost(raw, host)) return Fail(e);
    u.host = std::string(host);
  }

  auto path = NormaliseEscaped(rest, Encoding::kPath);
  if (!path) return Fail(ParseError(raw, path.error().Message()));
  u.escaped_path = std::move(*path);
  return u;
}

// Falls back to the escaped form when it does not decode.
std::string Url::Path() const {
  auto p = Unescape(escaped_path, Encoding::kPath);
  return p ? *p : escaped_path;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_userinfo) {
      if (!host.empty() || !escaped_path.empty() || has_userinfo) out += "//";
      if (has_userinfo) {
        out += userinfo;
        out += '@';
      }
      out += host;
    }
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out += '/';
    // Empty output here means no scheme, host or user-info, so "a:b" is written "./a:b" and still
    // reads as a path.
    if (out.empty()) {
      // A relative path whose first segment has a colon would read as a scheme.
      size_t colon = escaped_path.find(':');
      if (colon != std::string::npos && colon < escaped_path.find('/')) out += "./";
    }
    out += escaped_path;
  }
  // force_query writes '?' even when the query is empty.
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (has_fragment) {
    out += '#';
    out += escaped_fragment;
  }
  return out;
}

// Pairs split on '&'. Pairs that are empty or contain ';' are skipped, as are pairs with a bad
// escape, and a pair with no '=' gets an empty value. Repeated keys gather their values:
// "a=1&a=2&b" gives a=[1,2] and b=[""].
QueryParams ParseQuery(std::string_view raw_query) {
  QueryParams params;
  while (!raw_query.empty()) {
    std::string_view pair = raw_query;
    if (size_t amp = raw_query.find('&'); amp != std::string_view::npos) {
      pair = raw_query.substr(0, amp);
      raw_query = raw_query.substr(amp + 1);
    } else {
      raw_query = {};
    }
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    std::string_view key = pair, value;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = Unescape(key, Encoding::kQueryComponent);
    auto v = Unescape(value, Encoding::kQueryComponent);
    if (!k || !v) continue;
    params[*k].push_back(std::move(*v));
  }
  return params;
}

std::string EncodeQuery(const QueryParams& params) {
  std::string out;
  // Each value gives its own key=value pair and a key with no values writes nothing: {a:[1,2],
  // b:["x y"]} gives "a=1&a=2&b=x+y".
  for (const auto& [name, values] : params) {  // std::map: byte order
    std::string key = QueryEscape(name);
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string JoinUrl(std::string_view base, const std::vector<std::string>& segments) {
  if (segments.empty()) return std::string(base);
  std::string suffix;
  for (const auto& seg : segments) {
    suffix += '/';
    if (seg == ".") {
      suffix += "%2E";
    } else if (seg == "..") {
      suffix += "%2E%2E";
    } else {
      suffix += Escape(seg, Encoding::kPathSegment);
    }
  }
  auto trim_slashes = [](std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return std::string(s);
  };
  auto u = ParseUrl(base);
  // A base that does not parse is joined as plain text.
  if (!u) return trim_slashes(base) + suffix;
  u->escaped_path = trim_slashes(u->escaped_path) + suffix;
  return u->String();
}

Result<std::string> AddQueryParams(std::string_view url, const QueryParams& params) {
  if (params.empty()) return std::string(url);
  auto u = ParseUrl(url);
  if (!u) return Fail(u.error());
  QueryParams merged = ParseQuery(u->raw_query);
  for (const auto& [name, values] : params) {
    auto& into = merged[name];
    into.insert(into.end(), values.begin(), values.end());
  }
  u->raw_query = EncodeQuery(merged);
  return u->String();
}

std::string RedactUrl(std::string_view url) {
  // The authority starts after "//" at the very beginning or right after
  // "scheme:"; anything else has no user-info to hide.
  size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return std::string(url);
  if (slashes > 0) {
    std::string_view scheme = url.substr(0, slashes - 1);
    // The scheme must be non-empty, end right before the "//", not start with a digit, and hold
    // only letters, digits, +, - or ".".
    bool ok = url[slashes - 1] == ':' && !scheme.empty() && !(scheme[0] >= '0' && scheme[0] <= '9');
    for (unsigned char c : scheme) {
      ok = ok && (IsAlnum(c) || c == '+' || c == '-' || c == '.');
    }
    if (!ok) return std::string(url);
  }
  size_t start = slashes + 2;
  size_t end = std::min(url.find_first_of("/?#", start), url.size());
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

}  // namespace zelto::httputils
