// The platform API's permissions client: namespaces, services, a service's
// API tokens and the logged-in user.
//
// Every operation checks its required arguments first (an empty one is
// logged and gives kErrBadRequest with nothing sent), then sends one request
// and classifies its failure with HandleHttpError. The create operations look
// for the resource first and refuse with kErrDuplicateResource when it is
// there; a 409 answer to the create request gives the same error.
//
// Thread-safety: a client holds only its configuration and may be used from
// several threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "sdk/httputils/http.h"
#include "sdk/models/execution.h"

namespace zelto::permissions {

struct Namespace {
  std::string id;          // "id"
  std::string name;        // "name"
  std::string permission;  // "permission"
  bool operator==(const Namespace&) const = default;
};

// A service as the platform API knows it (not the execution's service
// identity of models::Service).
struct Service {
  std::string id;          // "id"
  std::string name;        // "name"
  std::string permission;  // "permission"
  std::string base_url;    // "baseUrl", omitted when empty
  bool operator==(const Service&) const = default;
};

struct ApiToken {
  std::string name;                            // "name"
  std::string token;                           // "token", omitted when empty: the secret
  std::vector<std::string> allowed_endpoints;  // "allowedEndpoints"
  std::string expires;                         // "expires", omitted when empty
  std::string last_used;                       // "lastUsed", omitted when empty
  bool revoked = false;                        // "revoked", omitted when false
  bool operator==(const ApiToken&) const = default;
};

struct User {
  std::string id;                   // "id"
  std::string name;                 // "name"
  std::string email;                // "email"
  std::string first_name;           // "firstName", omitted when empty
  std::string last_name;            // "lastName", omitted when empty
  std::string organization;         // "organization", omitted when empty
  std::vector<std::string> groups;  // "groups", omitted when empty
  bool operator==(const User&) const = default;
};

// The JSON forms of the records (compact, members in field order, with the
// omission rules above).
std::string EncodeNamespace(const Namespace& n);
std::string EncodeService(const Service& s);
std::string EncodeApiToken(const ApiToken& t);
std::string EncodeUser(const User& u);

// An API token's expiry as the platform expects it: RFC 3339 with whole
// seconds in the expiry's own zone ("2025-03-01T10:00:00Z",
// "2025-03-01T12:00:00+02:00"). The zone travels in the models::Time: its
// offset is the one written.
std::string FormatExpiry(const models::Time& expiry);

class PermissionsClient {
 public:
  virtual ~PermissionsClient() = default;

  // POST v2/auth/apitoken/<node id>, 201. Fails with kErrDuplicateResource,
  // without a POST, when the node already has a token of that exact name.
  [[nodiscard]] virtual Result<ApiToken> CreateApiToken(
      const Context& ctx, const std::string& node_id, const std::string& name,
      const std::vector<std::string>& allowed_endpoints, const models::Time& expiry) = 0;
  // POST service/reserve/<namespace>, 201. Fails with kErrDuplicateResource,
  // without a POST, when a namespace of that exact name is listed.
  [[nodiscard]] virtual Result<Namespace> CreateNamespace(const Context& ctx,
                                                          const std::string& ns) = 0;
  // POST service/register/<namespace>/<name>[?baseUrl=...], 201. Fails with
  // kErrDuplicateResource when the lookup by name finds the service; a
  // lookup answered 404 means absent.
  [[nodiscard]] virtual Result<Service> CreateService(const Context& ctx, const std::string& ns,
                                                      const std::string& service_name,
                                                      const std::string& base_url) = 0;
  // DELETE v2/auth/apitoken/<node id>/<name>, 204.
  virtual Error DeleteApiToken(const Context& ctx, const std::string& node_id,
                               const std::string& name) = 0;
  // GET permissions/resources/Service/<id>, 200.
  [[nodiscard]] virtual Result<Service> GetService(const Context& ctx,
                                                   const std::string& service_id) = 0;
  // GET service/details/<namespace>/<name>, 200.
  [[nodiscard]] virtual Result<Service> GetServiceByName(const Context& ctx, const std::string& ns,
                                                         const std::string& service_name) = 0;
  // GET user, 200.
  [[nodiscard]] virtual Result<User> GetUser(const Context& ctx) = 0;
  // GET v2/auth/apitoken/<node id>, 200.
  [[nodiscard]] virtual Result<std::vector<ApiToken>> ListApiTokens(const Context& ctx,
                                                                    const std::string& node_id) = 0;
  // GET permissions/resources/Namespace, 200.
  [[nodiscard]] virtual Result<std::vector<Namespace>> ListNamespaces(const Context& ctx) = 0;
  // GET permissions/resources/Service, 200.
  [[nodiscard]] virtual Result<std::vector<Service>> ListServices(const Context& ctx) = 0;
};

// zelto_url: the platform API's base URL ("zelto url required" when empty).
// client: every request goes through a copy of it ("http client required"
// when null). logger may be null (records are then dropped).
[[nodiscard]] Result<std::shared_ptr<PermissionsClient>> NewPermissionsClient(
    const std::string& zelto_url, const httputils::HttpClient* client, const log::Logger* logger);

}  // namespace zelto::permissions
