// URLs: parsing and re-serialising, path joining and query merging.
//
// The parser follows the generic URL grammar loosely, the way HTTP clients
// commonly do: it accepts relative references and keeps the escaped forms of
// the path and the fragment, so a URL that is parsed and serialised again
// keeps its escapes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelto::httputils {

// Multi-valued query parameters: name to an ordered list of values.
using QueryParams = std::map<std::string, std::vector<std::string>>;

struct Url {
  std::string scheme;    // lower case; empty for a relative reference
  std::string opaque;    // the text after "scheme:" when it does not start with "/"
  std::string userinfo;  // as written, without the "@"
  bool has_userinfo = false;
  std::string host;          // host[:port] as written
  std::string escaped_path;  // the path in its escaped form
  std::string raw_query;     // without the "?"
  bool force_query = false;  // the URL ended in a bare "?"
  std::string escaped_fragment;
  bool has_fragment = false;

  // The URL written back: scheme, authority, escaped path, query, fragment.
  std::string String() const;
  // The unescaped path.
  std::string Path() const;
};

[[nodiscard]] Result<Url> ParseUrl(std::string_view raw);

// Percent-decoding; "+" stays "+" outside query components.
enum class Encoding { kPath, kPathSegment, kQueryComponent, kFragment };
[[nodiscard]] Result<std::string> Unescape(std::string_view s, Encoding mode);
std::string Escape(std::string_view s, Encoding mode);

// Form encoding of one query name or value: a space becomes "+", everything
// but ASCII letters, digits and - _ . ~ is percent-encoded.
std::string QueryEscape(std::string_view s);

// Pairs written as name=value, names in byte order, joined by "&".
std::string EncodeQuery(const QueryParams& params);

// Parses a query string; malformed pairs are skipped.
QueryParams ParseQuery(std::string_view raw_query);

// The base URL followed by the path segments, each escaped as one segment
// ("." and ".." as %2E and %2E%2E). Trailing slashes of the base's path are
// dropped first; the base's query and fragment are kept. With no segments the
// base comes back byte for byte.
std::string JoinUrl(std::string_view base, const std::vector<std::string>& segments);

template <typename... S>
std::string JoinUrl(std::string_view base, const S&... segments) {
  return JoinUrl(base, std::vector<std::string>{std::string(segments)...});
}

// Merges params into the URL's query and re-encodes the whole query sorted
// by name. An empty set returns the input unchanged, even an invalid URL.
[[nodiscard]] Result<std::string> AddQueryParams(std::string_view url, const QueryParams& params);

// The URL text with its user-info part (credentials, possibly a password)
// replaced by "***", for error messages and log records. Works on the text
// as written, so a URL that does not parse is hidden the same way.
std::string RedactUrl(std::string_view url);

}  // namespace zelto::httputils
