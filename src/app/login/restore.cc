#include "app/login/restore.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/strings.h"

namespace zelto::login {

namespace {

// What the session does when the platform refuses the token it was given
// here (it forgot or revoked the session): with --no-browser the refusal
// ends the command; otherwise the cached copy of that token goes, so that
// the next command does not try it again, and the session logs in. The API
// tokens and the runner ID stay.
void ForgetRefusedToken(const std::shared_ptr<session::Session>& session,
                        const keychain::KeychainProvider& keychain, bool no_browser,
                        const log::Logger& logger) {
  session->OnRefused([&keychain, no_browser, logger](const session::ZeltoToken& refused) {
    if (no_browser) {
      return Error::New(
          fmt::format("the session token in {} was refused by the platform", kSessionTokenEnv));
    }
    auto cached = keychain.GetSessionToken();
    if (cached && *cached == refused) {
      if (Error e = keychain.DeleteSessionToken()) {
        logger.Warn("failed to remove the refused session token from the credential store",
                    {{"err", e}});
      }
    }
    return Error();
  });
}

}  // namespace

Error RestoreUserSession(const Context& ctx, const std::shared_ptr<session::Session>& session,
                         const keychain::KeychainProvider& keychain, bool no_browser,
                         const log::Logger& logger) {
  ForgetRefusedToken(session, keychain, no_browser, logger);
  const char* env = std::getenv(kSessionTokenEnv);
  const std::string token = TrimSpace(env ? env : "");

  if (no_browser) {
    if (token.empty()) {
      return Error::New(fmt::format("{} is required with --no-browser", kSessionTokenEnv));
    }
    if (Error e = session->RestoreSession(ctx, token)) {
      return Wrap(fmt::format("{} is not a valid session token", kSessionTokenEnv), e);
    }
    if (!session->GetCachedToken().second) {
      return Error::New(fmt::format("the session token in {} is expired", kSessionTokenEnv));
    }
    return Error();
  }

  if (!token.empty()) {
    if (Error e = session->RestoreSession(ctx, token)) {
      logger.Warn("session token from ZELTO_SESSION_TOKEN is invalid", {{"err", e}});
    } else if (session->GetCachedToken().second) {
      logger.Info("authenticated with the session token from ZELTO_SESSION_TOKEN");
      return Error();
    } else {
      logger.Warn("session token from ZELTO_SESSION_TOKEN is expired");
    }
  }

  // Whatever keeps the cached token from being read, the browser login is
  // still there when a request needs a token.
  auto cached = keychain.GetSessionToken();
  // A token locked in the keyring is there: logging in past it would only
  // lead to a second one, and the enrollment needs the keyring unlocked
  // anyway for what else it holds.
  if (!cached && Is(cached.error(), keychain::kErrKeyringLocked)) return cached.error();
  if (!cached || cached->empty()) return Error();
  if (Error e = session->RestoreSession(ctx, *cached)) {
    logger.Warn("cached session token invalid, will re-login", {{"err", e}});
  }
  return Error();
}

}  // namespace zelto::login
