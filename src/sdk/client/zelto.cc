#include "sdk/client/zelto.h"

namespace zelto::client {

namespace {

class HttpZeltoClient : public ZeltoClient {
 public:
  std::shared_ptr<permissions::PermissionsClient> Permissions() const override {
    return permissions;
  }
  std::shared_ptr<servicemanager::ControlPlaneClient> ServiceManager() const override {
    return serviceManager;
  }
  std::shared_ptr<session::Session> Session() const override { return session; }

  std::shared_ptr<session::Session> session;
  std::shared_ptr<permissions::PermissionsClient> permissions;
  std::shared_ptr<servicemanager::ControlPlaneClient> serviceManager;  // may be null
  httputils::HttpClient httpClient;  // shared by both clients through their copies
  log::Logger logger;
};

}  // namespace

Result<std::shared_ptr<ZeltoClient>> NewZeltoClient(const std::string& zeltoURL,
                                                    const std::string& controlPlaneURL,
                                                    std::shared_ptr<session::Session> session,
                                                    const httputils::HttpClient* base,
                                                    const log::Logger* logger) {
  if (!session) return Fail(Error::New("zelto session required"));
  auto c = std::make_shared<HttpZeltoClient>();
  c->session = session;
  c->httpClient = session::NewHTTPClient(session, base);
  if (logger) c->logger = *logger;
  auto perms = permissions::NewPermissionsClient(zeltoURL, &c->httpClient, logger);
  if (!perms) return Fail(perms.error());
  c->permissions = *perms;
  if (!controlPlaneURL.empty()) {
    auto cp = servicemanager::NewControlPlaneClient(controlPlaneURL, &c->httpClient, logger);
    if (!cp) return Fail(cp.error());
    c->serviceManager = *cp;
  }
  return std::shared_ptr<ZeltoClient>(c);
}

}  // namespace zelto::client
