/*
 * Canonicalises header names and builds the Header map and request merge helpers on top of that.
 * Each Header member canonicalises the name it is given before touching the map, so "accept" and
 * "ACCEPT" reach one entry. SetHeaders replaces a request's values under a name and AddHeaders
 * only appends.
 */
#include "sdk/httputils/headers.h"

#include "sdk/httputils/http.h"

namespace zelto::httputils {

namespace {

// The characters of an HTTP token (RFC 9110 tchar).
bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    // A name with any non-token byte comes back as given, so "bad header" keeps its space and
    // case; an empty name skips both loops and returns "".
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Only a hyphen makes the next character upper case, so a digit after one counts as that
    // letter: "x-1a" becomes "X-1a".
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  const auto* v = Values(name);
  // An entry with no values, which direct map access can make, also gives "".
  return v && !v->empty() ? v->front() : std::string();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = find(CanonicalHeaderKey(name));
  return it == end() ? nullptr : &it->second;
}

void Header::Set(std::string_view name, std::string value) {
  (*this)[CanonicalHeaderKey(name)] = {std::move(value)};
}

void Header::Add(std::string_view name, std::string value) {
  (*this)[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) { erase(CanonicalHeaderKey(name)); }

void SetHeaders(Request& request, const Header& set) {
  for (const auto& [name, values] : set) {
    if (values.empty()) continue;
    // Set then Add drops the request's earlier values under the name but keeps all of set's values
    // in order.
    request.headers.Set(name, values.front());
    for (size_t i = 1; i < values.size(); i++) request.headers.Add(name, values[i]);
  }
}

void AddHeaders(Request& request, const Header& set) {
  for (const auto& [name, values] : set) {
    for (const auto& v : values) request.headers.Add(name, v);
  }
}

}  // namespace zelto::httputils
