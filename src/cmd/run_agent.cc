#include "cmd/commands.h"
#include "cmd/run.h"

namespace zelto::cmd {

int runAgent(const std::vector<std::string>& args, const runFlags& f) {
  auto in = parseRunFlags(args, f);
  if (!in) {
    printError("failed to read input: " + in.error().message());
    return kExitRunFailure;
  }
  return notAvailable("run");
}

}  // namespace zelto::cmd
