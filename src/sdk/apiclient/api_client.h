// The plumbing the platform's API clients share: the base URL, the HTTP
// client every request goes through, the logger, the required-argument
// checks and the classification of a failed request (HandleHttpError).
//
// Thread-safety: holds only its configuration; const, so a client built on
// it may be used from several threads at once.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "sdk/apiclient/errors.h"
#include "sdk/httputils/http.h"
#include "sdk/httputils/url.h"

namespace zelto::apiclient {

// One required argument of an operation and the text that names it missing
// ("node id required").
struct Required {
  std::string_view value;
  std::string_view missing;
};

// A base of the clients' implementations, never used on its own.
class ApiClient {
 public:
  ApiClient(std::string base_url, httputils::HttpClient client, log::Logger logger)
      : base_url_(std::move(base_url)), http_(std::move(client)), logger_(std::move(logger)) {}

 protected:
  // The first empty argument is logged and gives kErrBadRequest, before
  // anything is sent; none empty: no error.
  Error Require(std::initializer_list<Required> args) const {
    for (const auto& a : args) {
      if (a.value.empty()) return MissingArgument(logger_, a.missing);
    }
    return Error();
  }

  // base URL joined with the path segments (each escaped).
  template <typename... S>
  std::string Url(const S&... segments) const {
    return httputils::JoinUrl(base_url_, segments...);
  }

  // A request's outcome with its failure classified and logged once.
  template <typename T>
  Result<T> Classify(const Context& ctx, Result<T> got) const {
    if (!got) return Fail(HandleHttpError(ctx, logger_, got.error()));
    return got;
  }
  template <typename T>
  Error ClassifyError(const Context& ctx, const Result<T>& got) const {
    return got ? Error() : HandleHttpError(ctx, logger_, got.error());
  }

  const httputils::HttpClient& Http() const { return http_; }
  const log::Logger& Logger() const { return logger_; }

 private:
  std::string base_url_;
  httputils::HttpClient http_;
  log::Logger logger_;
};

// Builds a client of type Impl (constructed from base URL, HTTP client and
// logger): an empty base URL fails with url_required, a null client with
// "http client required"; a null logger drops its records.
template <typename Impl, typename Interface>
[[nodiscard]] Result<std::shared_ptr<Interface>> NewApiClient(std::string_view url_required,
                                                              const std::string& base_url,
                                                              const httputils::HttpClient* client,
                                                              const log::Logger* logger) {
  if (base_url.empty()) return Fail(Error::New(std::string(url_required)));
  if (!client) return Fail(Error::New("http client required"));
  return std::shared_ptr<Interface>(
      std::make_shared<Impl>(base_url, *client, log::InitLogger(logger, "sdk", "zelto-sdk")));
}

}  // namespace zelto::apiclient
