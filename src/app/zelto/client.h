// The agent-side assembly of the gateway client, and the HTTP clients of
// the program.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "sdk/httputils/http.h"
#include "sdk/servicemanager/agentgateway.h"
#include "sdk/session/session.h"

namespace zelto::zelto_client {

// Bounds every agent request, the long poll for work included.
inline constexpr std::chrono::seconds kGatewayTimeout{35};

// A client with a 35 s whole-request timeout and the default transport.
httputils::HttpClient NewGatewayHTTPClient();

// Bounds each request of the interactive commands (enroll, init).
inline constexpr std::chrono::seconds kInteractiveTimeout{29};

// The plain client of the interactive commands: a 29 s whole-request timeout
// and the default transport. The base of their client bundle, and used
// unwrapped for the browser login's own requests.
httputils::HttpClient NewHTTPClient();

// Sends a fixed token (the API token itself) as the bearer token; never logs in.
class noAuthSession : public session::Session {
 public:
  explicit noAuthSession(std::string token) : token_(std::move(token)) {}
  std::pair<session::ZeltoToken, bool> GetCachedToken() override;
  Result<httputils::Header> GetSessionHeaders(const Context& ctx) override;
  Result<session::ZeltoToken> GetToken(const Context& ctx) override;
  Result<session::ZeltoToken> Login(const Context& ctx) override;
  Error RestoreSession(const Context& ctx, const session::ZeltoToken& token) override;

 private:
  std::mutex mu_;
  std::string token_;
};

// The gateway client of the run command: over an API-token session (an
// injected token, when it parses, is used until it nears its expiry), or in
// no-auth mode over the API token itself. httpClient null: NewGatewayHTTPClient();
// logger null: the default logger with component=agentgateway-client.
[[nodiscard]] Result<std::shared_ptr<servicemanager::AgentGatewayClient>> NewAgentGatewayClient(
    const Context& ctx, const std::string& gatewayURL, const std::string& apiToken,
    const std::string& injectedToken, bool noAuth, const httputils::HttpClient* httpClient,
    const log::Logger* logger);

}  // namespace zelto::zelto_client
