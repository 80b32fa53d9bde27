// Control endpoints for scripts and tests. No bearer token: the platform
// listens on 127.0.0.1 only, and these also refuse any other peer.
//
//   POST /_dev/session            {"user": name, "ttl_seconds": n (optional)} ->
//                                 {"token": <ID token>}: the session token a browser
//                                 login would give that user (created when new); a
//                                 ttl_seconds of 0 or less gives an expired one
//   POST /_control/revoke-session {"token": <ID or access token>}: the platform API
//                                 and the control plane answer 401 to it from now on
//   POST /_control/token-error    {"status", "error", "error_description"}: the
//                                 identity provider's token endpoint answers every
//                                 request with that OAuth error; {} serves them again
//   POST /_control/executions     enqueue the body verbatim as an execution of the
//                                 preconfigured service; -> {"id"}
//   GET  /_control/marks          the marks received, in order
//   GET  /_control/requests       the gateway requests received (method, path, body)
//                                 and the status each was answered with
//   GET  /_control/platform-requests   the same for the platform API and the
//                                 control plane
//   GET  /_control/stats          counters: token exchanges, waits, claims, marks, queued
//   POST /_control/faults         {"seed","wait","claim","mark","status"}: answer that
//                                 share of those requests with status (default 503); a
//                                 kind may also be {"share","status"} with a status of its
//                                 own, or a list of those; a 204 is answered without a body
#pragma once

#include <httplib.h>

#include "identity_provider.h"
#include "state.h"

namespace zelto::devplatform {

class Control {
 public:
  Control(State& st, IdentityProvider& idp) : st_(st), idp_(idp) {}

  void Route(httplib::Server& s);

 private:
  void Session(const httplib::Request& q, httplib::Response& r);
  void RevokeSession(const httplib::Request& q, httplib::Response& r);
  void TokenError(const httplib::Request& q, httplib::Response& r);
  void Enqueue(const httplib::Request& q, httplib::Response& r);
  void Marks(httplib::Response& r);
  void Requests(httplib::Response& r, const std::vector<LoggedRequest>& log);
  void Stats(httplib::Response& r);
  void Faults(const httplib::Request& q, httplib::Response& r);

  State& st_;
  IdentityProvider& idp_;
};

}  // namespace zelto::devplatform
