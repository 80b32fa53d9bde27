// help [command]: the help of the root or of one command, on standard output.
#include "cmd/help.h"

#include <cstdio>

#include "app/cli/suggest.h"
#include "cmd/commands.h"

namespace zelto::cmd {

// With no command, the root's help is printed; otherwise the subcommands are searched by exact
// name, and the last match wins.
int RunHelp(const HelpOptions& o, CLI::App* root) {
  std::string text;
  if (o.command.empty()) {
    text = root->help();
  } else {
    CLI::App* sub = nullptr;
    // An empty filter returns every subcommand, including the ones grouped out of the help
    // listing, so hidden commands can still be described.
    for (CLI::App* c : root->get_subcommands({})) {
      if (c->get_name() == o.command) sub = c;
    }
    if (sub == nullptr) {
      PrintError("unknown command \"" + o.command + "\" for \"" + root->get_name() + "\"");
      std::vector<std::string> known;
      // The suggestion is drawn only from the table's visible commands.
      for (const Command& row : kCommands) {
        if (!row.hidden) known.emplace_back(row.name);
      }
      std::string hint;
      if (auto nearest = cli::Nearest(o.command, known)) hint = "Did you mean " + *nearest + "?\n";
      CLI::Formatter fmt;
      hint += fmt.make_usage(root, root->get_name()) +
              fmt.make_subcommands(root, CLI::AppFormatMode::Normal);
      std::fwrite(hint.data(), 1, hint.size(), stderr);
      return kExitFailure;
    }
    // Passing the root's name makes the usage line read as "root command".
    text = sub->help(root->get_name());
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return kExitOk;
}

Action SetupHelp(CLI::App* c) {
  auto o = std::make_shared<HelpOptions>();
  c->add_option("command", o->command, "The command to describe");
  CLI::App* root = c->get_parent();
  return [o, root] { return RunHelp(*o, root); };
}

}  // namespace zelto::cmd
