/*
 * Prints the version once the flag checks pass. Text output is the single line from cli::String();
 * any other --output value gives JSON holding the resolved version and the target OS and
 * architecture.
 */
#include "app/cli/version.h"

#include "app/cli/flags.h"
#include "cmd/commands.h"

namespace zelto::cmd {

namespace {

struct VersionOptions {
  std::string output;
  cli::FlagSet flags;
};

int RunVersion(const VersionOptions& o) {
  if (Error e = o.flags.Check()) {
    PrintError(e.Message());
    return kExitFailure;
  }
  // Every output value other than "text" takes the JSON path below.
  if (o.output == "text") {
    std::string line = cli::String() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return kExitOk;
  }
  cli::VersionDto dto{cli::ResolveVersion(), std::string(cli::TargetOs()),
                      std::string(cli::TargetArch())};
  std::string text = cli::EncodeVersionJson(dto) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return kExitOk;
}

}  // namespace

Action SetupVersion(CLI::App* c) {
  auto o = std::make_shared<VersionOptions>();
  o->flags = cli::FlagSet(c);
  o->flags.AddWithDefault(cli::kOutputFlag, &o->output, "text");
  return [o] { return RunVersion(*o); };
}

}  // namespace zelto::cmd
