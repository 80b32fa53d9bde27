// The plain HTTP client of the interactive commands.
#pragma once

#include <chrono>
#include <cstddef>

#include "sdk/httputils/http.h"

namespace zelto::cmd {

// Bounds each request of the interactive commands (enroll, init).
inline constexpr std::chrono::seconds kInteractiveTimeout{29};

// The most an answer's body may hold for the interactive commands' requests
// (platform API, control plane, identity provider): far more than any of
// their answers needs, and a bound on what a faulty or hostile server can
// make them buffer.
inline constexpr size_t kInteractiveMaxResponseBody = 16 << 20;

// The plain client of the interactive commands: a 29 s whole-request timeout,
// answers of at most 16 MiB and the default transport. The base of their
// client bundle, and used unwrapped for the browser login's own requests.
httputils::HttpClient NewInteractiveHttpClient();

}  // namespace zelto::cmd
