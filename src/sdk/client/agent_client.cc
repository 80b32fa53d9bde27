/*
 * Builds the gateway client the run command uses. With no_auth, a FixedTokenSession sends the API
 * token itself as the bearer token and never logs in. Otherwise a login session exchanges the API
 * token for a gateway token and reports a 401 or 403 refusal through on_refused. A non-empty
 * injected token is restored into that session. A missing HTTP client or logger is replaced by a
 * fallback.
 */
#include "sdk/client/agent_client.h"

#include <mutex>

#include "base/redact.h"
#include "sdk/apiclient/errors.h"

namespace zelto::client {

namespace {

// Sends a fixed token (the API token itself) as the bearer token; never logs in.
class FixedTokenSession : public session::Session {
 public:
  explicit FixedTokenSession(std::string token) : token_(std::move(token)) {}

  // The flag is true only when a token is held.
  std::pair<session::ZeltoToken, bool> GetCachedToken() override {
    std::lock_guard lock(mu_);
    return {token_, !token_.empty()};
  }

  Result<httputils::Header> GetSessionHeaders(const Context&) override {
    std::lock_guard lock(mu_);
    httputils::Header h;
    h.Set("Authorization", "Bearer " + token_);
    return h;
  }

  Result<session::ZeltoToken> GetToken(const Context&) override {
    std::lock_guard lock(mu_);
    return token_;
  }

  // Always fails with kErrLoginNotSupported; RestoreSession is the only way to change the token.
  Result<session::ZeltoToken> Login(const Context&) override {
    return Fail(apiclient::kErrLoginNotSupported);
  }

  // The token is passed to HoldSecret, then stored under the lock.
  Error RestoreSession(const Context&, const session::ZeltoToken& token) override {
    HoldSecret(token);
    std::lock_guard lock(mu_);
    token_ = token;
    return Error();
  }

 private:
  // Guards token_, since RestoreSession may replace it while requests read it.
  std::mutex mu_;
  std::string token_;
};

class HttpServiceManagerAgentClient : public ServiceManagerAgentClient {
 public:
  std::shared_ptr<servicemanager::AgentGatewayClient> AgentGateway() const override {
    return agent_gateway;
  }
  std::shared_ptr<session::Session> Session() const override { return session; }

  std::shared_ptr<session::Session> session;
  std::shared_ptr<servicemanager::AgentGatewayClient> agent_gateway;
  std::shared_ptr<httputils::HttpClient> http_client;
};

}  // namespace

// A client with a null transport and the gateway timeout, used when NewRunGatewayClient is given
// no client.
httputils::HttpClient NewGatewayHttpClient() {
  return httputils::HttpClient(nullptr, kGatewayTimeout);
}

Result<std::shared_ptr<ServiceManagerAgentClient>> NewServiceManagerAgentClient(
    const std::string& gateway_url, const std::string& api_token,
    const httputils::HttpClient* base_client, const log::Logger* logger,
    ApiTokenRefusedFn on_refused) {
  if (api_token.empty()) return Fail(Error::New("api token required"));
  if (base_client == nullptr) return Fail(Error::New("http client required"));
  auto c = std::make_shared<HttpServiceManagerAgentClient>();
  // The login function reaches the gateway client built below; it holds it
  // weakly so the session and the client do not keep each other alive.
  auto gateway_slot = std::make_shared<std::weak_ptr<servicemanager::AgentGatewayClient>>();
  session::LoginFn login = [gateway_slot, api_token, on_refused = std::move(on_refused)](
                               const Context& ctx) -> Result<std::string> {
    auto gw = gateway_slot->lock();
    if (!gw) return Fail(Error::New("agent gateway client released"));
    auto token = gw->ExchangeApiToken(ctx, api_token);
    if (!token) {
      // Only refusals classified as unauthorized or forbidden reach on_refused, and they reach it
      // on every such login. The error is returned either way.
      if (on_refused && (Is(token.error(), apiclient::kErrUnauthorized) ||
                         Is(token.error(), apiclient::kErrForbidden))) {
        on_refused(token.error());
      }
      return Fail(token.error());
    }
    return token->token;
  };
  c->session = session::NewUserSession(std::move(login), logger);
  // Kept in c so the pointer passed to the gateway client stays valid as long as c does.
  c->http_client =
      std::make_shared<httputils::HttpClient>(session::NewHttpClient(c->session, base_client));
  auto gw = servicemanager::NewAgentGatewayClient(gateway_url, c->http_client.get(), logger);
  if (!gw) return Fail(gw.error());
  c->agent_gateway = *gw;
  *gateway_slot = c->agent_gateway;
  return std::shared_ptr<ServiceManagerAgentClient>(c);
}

Result<std::shared_ptr<servicemanager::AgentGatewayClient>> NewRunGatewayClient(
    const Context& ctx, const std::string& gateway_url, const std::string& api_token,
    const std::string& injected_token, bool no_auth, const httputils::HttpClient* http_client,
    const log::Logger* logger, ApiTokenRefusedFn on_refused) {
  if (gateway_url.empty()) return Fail(Error::New("agent gateway url required"));
  if (api_token.empty()) return Fail(Error::New("api token required"));
  httputils::HttpClient fallback_client = NewGatewayHttpClient();
  if (http_client == nullptr) http_client = &fallback_client;
  log::Logger fallback_logger;
  if (logger == nullptr) {
    log::Logger def = log::DefaultLogger();
    fallback_logger = log::InitLogger(&def, "component", "agentgateway-client");
    logger = &fallback_logger;
  }

  // In this branch the injected token and on_refused are not used.
  if (no_auth) {
    auto sess = std::make_shared<FixedTokenSession>(api_token);
    httputils::HttpClient client = session::NewHttpClient(sess, http_client);
    return servicemanager::NewAgentGatewayClient(gateway_url, &client, logger);
  }

  auto c = NewServiceManagerAgentClient(gateway_url, api_token, http_client, logger,
                                        std::move(on_refused));
  if (!c) return Fail(c.error());
  // If the injected token cannot be restored, a warning is logged and the session continues,
  // logging in with the API token when a request needs one.
  if (!injected_token.empty()) {
    if (Error e = (*c)->Session()->RestoreSession(ctx, injected_token)) {
      logger->Warn("ignoring malformed injected jwt", {{"error", e}});
    }
  }
  return (*c)->AgentGateway();
}

}  // namespace zelto::client
