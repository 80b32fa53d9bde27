// The pages the login's callback answers the browser with once the login
// knows how it went.
#pragma once

#include <string>
#include <string_view>

#include "app/login/callback_server.h"
#include "base/error.h"

namespace zelto::login {

// "Login successful. You may close this tab." as HTML.
CallbackAnswer SuccessPage();

// "Login failed: " and the reason, its controls escaped and the whole made
// safe for HTML, with status 400.
CallbackAnswer FailurePage(std::string_view reason);

// For a browser whose login has not ended in time: sends it back to the
// terminal without claiming an outcome.
CallbackAnswer PendingPage();

// The page for a login's outcome: SuccessPage when err is null.
CallbackAnswer OutcomePage(const Error& err);

}  // namespace zelto::login
