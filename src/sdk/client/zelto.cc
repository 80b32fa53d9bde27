/*
 * Builds the user's client bundle around a single HTTP client made from the session and the base
 * client. The permissions client and the optional control-plane client are both handed that one
 * HTTP client, so a login made for one request also serves the other. The getters return the
 * stored members.
 */
#include "sdk/client/zelto.h"

namespace zelto::client {

namespace {

class HttpZeltoClient : public ZeltoClient {
 public:
  std::shared_ptr<permissions::PermissionsClient> Permissions() const override {
    return permissions;
  }
  std::shared_ptr<servicemanager::ControlPlaneClient> ServiceManager() const override {
    return service_manager;
  }
  std::shared_ptr<session::Session> Session() const override { return session; }

  std::shared_ptr<session::Session> session;
  std::shared_ptr<permissions::PermissionsClient> permissions;
  std::shared_ptr<servicemanager::ControlPlaneClient> service_manager;  // may be null
  httputils::HttpClient http_client;  // shared by both clients through their copies
  log::Logger logger;
};

}  // namespace

Result<std::shared_ptr<ZeltoClient>> NewZeltoClient(const std::string& zelto_url,
                                                    const std::string& control_plane_url,
                                                    std::shared_ptr<session::Session> session,
                                                    const httputils::HttpClient* base,
                                                    const log::Logger* logger) {
  // A null session is rejected before anything else is built.
  if (!session) return Fail(Error::New("zelto session required"));
  auto c = std::make_shared<HttpZeltoClient>();
  c->session = session;
  c->http_client = session::NewHttpClient(session, base);
  // With a null logger the bundle keeps its default logger, but the sub-clients still receive the
  // caller's pointer, null included.
  if (logger) c->logger = *logger;
  auto perms = permissions::NewPermissionsClient(zelto_url, &c->http_client, logger);
  // A sub-client's construction error, such as an empty zelto URL, is returned as the bundle's own
  // error, and the partly built bundle is dropped.
  if (!perms) return Fail(perms.error());
  c->permissions = *perms;
  // An empty control-plane URL is not an error: service_manager stays null, and ServiceManager()
  // then returns null.
  if (!control_plane_url.empty()) {
    auto cp = servicemanager::NewControlPlaneClient(control_plane_url, &c->http_client, logger);
    if (!cp) return Fail(cp.error());
    c->service_manager = *cp;
  }
  return std::shared_ptr<ZeltoClient>(c);
}

}  // namespace zelto::client
