#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "app/agent/agent.h"
#include "app/cli/hints.h"
#include "app/cli/version.h"
#include "app/invoke/guard.h"
#include "app/keychain/keychain.h"
#include "app/logutils/logger.h"
#include "app/status/recorder.h"
#include "app/status/runtime.h"
#include "app/status/server.h"
#include "base/signals.h"
#include "base/strings.h"
#include "cmd/commands.h"
#include "cmd/run.h"
#include "sdk/client/agent_client.h"
#include "sdk/httputils/http.h"

namespace zelto::cmd {

int RunAgent(const RunOptions& o) {
  auto in = ResolveRunOptions(o);
  if (!in) {
    PrintError("failed to read input: " + in.error().Message());
    return kExitRunFailure;
  }
  const config::ServiceConfig& cfg = in->cfg;

  // Each execution allocates and frees buffers as large as its payload
  // (bodies, request and reply lines). Keep freed memory for the next
  // execution instead of returning it to the system and faulting it in again.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // Before any other thread starts, so every thread inherits the blocked signals.
  SignalWatcher signals(Context::Background());
  auto [run_ctx, cancel_run] = Context::WithCancel(signals.GetContext());

  log::Sink console = o.log_stderr ? log::StderrSink() : log::StdoutSink();
  auto built = logutils::New(console, cfg.ServiceFullName(), in->log_level, o.log_format,
                             o.no_debug_log_file);
  if (!built) {
    PrintError("failed to initialize logger: " + built.error().Message());
    return kExitRunFailure;
  }
  log::Logger logger = built->logger.With({{"component", "agent"}});

  auto store = keychain::NewKeychainProvider(o.no_keychain, &logger);
  // Nothing cached is what a machine that never enrolled the service has:
  // the record after the failure says how to enroll it.
  auto not_enrolled = [&](const Error& e) {
    if (!Is(e, keychain::kErrCredentialNotFound)) return;
    logger.Error(cli::NotEnrolledHint(o.urls, cfg.namespace_name, cfg.service_name,
                                      cfg.invoker_label, o.no_keychain));
  };
  auto api_token = store->GetApiToken(cfg.service_id);
  if (!api_token) {
    logger.Error("failed to get cached api token", {{"error", api_token.error()}});
    not_enrolled(api_token.error());
    return kExitRunFailure;
  }
  auto runner_id = store->GetRunnerId();
  if (!runner_id) {
    logger.Error("failed to get cached runner id", {{"error", runner_id.error()}});
    not_enrolled(runner_id.error());
    return kExitRunFailure;
  }
  const char* injected = std::getenv("ZELTO_SERVICE_SMCP_JWT");
  std::string injected_token = TrimSpace(injected ? injected : "");

  // Without the HTTP library every request would fail and the loop would
  // back off for ever: end here instead.
  if (Error e = httputils::CheckHttpLibrary()) {
    logger.Error("failed to initialize the agent gateway client", {{"error", e}});
    return kExitRunFailure;
  }
  // The run's own view of itself, for status, the status address and its
  // page; the gateway's answers reach it through the transport.
  bool keep_bodies = o.status_bodies && in->status_addr && in->status_addr->loopback;
  auto recorder = std::make_shared<status::Recorder>(cfg.ServiceFullName(), cli::ResolveVersion(),
                                                     keep_bodies, run_ctx, signals.GetContext());
  httputils::HttpClient http_client(
      std::make_shared<status::GatewayWatch>(httputils::DefaultTransport(), recorder),
      client::kGatewayTimeout);
  // A refused API token is refused again at every retry: what it may mean and
  // what to do is said the first time only, between the loop's own records.
  auto refused_said = std::make_shared<std::atomic<bool>>(false);
  auto on_refused = [refused_said, &logger, &o, &cfg](const Error&) {
    if (refused_said->exchange(true)) return;
    logger.Warn(
        "the gateway refused this machine's api token: it may have been replaced or deleted, "
        "for example by enrolling the service from another machine; run zelto-service-agent "
        "doctor to check, and re-enroll here to get a new token: " +
        cli::EnrollCommandLine(o.urls, cfg.namespace_name, cfg.service_name, cfg.invoker_label,
                               o.no_keychain) +
        " --replace-token (enroll --help and the user guide give the flags)");
  };
  auto gateway =
      client::NewRunGatewayClient(run_ctx, cfg.gateway_url, *api_token, injected_token, o.no_auth,
                                  &http_client, &logger, std::move(on_refused));
  if (!gateway) {
    logger.Error("failed to initialize the agent gateway client", {{"error", gateway.error()}});
    return kExitRunFailure;
  }

  auto invoker = invoke::NewInvoker(run_ctx, cfg, cancel_run, logger);
  if (!invoker) {
    logger.Error("failed to initialize the service invoker", {{"error", invoker.error()}});
    return kExitRunFailure;
  }

  std::unique_ptr<status::StatusServer> status_server;
  if (in->status_addr) {
    auto started = status::StatusServer::Start(*in->status_addr, recorder);
    if (!started) {
      logger.Error("failed to start the status server", {{"error", started.error()}});
      return kExitRunFailure;
    }
    status_server = std::move(*started);
    if (!in->status_addr->loopback) {
      logger.Warn(
          "the status address is reachable from the network; payloads and responses "
          "are not kept",
          {{"addr", o.status_addr}});
    }
    logger.Info("status server listening", {{"url", status_server->Url()}});
  }
  // Announced only now that the adapter has answered: from here on the run
  // is one that status can ask.
  auto announced = status::Announcement::Start(status::RuntimeDir(), recorder);
  if (!announced) {
    logger.Warn("this run cannot be seen by the status command", {{"error", announced.error()}});
  }

  agent::Options opts;
  opts.observer = recorder.get();
  opts.runner_id = *runner_id;
  opts.exit_when_idle = o.ExitWhenIdle();
  opts.max_executions = o.MaxExecutions();
  agent::Agent loop(*gateway, *invoker, opts, logger);
  loop.Run(run_ctx);
  recorder->Stopped();
  if (announced) announced->reset();
  status_server.reset();

  built->close();
  cancel_run();
  signals.Stop();
  return kExitOk;
}

}  // namespace zelto::cmd
