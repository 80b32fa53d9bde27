#include "sdk/httputils/http_error.h"

#include <fmt/format.h>

#include "base/redact.h"
#include "base/strings.h"

namespace zelto::httputils {

std::string HttpError::Text() const {
  std::string text = fmt::format("http request failed ({})", status_code);
  // The body is the server's: it may echo the credentials sent, be of any
  // size, or hold control characters. The text shows it redacted, cut and
  // escaped; raw_body keeps it whole.
  return fmt::format(
      "{}: {}", text,
      raw_body.empty() ? EscapeControl(status) : EscapeControl(RedactSecrets(raw_body)));
}

Error MakeHttpError(int status_code, std::string status, std::string raw_body, Error err) {
  HttpError e;
  e.status_code = status_code;
  e.status = std::move(status);
  e.raw_body = std::move(raw_body);
  e.err = err;
  std::string text = e.Text();
  return Error::Typed(std::move(text), std::move(e), {err});
}

Error ErrorFromResponse(const Response& resp) {
  if (resp.body_error) {
    return MakeHttpError(resp.status_code, resp.status, "",
                         Wrap("failed to read error body", resp.body_error));
  }
  return MakeHttpError(resp.status_code, resp.status, resp.body);
}

}  // namespace zelto::httputils
