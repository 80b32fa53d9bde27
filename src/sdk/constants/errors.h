// The shared sentinel errors of the platform clients and the classification
// of failed requests.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace zelto::constants {

inline const Error ErrBadRequest = Error::New("bad request");
inline const Error ErrUnauthorized = Error::New("unauthorized");
inline const Error ErrForbidden = Error::New("forbidden");
inline const Error ErrNotFound = Error::New("not found");
inline const Error ErrDuplicateResource = Error::New("duplicate resource");
inline const Error ErrLoginNotSupported = Error::New("login not supported");
inline const Error ErrMalformedAuthorizationToken = Error::New("malformed authorization token");

// Classifies the error of a request and logs it once:
// - none: none;
// - a cancellation: returned unchanged, not logged;
// - an HTTPError for 400, 401, 403, 404, 409: the matching sentinel joined
//   with it ("not found: http request failed (404): ..."), both matchable;
//   404 logged as a warning, the others as errors;
// - an HTTPError for any other status: itself, logged "unhandled status code";
// - anything else: unchanged, logged "http request failed".
Error HandleHTTPError(const Context& ctx, const log::Logger& logger, const Error& err);

// A client operation's missing argument: what ("node id required") is logged
// at error level and ErrBadRequest returned, before anything is sent.
Error MissingArgument(const log::Logger& logger, std::string_view what);

}  // namespace zelto::constants
