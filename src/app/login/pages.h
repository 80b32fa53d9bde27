// The pages the login's callback answers the browser with once the login
// knows how it went.
#pragma once

#include <string>
#include <string_view>

#include "app/httpserver/server.h"
#include "base/error.h"

namespace zelto::login {

// "Login successful. You may close this tab." as HTML.
httpserver::Answer SuccessPage();

// "Login failed: " and the reason, its controls escaped and the whole made
// safe for HTML, with status 400.
httpserver::Answer FailurePage(std::string_view reason);

// For a browser whose login has not ended in time: sends it back to the
// terminal without claiming an outcome.
httpserver::Answer PendingPage();

// The page for a login's outcome: SuccessPage when err is null.
httpserver::Answer OutcomePage(const Error& err);

}  // namespace zelto::login
