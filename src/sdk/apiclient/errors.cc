/*
 * Implements how a missing argument is reported and how a failed client request is classified:
 * each failure is logged at most once and joined with a sentinel that callers can match.
 */
#include "sdk/apiclient/errors.h"

#include "sdk/httputils/http_error.h"

namespace zelto::apiclient {

Error MissingArgument(const log::Logger& logger, std::string_view what) {
  logger.Error(what);
  return kErrBadRequest;
}

Error HandleHttpError(const Context&, const log::Logger& logger, const Error& err) {
  if (!err) return Error();
  // Cancellations and failures the session has already logged return before the HttpError check,
  // so they are never logged here.
  if (Is(err, kErrCanceled)) return err;
  if (Is(err, kErrSessionLogged)) return err;
  const auto* http = As<httputils::HttpError>(err);
  // A failure that is not an HttpError, such as one from the transport, is logged and returned
  // unchanged.
  if (!http) {
    logger.Error("http request failed", {{"error", err}});
    return err;
  }
  std::string text = http->Text();
  // For example, a 404 is logged as a warning and returns kErrNotFound joined with err, so Is
  // matches either. Other codes, such as 500, keep err alone.
  switch (http->status_code) {
    case 400:
      logger.Error("http bad request", {{"error", text}});
      return Join(kErrBadRequest, err);
    case 401:
      logger.Error("http request unauthorized", {{"error", text}});
      return Join(kErrUnauthorized, err);
    case 403:
      logger.Error("http request forbidden", {{"error", text}});
      return Join(kErrForbidden, err);
    case 404:
      logger.Warn("http resource not found", {{"error", text}});
      return Join(kErrNotFound, err);
    case 409:
      logger.Error("http resource conflict", {{"error", text}});
      return Join(kErrDuplicateResource, err);
    default:
      logger.Error("unhandled status code", {{"status_code", http->status_code}, {"error", text}});
      return err;
  }
}

}  // namespace zelto::apiclient
