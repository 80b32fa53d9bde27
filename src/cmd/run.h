// The run command: the agent process spawned by the language adapter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/flags.h"
#include "app/config/config.h"
#include "app/status/server.h"
#include "base/error.h"
#include "base/log.h"

namespace zelto::cmd {

// The run command's options, bound by the command line parser.
struct RunOptions {
  cli::UrlValues urls;
  std::string service_id;
  std::string namespace_name;
  std::string service_name;
  std::string invoker_label;
  std::string log_format;
  std::string log_level;
  bool log_stderr = false;
  bool no_debug_log_file = false;
  bool quiet = false;
  bool verbose = false;
  bool exit_when_idle = false;
  int64_t max_executions = 0;
  bool no_auth = false;
  bool no_keychain = false;
  bool once = false;
  std::string status_addr;     // or ZELTO_STATUS_ADDR
  bool status_bodies = false;  // or ZELTO_STATUS_BODIES
  // Positional arguments, refused by the command itself so that the refusal
  // ends with the run exit code.
  std::vector<std::string> args;
  cli::FlagSet flags;

  // --once is --exit-when-idle with --max-executions 1.
  bool ExitWhenIdle() const { return exit_when_idle || once; }
  int64_t MaxExecutions() const { return once ? 1 : max_executions; }
};

// What the options resolve to beyond their own values.
struct RunResolved {
  config::ServiceConfig cfg;
  log::Level log_level;
  std::optional<status::StatusAddress> status_addr;
};

// The status flags' variables, for the flags not given: the adapter starts
// run, so its environment is where a user sets them.
void ApplyStatusEnvironment(RunOptions& o);

// Checks the options in the order the user sees their errors and resolves
// the configuration and the console level.
[[nodiscard]] Result<RunResolved> ResolveRunOptions(const RunOptions& o);

// The command's action; returns the exit code.
int RunAgent(const RunOptions& o);

}  // namespace zelto::cmd
