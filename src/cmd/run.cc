/*
 * Turns the run command's flags into a resolved configuration and builds the command's action.
 * SetupRun binds every flag to one shared RunOptions. The returned action first fills the status
 * options from the environment, then calls RunAgent. RunAgent calls ResolveRunOptions, which
 * checks in a fixed order and stops at the first error: stray arguments, a negative execution
 * limit, the log level, the flag set's own checks, the service configuration and then the status
 * address.
 */
#include "cmd/run.h"

#include <cstdlib>
#include <vector>

#include "app/cli/flags.h"
#include "app/config/config.h"
#include "app/logutils/logger.h"
#include "base/strings.h"
#include "cmd/commands.h"

namespace zelto::cmd {

Result<RunResolved> ResolveRunOptions(const RunOptions& o) {
  if (!o.args.empty()) {
    return Fail(Error::New("unexpected arguments: " + JoinStrings(o.args, " ")));
  }
  // MaxExecutions returns 1 under --once, so with --once a negative --max-executions is never seen
  // here.
  if (o.MaxExecutions() < 0) {
    return Fail(
        Error::New("--" + std::string(cli::kMaxExecutionsFlag.name) + " cannot be negative"));
  }

  std::string level_text;
  // --verbose and --quiet together are refused. Otherwise --verbose becomes "debug" and --quiet
  // becomes "error", and both override --log-level. Each of the three still passes through
  // ParseLevel below.
  if (o.verbose) {
    if (o.quiet) {
      return Fail(Error::New("--" + std::string(cli::kVerboseFlag.name) + " and --" +
                             std::string(cli::kQuietFlag.name) + " cannot be combined"));
    }
    level_text = "debug";
  } else if (o.quiet) {
    level_text = "error";
  } else {
    level_text = o.log_level;
  }
  auto level = logutils::ParseLevel(level_text);
  if (!level) {
    return Fail(Error::New("--" + std::string(cli::kLogLevelFlag.name) +
                           " must be debug, info, warn, or error"));
  }

  // --log-format's choices, then the required flags.
  if (Error e = o.flags.Check()) return Fail(e);

  // Configuration errors are reported only after every flag check has passed.
  auto cfg =
      ConfigFromFlags(o.urls, o.service_id, o.namespace_name, o.service_name, o.invoker_label);
  if (!cfg) return Fail(cfg.error());
  std::optional<status::StatusAddress> status_addr;
  // An empty --status-addr leaves status_addr as nullopt, and no status server is started.
  if (!o.status_addr.empty()) {
    auto a = status::ParseStatusAddress(o.status_addr);
    if (!a) return Fail(a.error());
    status_addr = *a;
  }
  return RunResolved{std::move(*cfg), *level, status_addr};
}

// Only unset values are filled, so a given --status-addr wins over ZELTO_STATUS_ADDR and a true
// --status-bodies is never cleared. The bodies variable, trimmed and lowercased, turns bodies on
// only for "1", "true" or "yes".
void ApplyStatusEnvironment(RunOptions& o) {
  if (o.status_addr.empty()) {
    if (const char* v = std::getenv("ZELTO_STATUS_ADDR")) o.status_addr = TrimSpace(v);
  }
  if (!o.status_bodies) {
    if (const char* v = std::getenv("ZELTO_STATUS_BODIES")) {
      std::string t = ToLower(TrimSpace(v));
      o.status_bodies = t == "1" || t == "true" || t == "yes";
    }
  }
}

namespace {

// The status address is run's alone; the adapter that starts run may set
// either through the environment instead.
constexpr cli::StrFlag kStatusAddrFlag{
    "status-addr", "",
    "Serve /healthz, /readyz, /metrics and a live page of executions at HOST:PORT (port 0 picks "
    "one); also ZELTO_STATUS_ADDR",
    ""};
constexpr cli::BoolFlag kStatusBodiesFlag{
    "status-bodies", "", false,
    "Keep payloads and responses (redacted, cut short, in memory only) for the status page; also "
    "ZELTO_STATUS_BODIES=1"};

}  // namespace

Action SetupRun(CLI::App* c) {
  // The options are shared so that they outlive SetupRun: the parser's bindings and the returned
  // action both point into this one object.
  auto o = std::make_shared<RunOptions>();
  cli::FlagSet& f = o->flags = cli::FlagSet(c);
  f.AddUrlFlags(&o->urls);
  f.Add(cli::kServiceIdFlag, &o->service_id, cli::Need::kRequired);
  f.Add(cli::kNamespaceFlag, &o->namespace_name, cli::Need::kRequired);
  f.Add(cli::kServiceNameFlag, &o->service_name, cli::Need::kRequired);
  f.Add(cli::kInvokerFlag, &o->invoker_label, cli::Need::kRequired);
  f.Add(cli::kLogFormatFlag, &o->log_format);
  f.Add(cli::kLogLevelFlag, &o->log_level);
  f.Add(cli::kLogStderrFlag, &o->log_stderr);
  f.Add(cli::kNoDebugLogFileFlag, &o->no_debug_log_file);
  f.Add(cli::kQuietFlag, &o->quiet);
  f.Add(cli::kVerboseFlag, &o->verbose);
  f.Add(cli::kExitWhenIdleFlag, &o->exit_when_idle);
  f.Add(cli::kMaxExecutionsFlag, &o->max_executions);
  f.Add(cli::kNoAuthFlag, &o->no_auth);
  f.Add(cli::kNoKeychainFlag, &o->no_keychain);
  f.Add(cli::kOnceFlag, &o->once);
  f.Add(kStatusAddrFlag, &o->status_addr);
  f.Add(kStatusBodiesFlag, &o->status_bodies);
  // An empty group keeps the positional arguments out of CLI11's help listing. ResolveRunOptions
  // then refuses any that are present.
  c->add_option("args", o->args)->group("");
  // The environment is read only when the action runs, after parsing, so flags given on the
  // command line are already set.
  return [o] {
    ApplyStatusEnvironment(*o);
    return RunAgent(*o);
  };
}

}  // namespace zelto::cmd
