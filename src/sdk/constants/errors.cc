#include "sdk/constants/errors.h"

#include "sdk/httputils/errors.h"

namespace zelto::constants {

Error MissingArgument(const log::Logger& logger, std::string_view what) {
  logger.error(what);
  return ErrBadRequest;
}

Error HandleHTTPError(const Context&, const log::Logger& logger, const Error& err) {
  if (!err) return Error();
  if (is(err, ErrCanceled)) return err;
  const auto* http = as<httputils::HTTPError>(err);
  if (!http) {
    logger.error("http request failed", {{"error", err}});
    return err;
  }
  std::string text = http->Text();
  switch (http->StatusCode) {
    case 400:
      logger.error("http bad request", {{"error", text}});
      return join(ErrBadRequest, err);
    case 401:
      logger.error("http request unauthorized", {{"error", text}});
      return join(ErrUnauthorized, err);
    case 403:
      logger.error("http request forbidden", {{"error", text}});
      return join(ErrForbidden, err);
    case 404:
      logger.warn("http resource not found", {{"error", text}});
      return join(ErrNotFound, err);
    case 409:
      logger.error("http resource conflict", {{"error", text}});
      return join(ErrDuplicateResource, err);
    default:
      logger.error("unhandled status code", {{"status_code", http->StatusCode}, {"error", text}});
      return err;
  }
}

}  // namespace zelto::constants
