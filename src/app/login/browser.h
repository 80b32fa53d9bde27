// Opening a URL in the user's browser.
#pragma once

#include <string>

#include "base/error.h"

namespace zelto::login {

// Starts xdg-open (from PATH, no shell) with url as its only argument and its
// standard streams on /dev/null, no signal blocked and every signal's action
// the default, without waiting for it; no zombie is left behind. Fails only
// when the program cannot be started.
Error OpenBrowser(const std::string& url);

}  // namespace zelto::login
