#include "sdk/httputils/errors.h"

#include <fmt/format.h>

#include "base/redact.h"
#include "base/strings.h"

namespace zelto::httputils {

std::string HTTPError::Text() const {
  std::string text = fmt::format("http request failed ({})", StatusCode);
  // The body is the server's: it may echo the credentials sent, be of any
  // size, or hold control characters. The text shows it redacted, cut and
  // escaped; RawBody keeps it whole.
  return fmt::format(
      "{}: {}", text,
      RawBody.empty() ? EscapeControl(Status) : EscapeControl(RedactSecrets(RawBody)));
}

Error MakeHTTPError(int status_code, std::string status, std::string raw_body, Error err) {
  HTTPError e;
  e.StatusCode = status_code;
  e.Status = std::move(status);
  e.RawBody = std::move(raw_body);
  e.Err = err;
  std::string text = e.Text();
  return Error::Typed(std::move(text), std::move(e), {err});
}

Error ErrorFromResponse(const Response& resp) {
  if (resp.body_error) {
    return MakeHTTPError(resp.status_code, resp.status, "",
                         Wrap("failed to read error body", resp.body_error));
  }
  return MakeHTTPError(resp.status_code, resp.status, resp.body);
}

}  // namespace zelto::httputils
