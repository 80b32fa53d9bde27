// The commands of zelto-service-agent, as one table (kCommands below): the
// root registers each row, the completion scripts and the packaging's man
// pages read the rows back. A command is its row and its file here, and its
// man page text, guide section and completion case (CONTRIBUTING.md).
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "app/cli/flags.h"
#include "app/config/config.h"
#include "app/logutils/logger.h"
#include "base/error.h"

namespace zelto::cmd {

using Action = std::function<int()>;

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitFlagError = 2;
inline constexpr int kExitRunFailure = 3;

// Each Setup function registers its command's options on the command, bound
// to an options struct the returned action owns, and returns the action.
Action SetupEnroll(CLI::App* command);
Action SetupExport(CLI::App* command);
Action SetupInit(CLI::App* command);
Action SetupLogout(CLI::App* command);
Action SetupRun(CLI::App* command);
Action SetupStatus(CLI::App* command);
Action SetupVersion(CLI::App* command);
Action SetupCompletion(CLI::App* command);
Action SetupDoctor(CLI::App* command);
Action SetupHelp(CLI::App* command);

// One row per command.
struct Command {
  const char* name;
  // One line: the help listing, the man page's NAME line, zsh and fish
  // completion descriptions.
  const char* summary;
  bool hidden;  // left out of the help listing, the completions and the man pages
  Action (*setup)(CLI::App* command);
};

inline constexpr Command kCommands[] = {
    {"doctor", "Check this machine's setup for a service, changing nothing", false, SetupDoctor},
    {"enroll", "Enroll the service and this machine with Zelto", false, SetupEnroll},
    {"export", "Print the enrollment details for a service, including credentials", false,
     SetupExport},
    {"init", "One-time interactive project setup", false, SetupInit},
    {"logout", "Forget the cached session token; API tokens and runner ID stay", false,
     SetupLogout},
    {"run", "Run the service agent", false, SetupRun},
    {"status", "Show the agents running on this machine and how each is doing", false, SetupStatus},
    {"version", "Print the version", false, SetupVersion},
    {"completion", "Print a shell completion script", true, SetupCompletion},
    {"help", "Help about any command", true, SetupHelp},
};

// The root command's summary.
inline constexpr const char* kRootSummary = "Runs Zelto services on this machine";

// The configuration of the service the flags name: format version "1", the
// given identity, the platform flags as they stand, defaults for the rest.
[[nodiscard]] Result<config::ServiceConfig> ConfigFromFlags(const cli::UrlValues& urls,
                                                            const std::string& service_id,
                                                            const std::string& ns,
                                                            const std::string& name,
                                                            const std::string& invoker);

// Prints "error: <message>" on standard error.
void PrintError(const std::string& message);

// The console of a command whose records go to standard output: standard
// output while it can be written; once a write finds its reader gone, that
// record and every later one go to standard error, so that the command's
// outcome is still seen.
log::Sink ConsoleSink();

// Flushes standard output before the process ends. When anything written to
// it was lost and the command had succeeded, prints "error: write
// /dev/stdout: <cause>" on standard error and returns 1; otherwise returns
// code (a command that failed has reported its failure).
int FinishStandardOutput(int code);

// The text logger of an interactive command at info level: records on sink,
// and the debug log file named name unless name is empty. The debug file is
// closed by Close() or when the logger goes away, whichever comes first.
class CommandLogger {
 public:
  // Null after printing "error: failed to initialize logger: <cause>".
  static std::unique_ptr<CommandLogger> Open(log::Sink sink, const std::string& name);
  ~CommandLogger() { Close(); }
  CommandLogger(const CommandLogger&) = delete;
  CommandLogger& operator=(const CommandLogger&) = delete;

  const log::Logger& Logger() const { return bundle_.logger; }
  void Close();

 private:
  explicit CommandLogger(logutils::LoggerBundle bundle) : bundle_(std::move(bundle)) {}
  logutils::LoggerBundle bundle_;
};

}  // namespace zelto::cmd
