#include "cmd/run.h"

#include <vector>

#include "app/cli/flags.h"
#include "app/config/config.h"
#include "app/logutils/logger.h"
#include "base/strings.h"
#include "cmd/commands.h"

namespace zelto::cmd {

Result<runAgentInput> parseRunFlags(const std::vector<std::string>& args, const runFlags& f) {
  if (!args.empty()) return Fail(Error::New("unexpected arguments: " + join_strings(args, " ")));

  runAgentInput in;
  in.exitWhenIdle = f.exitWhenIdle || f.once;
  in.maxExecutions = f.once ? 1 : f.maxExecutions;
  if (in.maxExecutions < 0) {
    return Fail(
        Error::New("--" + std::string(cli::MaxExecutionsFlag.Name) + " cannot be negative"));
  }

  std::string levelText;
  if (f.verbose) {
    if (f.quiet) {
      return Fail(Error::New("--" + std::string(cli::VerboseFlag.Name) + " and --" +
                             std::string(cli::QuietFlag.Name) + " cannot be combined"));
    }
    levelText = "debug";
  } else if (f.quiet) {
    levelText = "error";
  } else {
    levelText = f.logLevel;
  }
  auto level = logutils::ParseLevel(levelText);
  if (!level) {
    return Fail(Error::New("--" + std::string(cli::LogLevelFlag.Name) +
                           " must be debug, info, warn, or error"));
  }
  in.logLevel = *level;

  if (f.logFormat != "json" && f.logFormat != "text") {
    return Fail(Error::New("--" + std::string(cli::LogFormatFlag.Name) + " must be text or json"));
  }
  in.logFormat = f.logFormat;

  auto id = cli::ServiceIDFlag.Require(f.serviceID);
  if (!id) return Fail(id.error());
  auto ns = cli::NamespaceFlag.Require(f.namespace_);
  if (!ns) return Fail(ns.error());
  auto name = cli::ServiceNameFlag.Require(f.serviceName);
  if (!name) return Fail(name.error());
  auto invoker = cli::InvokerFlag.Require(f.invokerLabel);
  if (!invoker) return Fail(invoker.error());

  auto cfg = configFromFlags(f.urls, *id, *ns, *name, *invoker);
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

Action newRunCmd(CLI::App* root) {
  CLI::App* c = root->add_subcommand("run", "Run the service agent");
  c->set_help_flag("-h,--help", "Help for run");
  cli::RegisterURLFlags(c, &g_run.urls);
  cli::ServiceIDFlag.RegisterRequired(c, &g_run.serviceID);
  cli::NamespaceFlag.RegisterRequired(c, &g_run.namespace_);
  cli::ServiceNameFlag.RegisterRequired(c, &g_run.serviceName);
  cli::InvokerFlag.RegisterRequired(c, &g_run.invokerLabel);
  cli::LogFormatFlag.Register(c, &g_run.logFormat);
  cli::LogLevelFlag.Register(c, &g_run.logLevel);
  cli::LogStderrFlag.Register(c, &g_run.logStderr);
  cli::NoDebugLogFileFlag.Register(c, &g_run.noDebugLogFile);
  cli::QuietFlag.Register(c, &g_run.quiet);
  cli::VerboseFlag.Register(c, &g_run.verbose);
  cli::ExitWhenIdleFlag.Register(c, &g_run.exitWhenIdle);
  cli::MaxExecutionsFlag.Register(c, &g_run.maxExecutions);
  cli::NoAuthFlag.Register(c, &g_run.noAuth);
  cli::NoKeychainFlag.Register(c, &g_run.noKeychain);
  cli::OnceFlag.Register(c, &g_run.once);
  // The parser accepts positional arguments here; the command refuses them
  // itself so that the refusal ends with the run exit code.
  c->add_option("args", g_run_args)->group("");
  return [] { return runAgent(g_run_args, g_run); };
}

}  // namespace zelto::cmd
