// The agent's work loop: wait for work, claim executions one at a time,
// hand each to the invoker and report the outcome; pause with jitter between
// cycles and back off linearly after failures.
//
// Thread-safety: Run runs on the calling thread; cancellation comes through
// its context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/invoke/invoke.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "sdk/client/agent.h"
#include "sdk/models/execution.h"
#include "sdk/servicemanager/agentgateway.h"

namespace zelto::agent {

using namespace std::chrono_literals;

struct Options {
  std::string runner_id;
  bool exit_when_idle = false;
  int64_t max_executions = 0;  // 0: no limit
  std::chrono::nanoseconds jitter_min = 100ms;
  std::chrono::nanoseconds jitter_max = 500ms;
  std::chrono::nanoseconds backoff_base = 1s;
  std::chrono::nanoseconds backoff_max = 60s;
  // A mark has the bound of any gateway request, on a context of its own, so
  // that a result is still reported after the run was cancelled.
  std::chrono::nanoseconds mark_timeout = client::kGatewayTimeout;
  // A claim, once sent, runs to its answer on a context of its own: the
  // gateway may hand out an execution however the run ends meanwhile, and
  // only an answered claim says which one to report.
  std::chrono::nanoseconds claim_timeout = client::kGatewayTimeout;
};

// The failure reported for an execution whose claim was answered after the
// run began to stop, so that the platform can answer its caller.
inline constexpr std::string_view kStoppedBeforeHandling =
    "the agent stopped before handling this execution";

class Agent {
 public:
  Agent(std::shared_ptr<servicemanager::AgentGatewayClient> gateway,
        std::shared_ptr<invoke::Invoker> invoker, Options opts, log::Logger logger);

  // Runs until the context ends, the queue is empty in exit-when-idle mode,
  // or the execution limit is reached. Errors are logged, never returned.
  void Run(const Context& ctx);

  int64_t Claimed() const { return claimed_; }

  // One wait-and-drain pass.
  Error Cycle(const Context& ctx);
  Error HandleExecution(const Context& ctx, const models::Execution& exec);
  // Reports the execution failed with message, under the mark deadline.
  Error MarkFailed(const std::string& id, const std::string& message);
  // Claims the next execution under the claim deadline, whatever the run's
  // context does meanwhile.
  [[nodiscard]] Result<models::Execution> Claim(const Context& ctx);
  void Jitter(const Context& ctx);
  [[nodiscard]] Result<RawJson> HandleDocs(const Context& ctx,
                                           const std::optional<models::Service>& service);

 private:
  std::shared_ptr<servicemanager::AgentGatewayClient> gateway_;
  std::shared_ptr<invoke::Invoker> invoker_;
  Options opts_;
  int64_t claimed_ = 0;
  log::Logger logger_;
};

}  // namespace zelto::agent
