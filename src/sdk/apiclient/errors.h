// The shared sentinel errors of the platform clients and the classification
// of failed requests.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace zelto::apiclient {

inline const Error kErrBadRequest = Error::New("bad request");
inline const Error kErrUnauthorized = Error::New("unauthorized");
inline const Error kErrForbidden = Error::New("forbidden");
inline const Error kErrNotFound = Error::New("not found");
inline const Error kErrDuplicateResource = Error::New("duplicate resource");
inline const Error kErrLoginNotSupported = Error::New("login not supported");
inline const Error kErrMalformedAuthorizationToken = Error::New("malformed authorization token");
// Marks the failure of a request whose session could give it no token: the
// session has logged why already (its login failed), so it is not logged again.
inline const Error kErrSessionLogged = Error::New("session failure already logged");

// Classifies the error of a request and logs it once:
// - none: none;
// - a cancellation: returned unchanged, not logged;
// - an HttpError for 400, 401, 403, 404, 409: the matching sentinel joined
//   with it ("not found: http request failed (404): ..."), both matchable;
//   404 logged as a warning, the others as errors;
// - an HttpError for any other status: itself, logged "unhandled status code";
// - a session that gave the request no token (kErrSessionLogged): returned
//   unchanged, not logged, as the session logged it;
// - anything else: unchanged, logged "http request failed".
Error HandleHttpError(const Context& ctx, const log::Logger& logger, const Error& err);

// A client operation's missing argument: what ("node id required") is logged
// at error level and kErrBadRequest returned, before anything is sent.
Error MissingArgument(const log::Logger& logger, std::string_view what);

}  // namespace zelto::apiclient
