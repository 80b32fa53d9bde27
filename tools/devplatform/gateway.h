// The agent gateway: the token exchange and the work queue the agent polls.
//
//   POST /token                               Basic "__token__":<API token> ->
//                                             {"token","expires_at"}
//   GET  /agent/connect/<runner>              long poll: 200 work waiting, 204 none
//   POST /agent/executions/claim-next         {"runner_id"} -> 200 execution, 204 empty queue
//   POST /agent/executions/<id>/succeeded     {"execution_response"} -> 200 execution
//   POST /agent/executions/<id>/failed        {"message"} -> 200 execution
//
// The exchange takes any unexpired API token of any service (the
// preconfigured one or one created through the platform API); the gateway
// token it answers with serves that service's queue only. The other routes
// need "Authorization: Bearer <gateway token>" (or, with --no-auth, the API
// token itself), and a runner that serves the service.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>

#include "state.h"

namespace zelto::devplatform {

class Gateway {
 public:
  explicit Gateway(State& st) : st_(st) {}

  void Route(httplib::Server& s);

 private:
  using Endpoint = void (Gateway::*)(const httplib::Request&, httplib::Response&,
                                     const std::string& service_id);

  void Exchange(const httplib::Request& q, httplib::Response& r);
  // Logs the request, checks the bearer token, injects faults, then hands
  // over to the endpoint with the token's service.
  void Guard(const httplib::Request& q, httplib::Response& r, Endpoint e, const char* kind);
  // The service a bearer token stands for; call with the state's lock held.
  std::optional<std::string> ServiceOf(const std::string& bearer);
  // Whether the runner exists and serves the service; lock held.
  bool Serves(const std::string& runner_id, const std::string& service_id);
  // The status of a fault to inject for a request of this kind, or 0; lock held.
  int DrawFault(const std::string& kind);

  void Wait(const httplib::Request& q, httplib::Response& r, const std::string& service_id);
  void Claim(const httplib::Request& q, httplib::Response& r, const std::string& service_id);
  void MarkDone(const httplib::Request& q, httplib::Response& r, const std::string& service_id);

  State& st_;
};

}  // namespace zelto::devplatform
