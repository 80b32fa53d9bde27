// logout: forgets the user's cached session token, so that the next
// interactive command logs in through the browser again. The API tokens and
// the runner ID stay: an API token cannot be read back from the platform.
#include <cstdio>
#include <functional>

#include "app/cli/flags.h"
#include "app/keychain/fallback.h"
#include "app/keychain/keychain.h"
#include "base/signals.h"
#include "cmd/commands.h"

namespace zelto::cmd {

namespace {

struct LogoutOptions {
  bool no_keychain = false;
  cli::FlagSet flags;
};

void PrintStdout(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int RunLogout(const LogoutOptions& o) {
  if (Error e = o.flags.Check()) {
    PrintError(e.Message());
    return kExitFailure;
  }
  // Before any other thread starts, so every thread inherits the blocked signals.
  SignalWatcher signals(Context::Background());
  // Standard output says what was removed; records go to standard error.
  auto console = CommandLogger::Open(log::StderrSink(), "");
  if (!console) return kExitFailure;
  log::Logger logger = console->Logger().With({{"component", "logout"}});

  auto store = keychain::NewKeychainProvider(o.no_keychain, &logger);
  // Another process changing the credentials file (an enrollment storing
  // what it made) holds its lock for moments; one that holds it longer is
  // said, and Ctrl-C ends the wait.
  osutils::LockWait wait{.ctx = &signals.GetContext(), .on_wait = [&] {
                           auto path = keychain::FallbackPath();
                           logger.Warn("another process is changing the credentials file " +
                                       (path ? *path : std::string("credentials.json")) +
                                       " \u2014 waiting for it to finish");
                         }};
  auto removed = store->RemoveSessionToken(wait);
  if (!removed) {
    if (Is(removed.error(), kErrCanceled)) {
      logger.Error("logout cancelled while waiting for the credentials file lock");
      return kExitFailure;
    }
    logger.Error("failed to remove the cached session token", {{"err", removed.error()}});
    return kExitFailure;
  }
  signals.Stop();
  if (removed->empty()) {
    PrintStdout("No session token is cached; nothing to remove.\n");
  }
  for (const auto& where : *removed) {
    PrintStdout("Removed the cached session token from " + where + ".\n");
  }
  return kExitOk;
}

}  // namespace

Action SetupLogout(CLI::App* c) {
  auto o = std::make_shared<LogoutOptions>();
  o->flags = cli::FlagSet(c);
  o->flags.Add(cli::kNoKeychainFlag, &o->no_keychain);
  return [o] { return RunLogout(*o); };
}

}  // namespace zelto::cmd
