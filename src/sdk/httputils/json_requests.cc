/*
 * Accepts null or any well-formed JSON object as an EmptyResp without reading its members, and
 * turns an nlohmann exception's message into an Error.
 */
#include "sdk/httputils/json_requests.h"

#include "base/strings.h"

namespace zelto::httputils {

Error FromJson(std::string_view json, EmptyResp*) {
  if (TrimSpace(json) == "null") return Error();
  auto members = ScanObject(json);
  if (!members) return members.error();
  return Error();
}

namespace detail {

Error NlohmannError(const std::exception& e) { return Error::New(e.what()); }

}  // namespace detail

}  // namespace zelto::httputils
