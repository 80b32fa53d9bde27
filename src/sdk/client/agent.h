// The agent gateway client over an API-token session: the session logs in
// by exchanging the service's API token for a short-lived gateway token.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "sdk/httputils/http.h"
#include "sdk/servicemanager/agentgateway.h"
#include "sdk/session/session.h"

namespace zelto::client {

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
    const std::string& gatewayURL, const std::string& apiToken,
    const httputils::HttpClient* baseClient, const log::Logger* logger);

}  // namespace zelto::client
