// The control plane's runners, under service/zelto/service-manager on the
// platform's port. Bearer tokens as for the platform API; a user sees only
// the runners they created.
//
//   POST /service/zelto/service-manager/runners                 {"name","description","enabled"} ->
//   201 runner GET  /service/zelto/service-manager/runners/<id>            200 runner, 404 unknown
//   POST /service/zelto/service-manager/runners/<id>/services
//   {"service_id","namespace","service_name"}
//                                                               -> 200 runner (the service
//                                                               attached)
#pragma once

#include <httplib.h>

#include "identity_provider.h"
#include "state.h"

namespace zelto::devplatform {

// The control plane's path under the platform's base URL.
inline constexpr const char* kControlPlanePath = "/service/zelto/service-manager";

class ControlPlane {
 public:
  ControlPlane(State& st, IdentityProvider& idp) : st_(st), idp_(idp) {}

  void Route(httplib::Server& s);

 private:
  void CreateRunner(const httplib::Request& q, httplib::Response& r, const std::string& user);
  void GetRunner(const httplib::Request& q, httplib::Response& r, const std::string& user);
  void AddService(const httplib::Request& q, httplib::Response& r, const std::string& user);

  State& st_;
  IdentityProvider& idp_;
};

}  // namespace zelto::devplatform
