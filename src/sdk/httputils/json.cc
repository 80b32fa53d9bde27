/*
 * Decodes an empty answer from null or any JSON object, ignoring its members, and wraps a caught
 * exception's message as an Error.
 */
#include "sdk/httputils/json.h"

#include "base/strings.h"

namespace zelto::httputils {

Error FromJSON(std::string_view json, EmptyResp*) {
  if (trim_space(json) == "null") return Error();
  auto members = scan_object(json);
  if (!members) return members.error();
  return Error();
}

namespace detail {

Error nlohmann_error(const std::exception& e) { return Error::New(e.what()); }

}  // namespace detail

}  // namespace zelto::httputils
