// Process entry: builds the root command, parses, and maps the outcome to
// the exit code.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string_view>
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

// A command of the table on the root, with its options once set up.
struct Registered {
  const Command* row;
  CLI::App* app;
  Action action;  // null until SetUp
  void SetUp() {
    if (!action) action = row->setup(app);
  }
};

// The command the arguments name: the first word that is not a flag (the
// root's own flags take no value), or empty.
std::string_view NamedCommand(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] != '-') return argv[i];
  }
  return {};
}

// For "help ...": the command to describe, the first word after help that
// is not a flag; empty (the root) when nothing follows help; nullopt when
// only flags follow it.
std::optional<std::string> DescribedCommand(int argc, char** argv) {
  if (argc == 2) return std::string();
  for (int i = 2; i < argc; i++) {
    if (argv[i][0] != '-') return std::string(argv[i]);
  }
  return std::nullopt;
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

  // Every command is known by its name and summary (the help listing, "Did
  // you mean"), but only the one the arguments name registers its options:
  // registering them all made every start-up pay for every command.
  std::vector<Registered> commands;
  for (const Command& row : kCommands) {
    CLI::App* c = app.add_subcommand(row.name, row.summary);
    c->set_help_flag("-h,--help", std::string("Help for ") + row.name);
    if (row.hidden) c->group("");  // a subcommand in the "" group is left out of help
    commands.push_back(Registered{&row, c, nullptr});
  }
  const std::string_view named = NamedCommand(argc, argv);
  for (Registered& r : commands) {
    // The completion scripts describe every command's flags.
    if (named == r.row->name || named == "completion") r.SetUp();
  }

  // "help ..." is answered before parsing, whatever follows it: the parser
  // would take a command's name after help for that command itself, and run
  // it with the words after it. Only flags after help (help --help) are left
  // to the parser: without a command's name it cannot run one.
  if (argc >= 2 && std::string_view(argv[1]) == "help") {
    std::optional<std::string> described = DescribedCommand(argc, argv);
    if (described) {
      for (Registered& r : commands) {
        if (*described == r.row->name) r.SetUp();
      }
      ExitNow(RunHelp(HelpOptions{*described}, &app));
    }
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
  } catch (const CLI::CallForVersion&) {
    // Written as `version` writes it, so that a failed write is reported
    // with its cause (the parser's own printing flushes, and that failure's
    // cause is gone by the time the process ends).
    std::string line = cli::String() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    ExitNow(kExitOk);
  } catch (const CLI::ParseError& e) {
    fail(e);
  }

  for (Registered& r : commands) {
    if (r.app->parsed()) ExitNow(r.action());
  }
  // No command: the root's help on standard output.
  std::string help = app.help();
  std::fwrite(help.data(), 1, help.size(), stdout);
  ExitNow(kExitOk);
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
