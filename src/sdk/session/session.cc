#include "sdk/session/session.h"

#include "base/redact.h"
#include "sdk/apiclient/errors.h"
#include "sdk/jwt/jwt.h"

namespace zelto::session {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

class LoginSession : public Session {
 public:
  LoginSession(LoginFn fn, log::Logger logger, std::function<TimePoint()> clock)
      : login_fn_(std::move(fn)), logger_(std::move(logger)), clock_(std::move(clock)) {}

  std::pair<ZeltoToken, bool> GetCachedToken() override {
    std::lock_guard lock(mu_);
    return {cached_token_, HasCachedToken()};
  }

  Result<httputils::Header> GetSessionHeaders(const Context& ctx) override {
    auto token = GetToken(ctx);
    if (!token) return Fail(token.error());
    httputils::Header h;
    h.Set("Authorization", "Bearer " + *token);
    return h;
  }

  Result<ZeltoToken> GetToken(const Context& ctx) override {
    std::lock_guard lock(mu_);
    if (HasCachedToken()) return cached_token_;
    return LoginLocked(ctx);
  }

  Result<ZeltoToken> Login(const Context& ctx) override {
    std::lock_guard lock(mu_);
    return LoginLocked(ctx);
  }

  Error RestoreSession(const Context&, const ZeltoToken& token) override {
    logger_.Debug("restoring zelto session");
    HoldSecret(token);
    auto exp = Expiry(token);
    if (!exp) return exp.error();
    std::lock_guard lock(mu_);
    cached_token_ = token;
    cached_token_expiry_ = *exp;
    restored_token_ = token;
    return Error();
  }

  Result<std::optional<ZeltoToken>> Refused(const Context& ctx, const ZeltoToken& token) override {
    std::lock_guard lock(mu_);
    // Only a session told what a refusal means for it logs in again: the
    // agent's, restored with a gateway token it was handed, keeps its 401.
    if (!refused_hook_ || token.empty() || token != restored_token_) {
      return std::optional<ZeltoToken>();
    }
    if (relogged_) {
      // A request that went out with the old token while the login ran.
      if (cached_token_ != token && HasCachedToken()) return std::optional(cached_token_);
      return std::optional<ZeltoToken>();
    }
    relogged_ = true;
    // A hook that stops the login (no browser wanted) leaves the token: the
    // next refusal of it then stands, and nothing logs in behind the
    // caller's back.
    if (Error e = refused_hook_(token)) return Fail(e);
    // Dropped before the login, so that a failed login leaves no token the
    // platform has refused.
    cached_token_.clear();
    cached_token_expiry_ = {};
    logger_.Warn("the platform refused the session token, logging in again");
    auto fresh = LoginLocked(ctx);
    if (!fresh) return Fail(fresh.error());
    return std::optional(*fresh);
  }

  void OnRefused(RefusedHook hook) override {
    std::lock_guard lock(mu_);
    refused_hook_ = std::move(hook);
  }

 private:
  bool HasCachedToken() const {
    return !cached_token_.empty() && cached_token_expiry_ - clock_() > kTokenMargin;
  }

  // Runs with mu_ held.
  Result<ZeltoToken> LoginLocked(const Context& ctx) {
    logger_.Debug("logging in to zelto");
    auto token = login_fn_(ctx);
    if (!token) {
      logger_.Error("failed to log in", {{"error", token.error()}});
      return Fail(token.error());
    }
    HoldSecret(*token);
    auto exp = Expiry(*token);
    if (!exp) return Fail(exp.error());
    cached_token_ = *token;
    cached_token_expiry_ = *exp;
    return cached_token_;
  }

  Result<TimePoint> Expiry(const ZeltoToken& token) const {
    if (token.empty()) {
      logger_.Error("cannot parse expiry from an empty token");
      return Fail(apiclient::kErrMalformedAuthorizationToken);
    }
    auto claims = jwt::ParseRegisteredClaims(token);
    if (!claims) {
      logger_.Error("failed to parse token", {{"error", claims.error()}});
      return Fail(apiclient::kErrMalformedAuthorizationToken);
    }
    if (!claims->exp) {
      logger_.Error("token missing 'exp' claim");
      return Fail(apiclient::kErrMalformedAuthorizationToken);
    }
    return *claims->exp;
  }

