// The error of a response whose status code is not the expected one.
#pragma once

#include <string>

#include "base/error.h"
#include "sdk/httputils/http.h"

namespace zelto::httputils {

// Found in an error chain with As<HttpError>(err). Its cause (err) is set
// only when reading the body failed.
struct HttpError : Error::Payload {
  int status_code = 0;
  std::string status;    // "404 Not Found"
  std::string raw_body;  // the whole body, byte for byte
  Error err;             // "failed to read error body: ..."

  // "http request failed (404)" followed by ": " and the body, or the status
  // text when the body is empty. The body is shown with its credentials
  // redacted, cut to kMaxShownBodyBytes (RedactSecrets) and its control
  // characters escaped; the status text escaped.
  std::string Text() const;
};

// The error value carrying an HttpError; unwrapping it yields err.
Error MakeHttpError(int status_code, std::string status, std::string raw_body, Error err = {});

// The HttpError for resp: the whole body as raw_body, or err when reading the
// body failed.
Error ErrorFromResponse(const Response& resp);

}  // namespace zelto::httputils
