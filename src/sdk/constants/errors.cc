/*
 * Maps a failed request's error onto the shared sentinels and logs it once. It also turns a
 * missing client argument into ErrBadRequest after logging what was missing.
 */
#include "sdk/constants/errors.h"

#include "sdk/httputils/errors.h"

namespace zelto::constants {

Error MissingArgument(const log::Logger& logger, std::string_view what) {
  logger.Error(what);
  return ErrBadRequest;
}

Error HandleHTTPError(const Context&, const log::Logger& logger, const Error& err) {
  if (!err) return Error();
  // A cancellation returns before any logging, so a cancelled request leaves no log record.
  if (Is(err, ErrCanceled)) return err;
  const auto* http = As<httputils::HTTPError>(err);
  if (!http) {
    logger.Error("http request failed", {{"error", err}});
    return err;
  }
  // The log records use the HTTP error's text. The returned value joins the sentinel with err
  // itself, so a 404 matches both ErrNotFound and the HTTPError.
  std::string text = http->Text();
  switch (http->StatusCode) {
    case 400:
      logger.Error("http bad request", {{"error", text}});
      return Join(ErrBadRequest, err);
    case 401:
      logger.Error("http request unauthorized", {{"error", text}});
      return Join(ErrUnauthorized, err);
    case 403:
      logger.Error("http request forbidden", {{"error", text}});
      return Join(ErrForbidden, err);
    case 404:
      logger.Warn("http resource not found", {{"error", text}});
      return Join(ErrNotFound, err);
    case 409:
      logger.Error("http resource conflict", {{"error", text}});
      return Join(ErrDuplicateResource, err);
    default:
      logger.Error("unhandled status code", {{"status_code", http->StatusCode}, {"error", text}});
      return err;
  }
}

}  // namespace zelto::constants
