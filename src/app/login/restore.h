// Gives a fresh user session a token before the first request, from
// ZELTO_SESSION_TOKEN or from the credential store, so that the browser login
// runs only when it has to.
#pragma once

#include <memory>

#include "app/keychain/keychain.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "sdk/session/session.h"

namespace zelto::login {

inline constexpr const char* kSessionTokenEnv = "ZELTO_SESSION_TOKEN";

// With no_browser the variable must hold a usable token and the store is not
// read; otherwise this never fails and only logs what it skipped. It never
// logs in.
//
// It also tells the session what to do when the platform refuses (401) the
// token given here: with no_browser the request fails with "the session token
// in ZELTO_SESSION_TOKEN was refused by the platform"; otherwise the store's
// session token goes when it is the refused one, and the session logs in
// once more. keychain must outlive the session's requests.
Error RestoreUserSession(const Context& ctx, const std::shared_ptr<session::Session>& session,
                         const keychain::KeychainProvider& keychain, bool no_browser,
                         const log::Logger& logger);

}  // namespace zelto::login
