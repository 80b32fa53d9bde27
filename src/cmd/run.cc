#include "cmd/run.h"

#include <vector>

#include "app/cli/flags.h"
#include "app/config/config.h"
#include "app/logutils/logger.h"
#include "base/strings.h"
#include "cmd/commands.h"

namespace zelto::cmd {

Result<runAgentInput> parseRunFlags(const std::vector<std::string>& args, const runFlags& f) {
  if (!args.empty()) return Fail(Error::New("unexpected arguments: " + JoinStrings(args, " ")));

  runAgentInput in;
  in.exitWhenIdle = f.exitWhenIdle || f.once;
  in.maxExecutions = f.once ? 1 : f.maxExecutions;
  if (in.maxExecutions < 0) {
    return Fail(
        Error::New("--" + std::string(cli::kMaxExecutionsFlag.Name) + " cannot be negative"));
  }

  std::string level_text;
  if (f.verbose) {
    if (f.quiet) {
      return Fail(Error::New("--" + std::string(cli::kVerboseFlag.Name) + " and --" +
                             std::string(cli::kQuietFlag.Name) + " cannot be combined"));
    }
    level_text = "debug";
  } else if (f.quiet) {
    level_text = "error";
  } else {
    level_text = f.logLevel;
  }
  auto level = logutils::ParseLevel(level_text);
  if (!level) {
    return Fail(Error::New("--" + std::string(cli::kLogLevelFlag.Name) +
                           " must be debug, info, warn, or error"));
  }
  in.logLevel = *level;

  if (f.logFormat != "json" && f.logFormat != "text") {
    return Fail(Error::New("--" + std::string(cli::kLogFormatFlag.Name) + " must be text or json"));
  }
  in.logFormat = f.logFormat;

  auto id = cli::kServiceIdFlag.Require(f.serviceID);
  if (!id) return Fail(id.error());
  auto ns = cli::kNamespaceFlag.Require(f.namespace_);
  if (!ns) return Fail(ns.error());
  auto name = cli::kServiceNameFlag.Require(f.serviceName);
  if (!name) return Fail(name.error());
  auto invoker = cli::kInvokerFlag.Require(f.invokerLabel);
  if (!invoker) return Fail(invoker.error());

  auto cfg = ConfigFromFlags(f.urls, *id, *ns, *name, *invoker);
  if (!cfg) return Fail(cfg.error());
  in.cfg = std::move(*cfg);

  in.logStderr = f.logStderr;
  in.noDebugLogFile = f.noDebugLogFile;
  in.noAuth = f.noAuth;
  in.noKeychain = f.noKeychain;
  return in;
}

namespace {
runFlags g_run;
std::vector<std::string> g_run_args;
}  // namespace

Action NewRunCmd(CLI::App* root) {
  CLI::App* c = root->add_subcommand("run", "Run the service agent");
  c->set_help_flag("-h,--help", "Help for run");
  cli::RegisterURLFlags(c, &g_run.urls);
  cli::kServiceIdFlag.RegisterRequired(c, &g_run.serviceID);
  cli::kNamespaceFlag.RegisterRequired(c, &g_run.namespace_);
  cli::kServiceNameFlag.RegisterRequired(c, &g_run.serviceName);
  cli::kInvokerFlag.RegisterRequired(c, &g_run.invokerLabel);
  cli::kLogFormatFlag.Register(c, &g_run.logFormat);
  cli::kLogLevelFlag.Register(c, &g_run.logLevel);
  cli::kLogStderrFlag.Register(c, &g_run.logStderr);
  cli::kNoDebugLogFileFlag.Register(c, &g_run.noDebugLogFile);
  cli::kQuietFlag.Register(c, &g_run.quiet);
  cli::kVerboseFlag.Register(c, &g_run.verbose);
  cli::kExitWhenIdleFlag.Register(c, &g_run.exitWhenIdle);
  cli::kMaxExecutionsFlag.Register(c, &g_run.maxExecutions);
  cli::kNoAuthFlag.Register(c, &g_run.noAuth);
  cli::kNoKeychainFlag.Register(c, &g_run.noKeychain);
  cli::kOnceFlag.Register(c, &g_run.once);
  // The parser accepts positional arguments here; the command refuses them
  // itself so that the refusal ends with the run exit code.
  c->add_option("args", g_run_args)->group("");
  return [] { return runAgent(g_run_args, g_run); };
}

}  // namespace zelto::cmd
