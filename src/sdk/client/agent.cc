/*
 * Builds a gateway client whose requests pass through a user session that logs in by exchanging
 * the API token. The order of construction matters: the login closure comes first, then the
 * session, then an HTTP client wrapping that session, then the gateway client on top of it. The
 * closure's weak slot is filled last, once the gateway client exists.
 */
#include "sdk/client/agent.h"

namespace zelto::client {

namespace {

class serviceManagerAgentClient : public ServiceManagerAgentClient {
 public:
  std::shared_ptr<servicemanager::AgentGatewayClient> AgentGateway() const override {
    return agentGateway;
  }
  std::shared_ptr<session::Session> Session() const override { return session; }

  std::shared_ptr<session::Session> session;
  std::shared_ptr<servicemanager::AgentGatewayClient> agentGateway;
  std::shared_ptr<httputils::HttpClient> httpClient;
};

}  // namespace

Result<std::shared_ptr<ServiceManagerAgentClient>> NewServiceManagerAgentClient(
    const std::string& gatewayURL, const std::string& apiToken,
    const httputils::HttpClient* baseClient, const log::Logger* logger) {
  if (apiToken.empty()) return Fail(Error::New("api token required"));
  if (baseClient == nullptr) return Fail(Error::New("http client required"));
  auto c = std::make_shared<serviceManagerAgentClient>();
  // The login function reaches the gateway client built below; it holds it
  // weakly so the session and the client do not keep each other alive.
  auto gatewaySlot = std::make_shared<std::weak_ptr<servicemanager::AgentGatewayClient>>();
  // Login runs only when a request needs a token, which happens after the slot is filled. If the
  // gateway client has been released by then, login fails.
  session::LoginFn login = [gatewaySlot, apiToken](const Context& ctx) -> Result<std::string> {
    auto gw = gatewaySlot->lock();
    if (!gw) return Fail(Error::New("agent gateway client released"));
    auto token = gw->ExchangeApiToken(ctx, apiToken);
    if (!token) return Fail(token.error());
    return token->Token;
  };
  c->session = session::NewUserSession(std::move(login), logger);
  // The HTTP client is kept in c, so the pointer handed to the gateway client stays valid for as
  // long as c lives.
  c->httpClient =
      std::make_shared<httputils::HttpClient>(session::NewHTTPClient(c->session, baseClient));
  auto gw = servicemanager::NewAgentGatewayClient(gatewayURL, c->httpClient.get(), logger);
  if (!gw) return Fail(gw.error());
  c->agentGateway = *gw;
  *gatewaySlot = c->agentGateway;
  return std::shared_ptr<ServiceManagerAgentClient>(c);
}

}  // namespace zelto::client
