// The invoke endpoint: an HTTP call becomes an execution of a service, and
// the answer is its outcome.
//
//   any method /call/<namespace>/<service>/<path...>   the named service
//   any method /invoke/<path...>                       the preconfigured service
//
// 200 with the service's raw JSON response; 502 {"error": message} when it
// failed; 504 when nobody marked it in time; 404 for an unknown service and
// 503 when no runner serves it. A GET of "/" or "/docs" from a client that
// prefers HTML (a browser) gets the documentation page itself as text/html
// rather than as a JSON string.
#pragma once

#include <httplib.h>

#include <string>

#include "state.h"

namespace zelto::devplatform {

// Whether an Accept header ranks text/html above application/json (by
// q-value, with wildcards counted for both); equal ranks mean JSON.
bool PrefersHtml(const std::string& accept);

class InvokeEndpoint {
 public:
  explicit InvokeEndpoint(State& st) : st_(st) {}

  void Route(httplib::Server& s);

 private:
  void Invoke(const httplib::Request& q, httplib::Response& r, const std::string& service_id,
              const std::string& path);

  State& st_;
};

}  // namespace zelto::devplatform
