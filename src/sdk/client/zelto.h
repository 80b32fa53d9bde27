// The user's client bundle for the interactive commands: the permissions
// client and the control-plane client over one HTTP client that carries the
// user session's bearer token, and the session itself.
//
// Thread-safety: the bundle and its clients may be shared between threads;
// the session serialises logins.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "sdk/httputils/http.h"
#include "sdk/permissions/permissions_client.h"
#include "sdk/servicemanager/controlplane.h"
#include "sdk/session/session.h"

namespace zelto::client {

class ZeltoClient {
 public:
  virtual ~ZeltoClient() = default;
  virtual std::shared_ptr<permissions::PermissionsClient> Permissions() const = 0;
  // Null when the bundle was built without a control-plane URL.
  virtual std::shared_ptr<servicemanager::ControlPlaneClient> ServiceManager() const = 0;
  virtual std::shared_ptr<session::Session> Session() const = 0;
};

// Sends nothing: the first request through either client logs in when the
// session holds no usable token, and that one login serves both.
// base null: a 10 s timeout and the default transport. control_plane_url
// empty: ServiceManager() is null. Errors: "zelto session required", or the
// clients' own ("zelto url required", ...).
[[nodiscard]] Result<std::shared_ptr<ZeltoClient>> NewZeltoClient(
    const std::string& zelto_url, const std::string& control_plane_url,
    std::shared_ptr<session::Session> session, const httputils::HttpClient* base,
    const log::Logger* logger);

}  // namespace zelto::client
