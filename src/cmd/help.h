// help [command].
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace zelto::cmd {

struct HelpOptions {
  std::string command;  // empty: the root
};

// Prints the help of the root or of the named command on standard output
// (exit 0), or an unknown command's error with the nearest command and the
// root's usage on standard error (exit 1).
int RunHelp(const HelpOptions& o, CLI::App* root);

}  // namespace zelto::cmd
