#include "app/cli/version.h"

#include "app/cli/flags.h"
#include "cmd/commands.h"

namespace zelto::cmd {

namespace {
struct VersionFlags {
  std::string output;
} g_version;
}  // namespace

Action NewVersionCmd(CLI::App* root) {
  CLI::App* c = root->add_subcommand("version", "Print the version");
  c->set_help_flag("-h,--help", "Help for version");
  cli::kOutputFlag.RegisterWithDefault(c, &g_version.output, "text");
  return [] {
    const std::string& out = g_version.output;
    if (out == "text") {
      std::string line = cli::String() + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      return kExitOK;
    }
    if (out == "json") {
      cli::VersionDTO dto{cli::resolveVersion(), std::string(cli::TargetOS()),
                          std::string(cli::TargetArch())};
      std::string text = cli::EncodeVersionJSON(dto) + "\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
      return kExitOK;
    }
    PrintError("--" + std::string(cli::kOutputFlag.Name) + " must be text or json");
    return kExitFailure;
  };
}

}  // namespace zelto::cmd
