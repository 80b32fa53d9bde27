#include "app/setup/init.h"

#include <functional>

#include "app/cli/flags.h"
#include "app/constants/urls.h"
#include "app/keychain/keychain.h"
#include "app/login/pkce.h"
#include "app/login/restore.h"
#include "app/logutils/logger.h"
#include "app/zelto/client.h"
#include "base/signals.h"
#include "base/strings.h"
#include "cmd/commands.h"
#include "sdk/client/zelto.h"
#include "sdk/httputils/http.h"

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
  in.platformEnv = TrimSpace(f.urls.PlatformEnv);
  auto z = constants::ResolveZeltoURL(f.urls.ZeltoURL, in.platformEnv);
  if (!z) return Fail(z.error());
  auto cp = constants::ResolveControlPlaneURL(f.urls.ControlPlaneURL, in.platformEnv);
  if (!cp) return Fail(cp.error());
  auto gw = constants::ResolveGatewayURL(f.urls.GatewayURL, in.platformEnv);
  if (!gw) return Fail(gw.error());
  in.zeltoURL = *z;
  in.controlPlaneURL = *cp;
  in.gatewayURL = *gw;
  in.invokerLabel = TrimSpace(f.invokerLabel);
  in.noBrowser = f.noBrowser;
  in.noKeychain = f.noKeychain;
  return in;
}

int runInit(const initFlags& f) {
  auto in = parseInitFlags(f);
  if (!in) {
    PrintError("failed to read input: " + in.error().Message());
    return kExitFailure;
  }

  // Signals only cancel the context. The prompts do not watch it, so an
  // answer being typed is still read and the cancellation takes effect at
  // the next platform request.
  SignalWatcher signals(Context::Background());
  const Context& ctx = signals.GetContext();

  // Console records share standard output with the prompts; no debug file.
  auto console = CommandLogger::Open(ConsoleSink(), "");
  if (!console) return kExitFailure;
  const log::Logger& logger = console->Logger();

  auto store = keychain::NewKeychainProvider(in->noKeychain, &logger);

  // Every step from here talks to the platform: without the HTTP library
  // there is nothing to do.
  if (Error e = httputils::CheckHTTPLibrary()) {
    logger.Error("init failed", {{"err", e}});
    return kExitFailure;
  }

  httputils::HttpClient httpClient = zelto_client::NewHTTPClient();
  auto session = login::NewUserSession(in->zeltoURL, &httpClient, &logger);

  if (Error err = login::restoreUserSession(ctx, session, *store, in->noBrowser, logger)) {
    logger.Error("failed to restore user session", {{"err", err}});
    return kExitFailure;
  }

  auto client =
      client::NewZeltoClient(in->zeltoURL, in->controlPlaneURL, session, &httpClient, &logger);
  if (!client) {
    logger.Error("failed to initialize the zelto client", {{"error", client.error()}});
    return kExitFailure;
  }

  if (Error err = setup::Init(ctx, **client, in->zeltoURL, in->controlPlaneURL, logger,
                              in->gatewayURL, in->platformEnv, in->invokerLabel)) {
    logger.Error("init failed", {{"err", err}});
    return kExitFailure;
  }

  signals.Stop();
  return kExitOK;
}

}  // namespace

Action newInitCmd(CLI::App* root) {
  CLI::App* c = root->add_subcommand("init", "One-time interactive project setup");
  c->set_help_flag("-h,--help", "Help for init");
  cli::RegisterURLFlags(c, &g_init.urls);
  cli::kInvokerFlag.RegisterWithDefault(c, &g_init.invokerLabel, constants::kDefaultInvokerLabel);
  cli::kNoBrowserFlag.Register(c, &g_init.noBrowser);
  cli::kNoKeychainFlag.Register(c, &g_init.noKeychain);
  return [] { return runInit(g_init); };
}

}  // namespace zelto::cmd
