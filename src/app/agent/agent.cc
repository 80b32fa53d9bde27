#include "app/agent/agent.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "app/agent/docs.h"

namespace zelto::agent {

namespace {

std::mt19937_64& Rng() {
  static std::mt19937_64 r{std::random_device{}()};
  return r;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Agent::Agent(std::shared_ptr<servicemanager::AgentGatewayClient> gateway,
             std::shared_ptr<invoke::Invoker> invoker, Options opts, log::Logger logger)
    : gateway_(std::move(gateway)),
      invoker_(std::move(invoker)),
      opts_(std::move(opts)),
      logger_(std::move(logger)) {}

void Agent::Run(const Context& ctx) {
  logger_.Info("agent starting");
  int64_t failures = 0;
  for (;;) {
    if (ctx.Done()) {
      logger_.Info("agent stopping", {{"executions_claimed", claimed_}});
      return;
    }
    Error err = Cycle(ctx);
    if (opts_.exitWhenIdle) {
      if (err) logger_.Error("encountered an error", {{"error", err}});
      logger_.Info("agent stopping", {{"executions_claimed", claimed_}});
      return;
    }
    // A cycle that failed because the run was ending (a signal, the adapter
    // gone from either stream) ends the run here: there is nothing to retry
    // and no back-off that the ended run would wait out.
    if (err && ctx.Done()) {
      logger_.Error("encountered an error", {{"error", err}});
      logger_.Info("agent stopping", {{"executions_claimed", claimed_}});
      return;
    }
    if (err) {
      failures++;
      auto backoff = failures >= opts_.backoffMax / opts_.backoffBase
                         ? opts_.backoffMax
                         : opts_.backoffBase * failures;
      logger_.Error("encountered an error, retrying",
                    {{"error", err}, {"retry_count", failures}, {"backoff", backoff}});
      if (Sleep(ctx, backoff)) return;
      continue;
    }
    if (opts_.maxExecutions > 0 && claimed_ >= opts_.maxExecutions) {
      logger_.Info("reached the execution limit, agent stopping",
                   {{"executions_claimed", claimed_}});
      return;
    }
    Jitter(ctx);
    failures = 0;
  }
}

Error Agent::Cycle(const Context& ctx) {
  if (!opts_.exitWhenIdle) {
    auto work = gateway_->WaitForWork(ctx, opts_.runnerID);
    if (!work) {
      if (ctx.Done()) return Error();
      return Wrap("wait for work", work.error());
    }
    if (!*work) return Error();
  }
  // The drain's records go out together at each wait (the gateway, the
  // adapter) and at its end: two writes an execution instead of one a record.
  log::HeldOutput held;
  while (!ctx.Done()) {
    if (opts_.maxExecutions > 0 && claimed_ >= opts_.maxExecutions) return Error();
    auto exec = gateway_->ClaimNext(ctx, opts_.runnerID);
    if (!exec) {
      // The gateway holds an execution whose answer did not decode as
      // claimed: report it failed, or it stays claimed for good.
      if (const auto* undecoded = As<servicemanager::UndecodedClaim>(exec.error())) {
        claimed_++;
        if (Error e = MarkFailed(undecoded->ExecutionID, exec.error().Message())) {
          logger_.Error("mark failed after claim error",
                        {{"execution_id", undecoded->ExecutionID}, {"err", e}});
        }
      }
      if (ctx.Done()) return Error();
      return Wrap("claim next", exec.error());
    }
    if (exec->ID.empty()) return Error();
    claimed_++;
    if (Error e = handleExecution(ctx, *exec)) return e;
  }
  return Error();
}

Error Agent::handleExecution(const Context& ctx, const models::Execution& exec) {
  logger_.Info("handling execution", {{"execution_id", exec.ID}});
  const auto& event = exec.ExecutionEvent;
  std::string route = " ";
  if (event.HTTPRequest) route = Upper(event.HTTPRequest->Method) + " " + event.HTTPRequest->Path;

  Result<RawJson> response = Fail(Error());
  if (route == "GET " || route == "GET /" || route == "GET /docs") {
    response = handleDocs(ctx, event.Service);
  } else if (route == "GET /openapi.json") {
    response = invoker_->Docs(ctx, event.Service);
  } else {
    response = invoker_->Invoke(ctx, event);
  }

  if (!response) {
    Error failed = Wrap("invoke", response.error());
    if (Error e = MarkFailed(exec.ID, response.error().Message())) {
      logger_.Error("mark failed after invoke error", {{"execution_id", exec.ID}, {"err", e}});
      return failed;
    }
    // The service answered with an error, as services do for bad input: its
    // answer is reported and the drain goes on. Anything else is a failure
    // of the agent's own and fails the cycle.
    if (As<invoke::ServiceError>(response.error()) == nullptr) return failed;
    logger_.Error("execution failed", {{"execution_id", exec.ID}, {"error", failed}});
    return Error();
  }
  {
    auto [markCtx, cancel] = Context::WithTimeout(Context::Background(), opts_.markTimeout);
    Error e = gateway_->MarkSucceeded(markCtx, exec.ID, *response);
    cancel();
    if (e) return Wrap("mark succeeded", e);
  }
  logger_.Info("execution complete", {{"execution_id", exec.ID}});
  return Error();
}

Error Agent::MarkFailed(const std::string& id, const std::string& message) {
  // Under a deadline of its own, so that a shutdown in progress does not keep
  // the gateway from learning the outcome.
  auto [markCtx, cancel] = Context::WithTimeout(Context::Background(), opts_.markTimeout);
  Error e = gateway_->MarkFailed(markCtx, id, message);
  cancel();
  return e;
}

void Agent::Jitter(const Context& ctx) {
  auto span = (opts_.jitterMax - opts_.jitterMin).count();
  std::chrono::nanoseconds d = opts_.jitterMin;
  if (span > 0) {
    std::uniform_int_distribution<int64_t> dist(0, span - 1);
    d += std::chrono::nanoseconds(dist(Rng()));
  }
  (void)Sleep(ctx, d);
}

Result<RawJson> Agent::handleDocs(const Context& ctx,
                                  const std::optional<models::Service>& service) {
  auto spec = invoker_->Docs(ctx, service);
  if (!spec) return Fail(spec.error());
  std::string page = RenderDocsPage(service ? service->Name : "", *spec);
  std::string encoded;
  AppendJsonString(encoded, page);
  return RawJson::Trusted(std::move(encoded));
}

}  // namespace zelto::agent
