// Process entry: builds the root command, parses, and maps the outcome to
// the exit code.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string_view>
#include <iostream>
#include <vector>

#include "app/cli/flags.h"
#include "app/cli/suggest.h"
#include "app/cli/version.h"
#include "app/osutils/stdio.h"
#include "base/redact.h"
#include "base/strings.h"
#include "cmd/commands.h"
#include "cmd/help.h"
#include "sdk/httputils/http.h"

namespace zelto::cmd {

void PrintError(const std::string& message) {
  // Messages quote flags, environment values and answers from outside; none
  // of ours spans lines, so every control character is shown escaped.
  std::string line = "error: " + EscapeControl(RedactHeld(message)) + "\n";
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

bool IsFlagWord(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  // A negative number is a value, not a flag.
  char c = s[1];
  return !((c >= '0' && c <= '9') || c == '.');
}

std::string UsageText(const CLI::App* app) {
  CLI::Formatter fmt;
  std::string text = fmt.make_usage(app, FullName(app));
  // At the root, the mistake is most often the command: list them.
  if (app->get_parent() == nullptr) text += fmt.make_subcommands(app, CLI::AppFormatMode::Normal);
  return text + fmt.make_groups(app, CLI::AppFormatMode::Normal);
}

// The words a user may type as a command.
std::vector<std::string> CommandWords() {
  std::vector<std::string> words;
  for (const Command& row : kCommands) {
    if (!row.hidden || std::string_view(row.name) == "help") words.emplace_back(row.name);
  }
  return words;
}

// The flags of app as typed: "--name" and "-n".
std::vector<std::string> FlagWords(const CLI::App* app) {
  std::vector<std::string> words;
  for (const CLI::Option* o : app->get_options()) {
    if (o->get_positional()) continue;
    for (const auto& l : o->get_lnames()) words.push_back("--" + l);
    for (const auto& s : o->get_snames()) words.push_back("-" + s);
  }
  return words;
}

// "Did you mean ...?" for the first word of leftover that is near a known
// one: a flag among where's flags, any other word (at the root) among the
// commands.
void PrintSuggestion(const CLI::App* where, const std::vector<std::string>& leftover) {
  for (const auto& word : leftover) {
    std::optional<std::string> nearest;
    if (IsFlagWord(word)) {
      nearest = cli::Nearest(word.substr(0, word.find('=')), FlagWords(where));
    } else if (where->get_parent() == nullptr) {
      nearest = cli::Nearest(word, CommandWords());
    }
    if (nearest) {
      std::string line = "Did you mean " + *nearest + "?\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      return;
    }
  }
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

  // "help COMMAND" is answered before parsing: the parser would take a
  // command's name after help for that command itself and run it.
  if (argc >= 2 && std::string_view(argv[1]) == "help") {
    bool plain = argc == 2 || (argc == 3 && argv[2][0] != '-');
    if (plain) ExitNow(RunHelp(HelpOptions{argc == 3 ? argv[2] : ""}, &app));
  }

  // A parser error: the parser's text, a suggestion when a word is near a
  // known one, the usage of the command where it happened, and its code.
  auto fail = [&app](const CLI::ParseError& e) {
    const CLI::App* where = CurrentCommand(app);
    bool flag_error = IsFlagError(e, app);
    PrintError(e.what());
    PrintSuggestion(where, where->remaining(true));
    std::string usage = UsageText(where);
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    if (!flag_error) ExitNow(kExitFailure);
    ExitNow(where->get_name() == "run" ? kExitRunFailure : kExitFlagError);
  };

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // "<unknown command> --help": the unknown command is the error, not a
    // request for the root's help.
    if (CurrentCommand(app) == &app && !app.remaining(true).empty()) {
      fail(CLI::ExtrasError(app.remaining(true)));
    }
    ExitNow(app.exit(e));
  } catch (const CLI::CallForAllHelp& e) {
    ExitNow(app.exit(e));
  } catch (const CLI::CallForVersion& e) {
    ExitNow(app.exit(e));
  } catch (const CLI::ParseError& e) {
    fail(e);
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
  zelto::httputils::SetUserAgent(zelto::cli::UserAgent());
  return zelto::cmd::Main(argc, argv);
}
