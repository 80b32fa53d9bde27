#include "app/cli/flags.h"
#include "app/cli/urls.h"
#include "base/strings.h"
#include "cmd/commands.h"

namespace zelto::cmd {

namespace {

struct initFlags {
  cli::URLValues urls;
  std::string invokerLabel;
  bool noBrowser = false;
  bool noKeychain = false;
} g_init;

struct runInitInput {
  std::string zeltoURL;
  std::string controlPlaneURL;
  std::string gatewayURL;
  std::string platformEnv;
  std::string invokerLabel;
  bool noBrowser = false;
  bool noKeychain = false;
};

Result<runInitInput> parseInitFlags(const initFlags& f) {
  runInitInput in;
  in.platformEnv = trim_space(f.urls.PlatformEnv);
  auto z = cli::ResolveZeltoURL(f.urls.ZeltoURL, in.platformEnv);
  if (!z) return Fail(z.error());
  auto cp = cli::ResolveControlPlaneURL(f.urls.ControlPlaneURL, in.platformEnv);
  if (!cp) return Fail(cp.error());
  auto gw = cli::ResolveGatewayURL(f.urls.GatewayURL, in.platformEnv);
  if (!gw) return Fail(gw.error());
  in.zeltoURL = *z;
  in.controlPlaneURL = *cp;
  in.gatewayURL = *gw;
  in.invokerLabel = trim_space(f.invokerLabel);
  in.noBrowser = f.noBrowser;
  in.noKeychain = f.noKeychain;
  return in;
}

int runInit(const initFlags& f) {
  auto in = parseInitFlags(f);
  if (!in) {
    printError("failed to read input: " + in.error().message());
    return kExitFailure;
  }
  return notAvailable("init");
}

}  // namespace

Action newInitCmd(CLI::App* root) {
  CLI::App* c = root->add_subcommand("init", "One-time interactive project setup");
  c->set_help_flag("-h,--help", "Help for init");
  cli::RegisterURLFlags(c, &g_init.urls);
  cli::InvokerFlag.RegisterWithDefault(c, &g_init.invokerLabel, cli::kDefaultInvokerLabel);
  cli::NoBrowserFlag.Register(c, &g_init.noBrowser);
  cli::NoKeychainFlag.Register(c, &g_init.noKeychain);
  return [] { return runInit(g_init); };
}

}  // namespace zelto::cmd