  std::mutex mu_;
  ZeltoToken cached_token_;
  TimePoint cached_token_expiry_{};
  // The token RestoreSession last took, and whether it has been refused and
  // replaced by a login.
  ZeltoToken restored_token_;
  bool relogged_ = false;
  RefusedHook refused_hook_;
  LoginFn login_fn_;
  log::Logger logger_;
  std::function<TimePoint()> clock_;
};

}  // namespace

std::shared_ptr<Session> NewUserSession(LoginFn login_fn, const log::Logger* logger,
                                        std::function<TimePoint()> clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  return std::make_shared<LoginSession>(
      std::move(login_fn), log::InitLogger(logger, "sdk", "zelto-sdk"), std::move(clock));
}

namespace {

// "zelto auth: " and the session's failure to give a token, which the
// session has logged: marked so that no one logs it again.
Error AuthFailure(const Error& cause) {
  return Error::Wrapping("zelto auth: " + cause.Message(), {cause, apiclient::kErrSessionLogged});
}

// The request with the session's headers added where it has none of its own.
Result<httputils::Request> WithSessionHeaders(Session& session, const Context& ctx,
                                              const httputils::Request& req) {
  auto headers = session.GetSessionHeaders(ctx);
  if (!headers) return Fail(AuthFailure(headers.error()));
  httputils::Request copy = req;
  for (const auto& [name, values] : *headers) {
    if (values.empty() || !copy.headers.Get(name).empty()) continue;
    copy.headers.Set(name, values[0]);
    for (size_t i = 1; i < values.size(); i++) copy.headers.Add(name, values[i]);
  }
  return copy;
}

}  // namespace

Result<httputils::Response> Transport::RoundTrip(const Context& ctx,
                                                 const httputils::Request& req) {
  const auto& base = base_ ? base_ : httputils::DefaultTransport();
  if (!req.headers.Get("Authorization").empty()) return base->RoundTrip(ctx, req);
  auto copy = WithSessionHeaders(*session_, ctx, req);
  if (!copy) return Fail(copy.error());
  return base->RoundTrip(ctx, *copy);
}

Error Transport::Prepare(const Context& ctx, const httputils::Request& req,
                         httputils::Header* add) {
  const auto& base = base_ ? base_ : httputils::DefaultTransport();
  if (req.headers.Get("Authorization").empty()) {
    auto headers = session_->GetSessionHeaders(ctx);
    if (!headers) return AuthFailure(headers.error());
    // RoundTrip then finds the Authorization in place and passes the
    // request through.
    for (auto& [name, values] : *headers) {
      if (add->Get(name).empty()) (*add)[name] = std::move(values);
    }
  }
  return base->Prepare(ctx, req, add);
}

Result<std::optional<httputils::Header>> Transport::Reconsider(const Context& ctx,
                                                               const httputils::Request& sent,
                                                               const httputils::Response& resp) {
  const auto& base = base_ ? base_ : httputils::DefaultTransport();
  const std::string auth = sent.headers.Get("Authorization");
  if (resp.status_code != 401 || !auth.starts_with("Bearer ")) {
    return base->Reconsider(ctx, sent, resp);
  }
  auto token = session_->Refused(ctx, auth.substr(7));
  if (!token) return Fail(AuthFailure(token.error()));
  if (!*token) return base->Reconsider(ctx, sent, resp);
  httputils::Header h;
  h.Set("Authorization", "Bearer " + **token);
  return std::optional(std::move(h));
}

// A session client built without a base still bounds each request.
constexpr std::chrono::seconds kFallbackTimeout{10};

httputils::HttpClient NewHttpClient(std::shared_ptr<Session> session,
                                    const httputils::HttpClient* base) {
  httputils::HttpClient fallback(nullptr, kFallbackTimeout);
  if (base == nullptr) base = &fallback;
  return httputils::HttpClient(
      std::make_shared<Transport>(std::move(session), base->GetTransport()), base->Timeout(),
      base->MaxResponseBody());
}

}  // namespace zelto::session
