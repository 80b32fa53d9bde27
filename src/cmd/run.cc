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
  if (o.MaxExecutions() < 0) {
    return Fail(
        Error::New("--" + std::string(cli::kMaxExecutionsFlag.name) + " cannot be negative"));
  }

  std::string level_text;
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

  if (o.log_format != "json" && o.log_format != "text") {
    return Fail(Error::New("--" + std::string(cli::kLogFormatFlag.name) + " must be text or json"));
  }

  auto id = cli::kServiceIdFlag.Require(o.service_id);
  if (!id) return Fail(id.error());
  auto ns = cli::kNamespaceFlag.Require(o.namespace_name);
  if (!ns) return Fail(ns.error());
  auto name = cli::kServiceNameFlag.Require(o.service_name);
  if (!name) return Fail(name.error());
  auto invoker = cli::kInvokerFlag.Require(o.invoker_label);
  if (!invoker) return Fail(invoker.error());

  auto cfg = ConfigFromFlags(o.urls, *id, *ns, *name, *invoker);
  if (!cfg) return Fail(cfg.error());
  std::optional<status::StatusAddress> status_addr;
  if (!o.status_addr.empty()) {
    auto a = status::ParseStatusAddress(o.status_addr);
    if (!a) return Fail(a.error());
    status_addr = *a;
  }
  return RunResolved{std::move(*cfg), *level, status_addr};
}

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

Action SetupRun(CLI::App* c) {
  auto o = std::make_shared<RunOptions>();
  cli::RegisterURLFlags(c, &o->urls);
  cli::kServiceIdFlag.RegisterRequired(c, &o->service_id);
  cli::kNamespaceFlag.RegisterRequired(c, &o->namespace_name);
  cli::kServiceNameFlag.RegisterRequired(c, &o->service_name);
  cli::kInvokerFlag.RegisterRequired(c, &o->invoker_label);
  cli::kLogFormatFlag.Register(c, &o->log_format);
  cli::kLogLevelFlag.Register(c, &o->log_level);
  cli::kLogStderrFlag.Register(c, &o->log_stderr);
  cli::kNoDebugLogFileFlag.Register(c, &o->no_debug_log_file);
  cli::kQuietFlag.Register(c, &o->quiet);
  cli::kVerboseFlag.Register(c, &o->verbose);
  cli::kExitWhenIdleFlag.Register(c, &o->exit_when_idle);
  cli::kMaxExecutionsFlag.Register(c, &o->max_executions);
  cli::kNoAuthFlag.Register(c, &o->no_auth);
  cli::kNoKeychainFlag.Register(c, &o->no_keychain);
  cli::kOnceFlag.Register(c, &o->once);
  cli::kStatusAddrFlag.Register(c, &o->status_addr);
  cli::kStatusBodiesFlag.Register(c, &o->status_bodies);
  c->add_option("args", o->args)->group("");
  return [o] {
    ApplyStatusEnvironment(*o);
    return RunAgent(*o);
  };
}

}  // namespace zelto::cmd
