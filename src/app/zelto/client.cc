#include "app/zelto/client.h"

#include "sdk/client/agent.h"
#include "sdk/constants/errors.h"
#include "sdk/logutils/logger.h"

namespace zelto::zelto_client {

httputils::HttpClient NewGatewayHTTPClient() {
  return httputils::HttpClient(nullptr, kGatewayTimeout);
}

httputils::HttpClient NewHTTPClient() { return httputils::HttpClient(nullptr, kInteractiveTimeout); }

std::pair<session::ZeltoToken, bool> noAuthSession::GetCachedToken() {
  std::lock_guard lock(mu_);
  return {token_, !token_.empty()};
}

Result<httputils::Header> noAuthSession::GetSessionHeaders(const Context&) {
  std::lock_guard lock(mu_);
  httputils::Header h;
  h.Set("Authorization", "Bearer " + token_);
  return h;
}

Result<session::ZeltoToken> noAuthSession::GetToken(const Context&) {
  std::lock_guard lock(mu_);
  return token_;
}

Result<session::ZeltoToken> noAuthSession::Login(const Context&) {
  return Fail(constants::ErrLoginNotSupported);
}

Error noAuthSession::RestoreSession(const Context&, const session::ZeltoToken& token) {
  std::lock_guard lock(mu_);
  token_ = token;
  return Error();
}

Result<std::shared_ptr<servicemanager::AgentGatewayClient>> NewAgentGatewayClient(
    const Context& ctx, const std::string& gatewayURL, const std::string& apiToken,
    const std::string& injectedToken, bool noAuth, const httputils::HttpClient* httpClient,
    const log::Logger* logger) {
  if (gatewayURL.empty()) return Fail(Error::New("agent gateway url required"));
  if (apiToken.empty()) return Fail(Error::New("api token required"));
  httputils::HttpClient fallbackClient = NewGatewayHTTPClient();
  if (httpClient == nullptr) httpClient = &fallbackClient;
  log::Logger fallbackLogger;
  if (logger == nullptr) {
    log::Logger def = log::default_logger();
    fallbackLogger = logutils::InitLogger(&def, "component", "agentgateway-client");
    logger = &fallbackLogger;
  }

  if (noAuth) {
    auto sess = std::make_shared<noAuthSession>(apiToken);
    httputils::HttpClient client = session::NewHTTPClient(sess, httpClient);
    return servicemanager::NewAgentGatewayClient(gatewayURL, &client, logger);
  }

  auto c = client::NewServiceManagerAgentClient(gatewayURL, apiToken, httpClient, logger);
  if (!c) return Fail(c.error());
  if (!injectedToken.empty()) {
    if (Error e = (*c)->Session()->RestoreSession(ctx, injectedToken)) {
      logger->warn("ignoring malformed injected jwt", {{"error", e}});
    }
  }
  return (*c)->AgentGateway();
}

}  // namespace zelto::zelto_client
