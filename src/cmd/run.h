// The run command: the agent process spawned by the language adapter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/flags.h"
#include "app/config/config.h"
#include "base/error.h"
#include "base/log.h"

namespace zelto::cmd {

struct runFlags {
  cli::URLValues urls;
  std::string serviceID;
  std::string namespace_;
  std::string serviceName;
  std::string invokerLabel;
  std::string logFormat;
  std::string logLevel;
  bool logStderr = false;
  bool noDebugLogFile = false;
  bool quiet = false;
  bool verbose = false;
  bool exitWhenIdle = false;
  int64_t maxExecutions = 0;
  bool noAuth = false;
  bool noKeychain = false;
  bool once = false;
};

struct runAgentInput {
  std::optional<config::ServiceConfigRO> cfg;
  std::string logFormat;
  log::Level logLevel = log::Level::kInfo;
  bool logStderr = false;
  bool noDebugLogFile = false;
  bool exitWhenIdle = false;
  int64_t maxExecutions = 0;
  bool noAuth = false;
  bool noKeychain = false;
};

[[nodiscard]] Result<runAgentInput> parseRunFlags(const std::vector<std::string>& args,
                                                  const runFlags& f);

// The command's action; returns the exit code.
int runAgent(const std::vector<std::string>& args, const runFlags& f);

}  // namespace zelto::cmd
