// Process entry: builds the root command, parses, and maps the outcome to
// the exit code.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <vector>

#include "app/cli/flags.h"
#include "app/cli/version.h"
#include "app/osutils/stdio.h"
#include "base/strings.h"
#include "cmd/commands.h"

namespace zelto::cmd {

void PrintError(const std::string& message) {
  // Messages quote flags, environment values and answers from outside; none
  // of ours spans lines, so every control character is shown escaped.
  std::string line = "error: " + EscapeControl(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::unique_ptr<CommandLogger> CommandLogger::Open(log::Sink sink, const std::string& name) {
  auto bundle = logutils::New(std::move(sink), name, log::Level::kInfo, "text", name.empty());
  if (!bundle) {
    PrintError("failed to initialize logger: " + bundle.error().Message());
    return nullptr;
  }
  return std::unique_ptr<CommandLogger>(new CommandLogger(std::move(*bundle)));
}

void CommandLogger::Close() {
  if (bundle_.close) std::exchange(bundle_.close, nullptr)();
}

namespace {

// The deepest command the parser had reached.
const CLI::App* CurrentCommand(const CLI::App& app) {
  const CLI::App* cur = &app;
  for (;;) {
    auto subs = cur->get_subcommands();
    if (subs.empty()) return cur;
    cur = subs.back();
  }
}

std::string FullName(const CLI::App* app) {
  std::string name = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    name = p->get_name() + " " + name;
  }
  return name;
}

std::string UsageText(const CLI::App* app) {
  CLI::Formatter fmt;
  return fmt.make_usage(app, FullName(app)) + fmt.make_groups(app, CLI::AppFormatMode::Normal);
}

bool IsFlagWord(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  // A negative number is a value, not a flag.
  char c = s[1];
  return !((c >= '0' && c <= '9') || c == '.');
}

bool IsFlagError(const CLI::ParseError& e, const CLI::App& app) {
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) ||
      dynamic_cast<const CLI::ConversionError*>(&e)) {
    return true;
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    for (const auto& r : CurrentCommand(app)->remaining(true)) {
      if (IsFlagWord(r)) return true;
    }
  }
  return false;
}

// Ends the process with code after flushing what was printed; background
// threads (signal watcher, adapter reader) need no unwinding.
[[noreturn]] void ExitNow(int code) {
  code = FinishStandardOutput(code);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace

int Main(int argc, char** argv) {
  CLI::App app{kRootSummary, "zelto-service-agent"};
  app.set_version_flag("--version", cli::String(), "Print the version");
  app.set_help_flag("-h,--help", "Help for zelto-service-agent");
  app.fallthrough(false);

  std::vector<std::pair<const CLI::App*, Action>> actions;
  for (const Command& row : kCommands) {
    CLI::App* c = app.add_subcommand(row.name, row.summary);
    c->set_help_flag("-h,--help", std::string("Help for ") + row.name);
    if (row.hidden) c->group("");  // a subcommand in the "" group is left out of help
    actions.emplace_back(c, row.setup(c));
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    ExitNow(app.exit(e));
  } catch (const CLI::CallForAllHelp& e) {
    ExitNow(app.exit(e));
  } catch (const CLI::CallForVersion& e) {
    ExitNow(app.exit(e));
  } catch (const CLI::ParseError& e) {
    const CLI::App* where = CurrentCommand(app);
    if (IsFlagError(e, app)) {
      PrintError(e.what());
      std::string usage = UsageText(where);
      std::fwrite(usage.data(), 1, usage.size(), stderr);
      ExitNow(where->get_name() == "run" ? kExitRunFailure : kExitFlagError);
    }
    PrintError(e.what());
    std::string usage = UsageText(where);
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    ExitNow(kExitFailure);
  }

  for (auto& [command, action] : actions) {
    if (command->parsed()) ExitNow(action());
  }
  // No command: the root's help on standard output.
  std::string help = app.help();
  std::fwrite(help.data(), 1, help.size(), stdout);
  ExitNow(kExitOK);
}

}  // namespace zelto::cmd

int main(int argc, char** argv) {
  // First of all: a closed standard descriptor would be handed to the next
  // descriptor the program opens (the signal watcher's, a lock file's).
  if (zelto::Error e = zelto::osutils::OpenClosedStandardDescriptors()) {
    std::string line = "error: " + e.Message() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return zelto::cmd::kExitFailure;
  }
  // A reader that went away (the terminal's pipe, the adapter) makes a write
  // fail with an error the writer reports, instead of killing the process.
  zelto::osutils::IgnoreBrokenPipes();
  return zelto::cmd::Main(argc, argv);
}
