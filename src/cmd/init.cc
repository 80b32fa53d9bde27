#include "app/init/init.h"

#include <functional>

#include "app/cli/flags.h"
#include "app/keychain/keychain.h"
#include "app/login/pkce.h"
#include "app/login/restore.h"
#include "app/logutils/logger.h"
#include "app/platform/urls.h"
#include "base/signals.h"
#include "base/strings.h"
#include "cmd/commands.h"
#include "cmd/interactive_client.h"
#include "sdk/client/zelto.h"
#include "sdk/httputils/http.h"

namespace zelto::cmd {

namespace {

struct InitOptions {
  cli::UrlValues urls;
  std::string invoker_label;
  bool no_browser = false;
  bool no_keychain = false;
  cli::FlagSet flags;
};

// The platform URLs the flags resolve to.
struct InitUrls {
  std::string zelto_url;
  std::string control_plane_url;
  std::string gateway_url;
  std::string platform_env;
};

Result<InitUrls> ResolveInitUrls(const cli::UrlValues& urls) {
  InitUrls out;
  out.platform_env = TrimSpace(urls.platform_env);
  auto z = platform::ResolveZeltoUrl(urls.zelto_url, out.platform_env);
  if (!z) return Fail(z.error());
  auto cp = platform::ResolveControlPlaneUrl(urls.control_plane_url, out.platform_env);
  if (!cp) return Fail(cp.error());
  auto gw = platform::ResolveGatewayUrl(urls.gateway_url, out.platform_env);
  if (!gw) return Fail(gw.error());
  out.zelto_url = *z;
  out.control_plane_url = *cp;
  out.gateway_url = *gw;
  return out;
}

int RunInit(const InitOptions& o) {
  if (Error e = o.flags.Check()) {
    PrintError("failed to read input: " + e.Message());
    return kExitFailure;
  }
  auto in = ResolveInitUrls(o.urls);
  if (!in) {
    PrintError("failed to read input: " + in.error().Message());
    return kExitFailure;
  }

  // Signals only cancel the context: the request, the login or the question
  // in flight fails, and says "interrupted".
  SignalWatcher signals(Context::Background(), kErrInterrupted);
  const Context& ctx = signals.GetContext();

  // Console records share standard output with the prompts; no debug file.
  auto console = CommandLogger::Open(ConsoleSink(), "");
  if (!console) return kExitFailure;
  const log::Logger& logger = console->Logger();

  // The one value no prompt or platform answer can change, refused before
  // anything is asked, logged in or created.
  if (Error e = init::CheckInvokerLabel(o.invoker_label)) {
    logger.Error("init failed", {{"err", e}});
    return kExitFailure;
  }

  auto store = keychain::NewKeychainProvider(o.no_keychain, &logger);

  // Every step from here talks to the platform: without the HTTP library
  // there is nothing to do.
  if (Error e = httputils::CheckHttpLibrary()) {
    logger.Error("init failed", {{"err", e}});
    return kExitFailure;
  }

  httputils::HttpClient http_client = NewInteractiveHttpClient();
  auto session = login::NewUserSession(in->zelto_url, &http_client, &logger);

  if (Error err = login::RestoreUserSession(ctx, session, *store, o.no_browser, logger)) {
    logger.Error("failed to restore user session", {{"err", err}});
    return kExitFailure;
  }

  auto client =
      client::NewZeltoClient(in->zelto_url, in->control_plane_url, session, &http_client, &logger);
  if (!client) {
    logger.Error("failed to initialize the zelto client", {{"error", client.error()}});
    return kExitFailure;
  }

  if (Error err = init::Init(ctx, **client, in->zelto_url, in->control_plane_url, logger,
                             in->gateway_url, in->platform_env, TrimSpace(o.invoker_label))) {
    logger.Error("init failed", {{"err", err}});
    return kExitFailure;
  }

  signals.Stop();
  return kExitOk;
}

}  // namespace

Action SetupInit(CLI::App* c) {
  auto o = std::make_shared<InitOptions>();
  cli::FlagSet& f = o->flags = cli::FlagSet(c);
  f.AddUrlFlags(&o->urls);
  f.AddWithDefault(cli::kInvokerFlag, &o->invoker_label, platform::kDefaultInvokerLabel);
  f.Add(cli::kNoBrowserFlag, &o->no_browser);
  f.Add(cli::kNoKeychainFlag, &o->no_keychain);
  return [o] { return RunInit(*o); };
}

}  // namespace zelto::cmd
