// The plain HTTP client of the interactive commands.
#pragma once

#include <chrono>

#include "sdk/httputils/http.h"

namespace zelto::zelto_client {

// Bounds each request of the interactive commands (enroll, init).
inline constexpr std::chrono::seconds kInteractiveTimeout{29};

// The plain client of the interactive commands: a 29 s whole-request timeout
// and the default transport. The base of their client bundle, and used
// unwrapped for the browser login's own requests.
httputils::HttpClient NewHTTPClient();

}  // namespace zelto::zelto_client
