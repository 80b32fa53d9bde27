// Multi-valued HTTP header sets with canonical names.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::httputils {

// "content-type" -> "Content-Type": the first letter and every letter after a
// hyphen upper case, all other letters lower case. A name holding a byte
// that cannot appear in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header name to an ordered list of values. The member functions
// canonicalise the names they are given; direct map access does not.
class Header : public std::map<std::string, std::vector<std::string>> {
 public:
  using std::map<std::string, std::vector<std::string>>::map;

  // The first value under name, or "" when there is none.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  // Replaces all values under name with value.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
};

struct Request;

// For every name in set: the first value replaces what the request has under
// that name, further values are appended. A name with no values changes
// nothing.
void SetHeaders(Request& request, const Header& set);

// Appends every value of every name after the request's own values.
void AddHeaders(Request& request, const Header& set);

}  // namespace zelto::httputils
