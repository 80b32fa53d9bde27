// The agent-side assembly of the gateway client: over an API-token session
// (the session logs in by exchanging the service's API token for a
// short-lived gateway token), or in no-auth mode over the API token itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "sdk/httputils/http.h"
#include "sdk/servicemanager/agentgateway.h"
#include "sdk/session/session.h"

namespace zelto::client {

// Bounds every agent request, the long poll for work included.
inline constexpr std::chrono::seconds kGatewayTimeout{35};

// A client with a 35 s whole-request timeout and the default transport.
httputils::HttpClient NewGatewayHttpClient();

// Called with the exchange's error each time the gateway refuses the API
// token itself (401 or 403 to the token exchange), on the requesting thread.
using ApiTokenRefusedFn = std::function<void(const Error&)>;

class ServiceManagerAgentClient {
 public:
  virtual ~ServiceManagerAgentClient() = default;
  virtual std::shared_ptr<servicemanager::AgentGatewayClient> AgentGateway() const = 0;
  virtual std::shared_ptr<session::Session> Session() const = 0;
};

// No request is made here: the first request through the client logs in.
// Errors: "api token required", "http client required", or the gateway
// client's own.
[[nodiscard]] Result<std::shared_ptr<ServiceManagerAgentClient>> NewServiceManagerAgentClient(
    const std::string& gateway_url, const std::string& api_token,
    const httputils::HttpClient* base_client, const log::Logger* logger,
    ApiTokenRefusedFn on_refused = {});

// The gateway client of the run command: over an API-token session (an
// injected token, when it parses, is used until it nears its expiry), or in
// no-auth mode over the API token itself. http_client null: NewGatewayHttpClient();
// logger null: the default logger with component=agentgateway-client;
// on_refused: see ApiTokenRefusedFn (never called in no-auth mode).
[[nodiscard]] Result<std::shared_ptr<servicemanager::AgentGatewayClient>> NewRunGatewayClient(
    const Context& ctx, const std::string& gateway_url, const std::string& api_token,
    const std::string& injected_token, bool no_auth, const httputils::HttpClient* http_client,
    const log::Logger* logger, ApiTokenRefusedFn on_refused = {});

}  // namespace zelto::client
