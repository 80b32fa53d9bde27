#include "app/agent/agent.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <random>

#include "app/agent/docs.h"
#include "base/suspend_sleep.h"

namespace zelto::agent {

namespace {

std::mt19937_64& Rng() {
  static std::mt19937_64 r{std::random_device{}()};
  return r;
}

Observer nobody_watches;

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
      observer_(opts_.observer ? opts_.observer : &nobody_watches),
      logger_(std::move(logger)) {}

void Agent::Run(const Context& ctx) {
  logger_.Info("agent starting");
  int64_t failures = 0;
  for (;;) {
    if (ctx.Done()) {
      logger_.Info("agent stopping", {{"executions_claimed", claimed_}});
      return;
    }
    observer_->CycleStarted();
    Error err = Cycle(ctx);
    if (opts_.exit_when_idle) {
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
      auto backoff = failures >= opts_.backoff_max / opts_.backoff_base
                         ? opts_.backoff_max
                         : opts_.backoff_base * failures;
      logger_.Error("encountered an error, retrying",
                    {{"error", err}, {"retry_count", failures}, {"backoff", backoff}});
      observer_->BackingOff(err, failures, backoff);
      // Counted in suspended time too: after a laptop's sleep the back-off
      // computed before it is over, not resumed.
      if (SleepCountingSuspend(ctx, backoff)) return;
      continue;
    }
    if (opts_.max_executions > 0 && claimed_ >= opts_.max_executions) {
      logger_.Info("reached the execution limit, agent stopping",
                   {{"executions_claimed", claimed_}});
      return;
    }
    Jitter(ctx);
    failures = 0;
  }
}

Error Agent::Cycle(const Context& ctx) {
  if (!opts_.exit_when_idle) {
    observer_->Waiting();
    auto work = gateway_->WaitForWork(ctx, opts_.runner_id);
    observer_->WaitEnded(work ? Error() : work.error(), work && *work);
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
    if (opts_.max_executions > 0 && claimed_ >= opts_.max_executions) return Error();
    observer_->Claiming();
    auto exec = Claim(ctx);
    observer_->ClaimEnded(exec ? &*exec : nullptr, exec ? Error() : exec.error());
    if (!exec) {
      // The gateway holds an execution whose answer did not decode as
      // claimed: report it failed, or it stays claimed for good.
      if (const auto* undecoded = As<servicemanager::UndecodedClaim>(exec.error())) {
        claimed_++;
        if (Error e = MarkFailed(undecoded->execution_id, exec.error().Message())) {
          logger_.Error("mark failed after claim error",
                        {{"execution_id", undecoded->execution_id}, {"err", e}});
        }
      }
      if (ctx.Done()) return Error();
      return Wrap("claim next", exec.error());
    }
    if (exec->id.empty()) return Error();
    claimed_++;
    // The run ended while the claim was out: the gateway handed this
    // execution to us all the same, so say at once that it will not be
    // handled rather than leave its caller waiting.
    if (ctx.Done()) {
      logger_.Warn("execution claimed while stopping, not handled", {{"execution_id", exec->id}});
      Error e = MarkFailed(exec->id, std::string(kStoppedBeforeHandling));
      if (e) logger_.Error("mark failed after stop", {{"execution_id", exec->id}, {"err", e}});
      observer_->Marked(*exec, false, e);
      return Error();
    }
    if (Error e = HandleExecution(ctx, *exec)) return e;
  }
  return Error();
}

Error Agent::HandleExecution(const Context& ctx, const models::Execution& exec) {
  logger_.Info("handling execution", {{"execution_id", exec.id}});
  const auto& event = exec.execution_event;
  std::string route = " ";
  if (event.http_request)
    route = Upper(event.http_request->method) + " " + event.http_request->path;

  Result<RawJson> response = Fail(Error());
  if (route == "GET " || route == "GET /" || route == "GET /docs") {
    response = HandleDocs(ctx, event.service);
  } else if (route == "GET /openapi.json") {
    response = invoker_->Docs(ctx, event.service);
  } else {
    response = invoker_->Invoke(ctx, event);
  }
  observer_->Invoked(exec, route, response);

  if (!response) {
    Error failed = Wrap("invoke", response.error());
    Error marked = MarkFailed(exec.id, response.error().Message());
    observer_->Marked(exec, false, marked);
    if (Error e = marked) {
      logger_.Error("mark failed after invoke error", {{"execution_id", exec.id}, {"err", e}});
      return failed;
    }
    // The service answered with an error, as services do for bad input: its
    // answer is reported and the drain goes on. Anything else is a failure
    // of the agent's own and fails the cycle.
    if (As<invoke::ServiceError>(response.error()) == nullptr) return failed;
    logger_.Error("execution failed", {{"execution_id", exec.id}, {"error", failed}});
    return Error();
  }
  {
    auto [mark_ctx, cancel] = Context::WithTimeout(Context::Background(), opts_.mark_timeout);
    Error e = gateway_->MarkSucceeded(mark_ctx, exec.id, *response);
    cancel();
    observer_->Marked(exec, true, e);
    if (e) return Wrap("mark succeeded", e);
  }
  logger_.Info("execution complete", {{"execution_id", exec.id}});
  return Error();
}

Result<models::Execution> Agent::Claim(const Context& ctx) {
  // Said once, from the thread that ends the run, while the claim is out:
  // the agent then waits for its answer (at most the claim deadline) instead
  // of ending at once.
  struct InFlight {
    std::mutex mu;
    bool sent = false, answered = false;
  };
  auto in_flight = std::make_shared<InFlight>();
  auto said = ctx.OnCancel([in_flight, logger = logger_] {
    std::lock_guard lock(in_flight->mu);
    if (in_flight->sent && !in_flight->answered) {
      logger.Info("stopping once the claim in flight is answered");
    }
  });
  {
    // A run that has ended claims nothing more. Decided under the lock, so
    // that a stop either comes before the claim or finds it out.
    std::lock_guard lock(in_flight->mu);
    if (ctx.Done()) return models::Execution{};
    in_flight->sent = true;
  }
  auto [claim_ctx, cancel] = Context::WithTimeout(Context::Background(), opts_.claim_timeout);
  auto exec = gateway_->ClaimNext(claim_ctx, opts_.runner_id);
  cancel();
  std::lock_guard lock(in_flight->mu);
  in_flight->answered = true;
  return exec;
}

Error Agent::MarkFailed(const std::string& id, const std::string& message) {
  // Under a deadline of its own, so that a shutdown in progress does not keep
  // the gateway from learning the outcome.
  auto [mark_ctx, cancel] = Context::WithTimeout(Context::Background(), opts_.mark_timeout);
  Error e = gateway_->MarkFailed(mark_ctx, id, message);
  cancel();
  return e;
}

void Agent::Jitter(const Context& ctx) {
  auto span = (opts_.jitter_max - opts_.jitter_min).count();
  std::chrono::nanoseconds d = opts_.jitter_min;
  if (span > 0) {
    std::uniform_int_distribution<int64_t> dist(0, span - 1);
    d += std::chrono::nanoseconds(dist(Rng()));
  }
  (void)Sleep(ctx, d);
}

Result<RawJson> Agent::HandleDocs(const Context& ctx,
                                  const std::optional<models::Service>& service) {
  auto openapi = invoker_->Docs(ctx, service);
  if (!openapi) return Fail(openapi.error());
  std::string page = RenderDocsPage(service ? service->name : "", *openapi);
  std::string encoded;
  AppendJsonString(encoded, page);
  return RawJson::Trusted(std::move(encoded));
}

}  // namespace zelto::agent
