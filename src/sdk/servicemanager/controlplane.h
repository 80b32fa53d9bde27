// The control plane's runner client: register this machine as a runner,
// read a runner back, attach a service to a runner.
//
// Nothing here retries; every failure is classified by HandleHttpError and
// returned. Thread-safety: a client holds only its configuration and may be
// used from several threads at once.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "sdk/httputils/http.h"
#include "sdk/models/runner.h"

namespace zelto::servicemanager {

class ControlPlaneClient {
 public:
  virtual ~ControlPlaneClient() = default;

  // POST runners/<runner id>/services, 200; the answer is dropped.
  virtual Error AddServiceToRunner(const Context& ctx, const std::string& service_id,
                                   const std::string& ns, const std::string& service_name,
                                   const std::string& runner_id) = 0;
  // POST runners, 201. An empty description is left out of the body;
  // enabled is always sent.
  [[nodiscard]] virtual Result<models::Runner> CreateRunner(const Context& ctx,
                                                            const std::string& name,
                                                            const std::string& description,
                                                            bool enabled) = 0;
  // GET runners/<runner id>, 200; an unknown runner is kErrNotFound.
  [[nodiscard]] virtual Result<models::Runner> GetRunner(const Context& ctx,
                                                         const std::string& runner_id) = 0;
};

// base_url: the control plane's base URL ("control plane url required" when
// empty). client: every request goes through a copy of it ("http client
// required" when null). logger may be null (records are then dropped).
[[nodiscard]] Result<std::shared_ptr<ControlPlaneClient>> NewControlPlaneClient(
    const std::string& base_url, const httputils::HttpClient* client, const log::Logger* logger);

}  // namespace zelto::servicemanager
