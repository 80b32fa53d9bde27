// The platform API at the base URL: the identity provider's settings for
// the browser login, the signed-in user, the user's namespaces and services,
// and the API tokens of a service. Every route but "auth" needs a bearer
// token the identity provider issued (401 otherwise); a user sees and changes
// only what lives in their own namespaces.
//
//   GET    /auth                                  {"region","userPoolId","userPoolWebClientId"}
//   GET    /user                                  the user
//   GET    /permissions/resources/Namespace       the user's namespaces
//   GET    /permissions/resources/Service         the services in them
//   GET    /permissions/resources/Service/<id>    one service
//   POST   /service/reserve/<namespace>           201 namespace; 409 when taken
//   POST   /service/register/<namespace>/<name>[?baseUrl=]   201 service; 409 when taken
//   GET    /service/details/<namespace>/<name>    the service, 404 when absent
//   POST   /v2/auth/apitoken/<service id>         {"name","allowedEndpoints","expires"}
//                                                 -> 201 with the token's secret, shown once
//   GET    /v2/auth/apitoken/<service id>         the tokens, without secrets
//   DELETE /v2/auth/apitoken/<service id>/<name>  204
#pragma once

#include <httplib.h>

#include <functional>
#include <string>

#include "identity_provider.h"
#include "state.h"

namespace zelto::devplatform {

using UserHandler =
    std::function<void(const httplib::Request&, httplib::Response&, const std::string& user)>;

// Logs the request among the platform requests, checks its bearer token
// and hands the user's name to h; 401 {"message":"Unauthorized"} without one.
httplib::Server::Handler AsUser(State& st, IdentityProvider& idp, UserHandler h);

class PlatformApi {
 public:
  PlatformApi(State& st, IdentityProvider& idp) : st_(st), idp_(idp) {}

  void Route(httplib::Server& s);

 private:
  void Auth(httplib::Response& r);
  void GetUser(httplib::Response& r, const std::string& user);
  void Resources(const httplib::Request& q, httplib::Response& r, const std::string& user);
  void Reserve(const httplib::Request& q, httplib::Response& r, const std::string& user);
  void Register(const httplib::Request& q, httplib::Response& r, const std::string& user);
  void Details(const httplib::Request& q, httplib::Response& r, const std::string& user);
  void ApiTokens(const httplib::Request& q, httplib::Response& r, const std::string& user);

  State& st_;
  IdentityProvider& idp_;
};

}  // namespace zelto::devplatform
