// Sessions own the bearer token the program talks to the platform with, and
// the authenticating transport adds it to requests.
//
// Thread-safety: sessions may be used from several threads; logins are
// serialised under the session's lock, so concurrent requests that find no
// valid token wait for one login and share its token.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "sdk/httputils/headers.h"
#include "sdk/httputils/http.h"

namespace zelto::session {

using ZeltoToken = std::string;
using LoginFn = std::function<Result<ZeltoToken>(const Context&)>;

// A token is used while more than this is left before its expiry.
inline constexpr std::chrono::seconds kTokenMargin{180};

class Session {
 public:
  virtual ~Session() = default;
  // The cached token, whatever it is, and whether it is valid. Never logs in.
  virtual std::pair<ZeltoToken, bool> GetCachedToken() = 0;
  virtual Result<httputils::Header> GetSessionHeaders(const Context& ctx) = 0;
  virtual Result<ZeltoToken> GetToken(const Context& ctx) = 0;
  virtual Result<ZeltoToken> Login(const Context& ctx) = 0;
  virtual Error RestoreSession(const Context& ctx, const ZeltoToken& token) = 0;

  // The platform answered 401 to a request sent with token. When the
  // session has a refused hook (OnRefused) and token is the one the session
  // was last restored with, it is not trusted any more:
  // the first such refusal runs the refused hook (which may fail, and so
  // stop the login) and logs in once more, and later refusals of that token
  // get the token of that login while it is valid. The token to send the
  // request again with, or nullopt when the refusal stands (a token of a
  // login, or a caller's own). At most one such login per session.
  [[nodiscard]] virtual Result<std::optional<ZeltoToken>> Refused(const Context& /*ctx*/,
                                                                  const ZeltoToken& /*token*/) {
    return std::nullopt;
  }
  using RefusedHook = std::function<Error(const ZeltoToken& refused)>;
  // Sets what Refused runs before it logs in again.
  virtual void OnRefused(RefusedHook /*hook*/) {}
};

// A session that logs in through login_fn when its token is missing or has
// 3 minutes or less left. clock: the wall clock (replaceable in tests).
std::shared_ptr<Session> NewUserSession(
    LoginFn login_fn, const log::Logger* logger,
    std::function<std::chrono::system_clock::time_point()> clock = nullptr);

// Adds the session's headers to every request that has no Authorization of
// its own; a request with one passes through untouched.
class Transport : public httputils::Transport {
 public:
  Transport(std::shared_ptr<Session> session, std::shared_ptr<httputils::Transport> base)
      : session_(std::move(session)), base_(std::move(base)) {}
  [[nodiscard]] Result<httputils::Response> RoundTrip(const Context& ctx,
                                                      const httputils::Request& req) override;
  // Gets the token (logging in when needed) before the request's timeout
  // starts, so a browser login has the user's time, not the request's.
  Error Prepare(const Context& ctx, const httputils::Request& req, httputils::Header* add) override;
  // A 401 to a request that carried the session's bearer token: the
  // session's Refused decides whether it goes again, with which token.
  [[nodiscard]] Result<std::optional<httputils::Header>> Reconsider(
      const Context& ctx, const httputils::Request& sent, const httputils::Response& resp) override;

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<httputils::Transport> base_;
};

// A client over Transport(session, base's transport) with base's timeout and
// limit on response bodies; no base: a 10 s timeout, no limit and the
// default transport.
httputils::HttpClient NewHttpClient(std::shared_ptr<Session> session,
                                    const httputils::HttpClient* base);

}  // namespace zelto::session
