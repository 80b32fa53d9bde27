#include "app/enroll/enroll.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "app/cli/flags.h"
#include "app/config/config.h"
#include "app/keychain/keychain.h"
#include "app/login/pkce.h"
#include "app/login/restore.h"
#include "app/logutils/logger.h"
#include "app/osutils/flock.h"
#include "app/osutils/os.h"
#include "app/prompt/prompt.h"
#include "base/signals.h"
#include "base/strings.h"
#include "cmd/commands.h"
#include "cmd/interactive_client.h"
#include "sdk/client/zelto.h"
#include "sdk/httputils/http.h"

namespace zelto::cmd {

namespace {

// How often a held enrollment lock is tried again.
constexpr std::chrono::milliseconds kEnrollLockRetry{500};

struct EnrollOptions {
  cli::UrlValues urls;
  std::string namespace_name;
  std::string service_name;
  std::string invoker_label;
  bool no_auth = false;  // accepted; enrollment does not read it
  bool no_browser = false;
  bool no_keychain = false;
  bool replace_token = false;
  bool yes = false;
  cli::FlagSet flags;
};

constexpr cli::BoolFlag kReplaceTokenFlag{
    "replace-token", "", false,
    "When the platform has this service's API token but this machine has not cached it, delete "
    "it and create a new one (asks first on a terminal)"};
constexpr cli::BoolFlag kYesFlag{"yes", "y", false, "Replace the API token without asking"};

Result<config::ServiceConfig> EnrollConfig(const EnrollOptions& o) {
  if (Error e = o.flags.Check()) return Fail(e);
  return ConfigFromFlags(o.urls, "", o.namespace_name, o.service_name, o.invoker_label);
}

// ~/.zelto/zelto-service-agent/enroll: the lock primitive adds ".lock". The
// directory is created 0700 with its parents.
Result<std::string> EnrollLockPath() {
  auto home = osutils::HomeDir();
  if (!home) return Fail(Wrap("resolve home directory", home.error()));
  std::string dir = osutils::AgentDir(*home);
  if (Error e = osutils::MkdirAll(dir, 0700)) {
    return Fail(Wrap("create zelto dir " + Quote(dir), e));
  }
  return dir + "/enroll";
}

// The work done under the lock: the user session, restored when it can be,
// the client bundle over the 29 s client, and the enrollment. A browser
// login, when one is needed, runs inside the enrollment's first request,
// still under the lock.
Error EnrollLocked(const Context& ctx, const config::ServiceConfig& cfg, const EnrollOptions& o,
                   const keychain::KeychainProvider& store, const log::Logger& logger) {
  httputils::HttpClient http_client = NewInteractiveHttpClient();
  // A login is cached the moment it succeeds: an enrollment that fails
  // afterwards leaves it for the next try, which then needs no browser.
  auto session = login::NewUserSession(
      cfg.zelto_url, &http_client, &logger, [&store, &logger](const std::string& token) {
        if (Error e = store.SetSessionToken(token)) {
          logger.Warn("failed to cache the session token", {{"error", e}});
        }
      });
  if (Error e = login::RestoreUserSession(ctx, session, store, o.no_browser, logger)) return e;
  auto client =
      client::NewZeltoClient(cfg.zelto_url, cfg.control_plane_url, session, &http_client, &logger);
  if (!client) return Wrap("initialize the zelto client", client.error());
  enroll::Environment env;
  env.replace_token = o.replace_token;
  // On a terminal the user confirms the deletion, unless --yes already did;
  // elsewhere (a script) the flag itself is the consent.
  if (o.replace_token && !o.yes && ::isatty(STDIN_FILENO) == 1) {
    env.confirm_replace = [&ctx](const std::string& token_name) {
      return prompt::Confirm(ctx,
                             "Delete the API token " + token_name +
                                 " on the platform and create a new one? Anything still using "
                                 "it loses access.",
                             false);
    };
  }
  auto enrolled = enroll::Enroll(ctx, **client, &cfg, store, logger, env);
  return enrolled ? Error() : enrolled.error();
}

int RunEnroll(const EnrollOptions& o) {
  auto parsed = EnrollConfig(o);
  if (!parsed) {
    PrintError("failed to read input: " + parsed.error().Message());
    return kExitFailure;
  }
  const config::ServiceConfig& cfg = *parsed;

  // Before any other thread starts, so every thread inherits the blocked
  // signals. A signal only cancels the context; the call or the question in
  // flight fails, and says "interrupted".
  SignalWatcher signals(Context::Background(), kErrInterrupted);
  const Context& ctx = signals.GetContext();

  auto console = CommandLogger::Open(ConsoleSink(), cfg.ServiceFullName());
  if (!console) return kExitFailure;
  log::Logger logger = console->Logger().With({{"component", "enroll"}});

  auto store = keychain::NewKeychainProvider(o.no_keychain, &logger);

  // Enrollment is platform requests: without the HTTP library it ends here,
  // before taking the machine-wide lock.
  if (Error e = httputils::CheckHttpLibrary()) {
    logger.Error("enrollment failed", {{"err", e}});
    return kExitFailure;
  }

  auto lock_path = EnrollLockPath();
  if (!lock_path) {
    logger.Error("enrollment failed", {{"err", lock_path.error()}});
    return kExitFailure;
  }

  // One enrollment at a time on this machine: a held lock is tried again
  // until it is free or the user gives up.
  bool wait_logged = false;
  for (;;) {
    Error err =
        osutils::TryWithLock(*lock_path, [&] { return EnrollLocked(ctx, cfg, o, *store, logger); });
    if (!err) break;
    if (!Is(err, osutils::kErrLockHeld)) {
      logger.Error("enrollment failed", {{"err", err}});
      return kExitFailure;
    }
    if (!wait_logged) {
      logger.Warn(
          "another enrollment is in progress on this machine (it may be waiting on a browser "
          "login) \u2014 waiting for it to finish");
      wait_logged = true;
    }
    if (ctx.Wait(kEnrollLockRetry)) {
      logger.Error("enrollment cancelled while waiting for the enrollment lock");
      return kExitFailure;
    }
  }

  console->Close();
  signals.Stop();
  return kExitOk;
}

}  // namespace

Action SetupEnroll(CLI::App* c) {
  auto o = std::make_shared<EnrollOptions>();
  cli::FlagSet& f = o->flags = cli::FlagSet(c);
  f.AddUrlFlags(&o->urls);
  f.Add(cli::kNamespaceFlag, &o->namespace_name, cli::Need::kRequired);
  f.Add(cli::kServiceNameFlag, &o->service_name, cli::Need::kRequired);
  f.Add(cli::kInvokerFlag, &o->invoker_label, cli::Need::kRequired);
  f.Add(cli::kNoAuthFlag, &o->no_auth);
  f.Add(cli::kNoBrowserFlag, &o->no_browser);
  f.Add(cli::kNoKeychainFlag, &o->no_keychain);
  f.Add(kReplaceTokenFlag, &o->replace_token);
  f.Add(kYesFlag, &o->yes);
  return [o] { return RunEnroll(*o); };
}

}  // namespace zelto::cmd
