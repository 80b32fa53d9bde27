// The agent gateway client: the runner's work queue (wait for work, claim
// the next execution, report its outcome) and the exchange of a service's
// API token for a short-lived gateway token.
//
// Nothing here retries; every failure is classified by HandleHttpError and
// returned. Thread-safety: a client holds only its configuration and may be
// used from several threads at once.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "sdk/httputils/http.h"
#include "sdk/models/execution.h"

namespace zelto::servicemanager {

struct GatewayToken {
  std::string token;
  models::Time expires_at;  // the zero time when the gateway gave none
};

// Found (with As<>) on the error of a claim whose answer names an
// execution, its "id" readable, while the rest of it does not decode: the
// gateway holds that execution as claimed by this runner, so the caller can
// still report it.
struct UndecodedClaim : Error::Payload {
  explicit UndecodedClaim(std::string id) : execution_id(std::move(id)) {}
  std::string execution_id;
};

class AgentGatewayClient {
 public:
  virtual ~AgentGatewayClient() = default;

  // The next execution for the runner; an execution with an empty ID when
  // the queue was empty (204). An answer that fails to decode but has a
  // readable "id" fails with an UndecodedClaim payload.
  [[nodiscard]] virtual Result<models::Execution> ClaimNext(const Context& ctx,
                                                            const std::string& runner_id) = 0;
  // POSTs to "token" with Basic credentials "__token__":api_token.
  [[nodiscard]] virtual Result<GatewayToken> ExchangeApiToken(const Context& ctx,
                                                              const std::string& api_token) = 0;
  // The message may be empty.
  virtual Error MarkFailed(const Context& ctx, const std::string& execution_id,
                           const std::string& message) = 0;
  // The response may be empty; it is sent as the JSON value itself.
  virtual Error MarkSucceeded(const Context& ctx, const std::string& execution_id,
                              const RawJson& response) = 0;
  // A long poll: true when work is waiting (200), false when the gateway
  // answered that there is none (204).
  [[nodiscard]] virtual Result<bool> WaitForWork(const Context& ctx,
                                                 const std::string& runner_id) = 0;
};

// base_url: the gateway's base URL ("agent gateway url required" when
// empty). client: every request goes through a copy of it ("http client
// required" when null). logger may be null (records are then dropped).
[[nodiscard]] Result<std::shared_ptr<AgentGatewayClient>> NewAgentGatewayClient(
    const std::string& base_url, const httputils::HttpClient* client, const log::Logger* logger);

}  // namespace zelto::servicemanager
