#include "app/cli/version.h"

#include "app/cli/flags.h"
#include "cmd/commands.h"

namespace zelto::cmd {

namespace {

struct VersionOptions {
  std::string output;
};

int RunVersion(const VersionOptions& o) {
  if (o.output == "text") {
    std::string line = cli::String() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return kExitOK;
  }
  if (o.output == "json") {
    cli::VersionDTO dto{cli::ResolveVersion(), std::string(cli::TargetOS()),
                        std::string(cli::TargetArch())};
    std::string text = cli::EncodeVersionJSON(dto) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return kExitOK;
  }
  PrintError("--" + std::string(cli::kOutputFlag.name) + " must be text or json");
  return kExitFailure;
}

}  // namespace

Action SetupVersion(CLI::App* c) {
  auto o = std::make_shared<VersionOptions>();
  cli::kOutputFlag.RegisterWithDefault(c, &o->output, "text");
  return [o] { return RunVersion(*o); };
}

}  // namespace zelto::cmd
