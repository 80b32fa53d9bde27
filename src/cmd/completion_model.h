// What the completion scripts know of the commands: read from the
// registered parser so the scripts never drift from it.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace zelto::cmd {

struct FlagInfo {
  enum class Kind {
    kSwitch,  // takes no value
    kValue,   // free text: nothing to offer
    kChoice,  // one of choices
    kFile,    // a path
  };
  std::string name;                 // long name, without "--"
  std::vector<std::string> shorts;  // one-letter aliases, without "-"
  std::string description;
  Kind kind = Kind::kSwitch;
  std::vector<std::string> choices;
};

struct CommandInfo {
  std::string name;
  std::string summary;
  std::vector<FlagInfo> flags;
};

// The commands the scripts offer, in table order, and the root's flags.
std::vector<CommandInfo> CompletableCommands(const CLI::App* root);
std::vector<FlagInfo> FlagsOf(const CLI::App* app);

std::string BashScript(const CLI::App* root);
std::string ZshScript(const CLI::App* root);
std::string FishScript(const CLI::App* root);

}  // namespace zelto::cmd
