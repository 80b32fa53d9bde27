#include <fmt/format.h>

#include "app/enroll/enroll.h"
#include "base/strings.h"
#include "sdk/constants/errors.h"

namespace zelto::enroll {

Result<std::string> createService(const Context& ctx, const client::ZeltoClient& client,
                                  const config::ServiceConfigRO* cfg, const std::string& runnerID,
                                  const log::Logger& logger) {
  if (cfg == nullptr) return Fail(Error::New("service config is required"));
  logger.Info("creating service",
              {{"namespace", cfg->Namespace()}, {"service_name", cfg->ServiceName()}});
  if (cfg->Namespace().empty()) return Fail(Error::New("service namespace is required"));
  if (cfg->ServiceName().empty()) return Fail(Error::New("service name is required"));
  if (cfg->InvokerLabel().empty()) return Fail(Error::New("invoker label is required"));

  if (Error e = validateNamespaceExists(ctx, client, cfg->Namespace())) return Fail(e);

  auto perms = client.Permissions();
  permissions::Service service;
  auto found = perms->GetServiceByName(ctx, cfg->Namespace(), cfg->ServiceName());
  if (found) {
    logger.Info("service already exists, skipping service creation");
    service = std::move(*found);
  } else if (Is(found.error(), constants::ErrNotFound)) {
    auto created = perms->CreateService(ctx, cfg->Namespace(), cfg->ServiceName(), "");
    if (!created) return Fail(Wrap("create service", created.error()));
    service = std::move(*created);
  } else {
    return Fail(Wrap("get service", found.error()));
  }

  // The ID is kept with its blanks trimmed (the API token's key): one that
  // is only blanks is as empty as none.
  if (TrimSpace(service.ID).empty()) {
    return Fail(Error::New(fmt::format("empty id for {}", cfg->ServiceFullName())));
  }
  if (Error e = addServiceToRunner(ctx, client, service.ID, cfg->Namespace(), logger,
                                   cfg->ServiceName(), runnerID)) {
    return Fail(e);
  }
  return service.ID;
}

Error validateNamespaceExists(const Context& ctx, const client::ZeltoClient& client,
                              const std::string& ns) {
  auto namespaces = client.Permissions()->ListNamespaces(ctx);
  if (!namespaces) return Wrap("list namespaces", namespaces.error());
  std::vector<std::string> names;
  for (const auto& n : *namespaces) {
    if (n.Name == ns) return Error();
    names.push_back(n.Name);
  }
  if (names.empty()) {
    return Error::New(
        fmt::format("namespace {} not found; you have no accessible namespaces", Quote(ns)));
  }
  // The names are the platform's: shown with their control characters escaped.
  return Error::New(fmt::format("namespace {} not found. Your namespaces: [{}]", Quote(ns),
                                EscapeControl(JoinStrings(names, " "))));
}

Error addServiceToRunner(const Context& ctx, const client::ZeltoClient& client,
                         const std::string& serviceID, const std::string& ns,
                         const log::Logger& logger, const std::string& serviceName,
                         const std::string& runnerID) {
  auto registered = checkServiceRegisteredForRunner(ctx, client, serviceID, runnerID);
  if (!registered) return Wrap("check service registered for runner", registered.error());
  if (*registered) {
    logger.Info("service already registered for the runner, skipping service registration");
    return Error();
  }
  return client.ServiceManager()->AddServiceToRunner(ctx, serviceID, ns, serviceName, runnerID);
}

Result<bool> checkServiceRegisteredForRunner(const Context& ctx, const client::ZeltoClient& client,
                                             const std::string& serviceID,
                                             const std::string& runnerID) {
  auto runner = client.ServiceManager()->GetRunner(ctx, runnerID);
  if (!runner) {
    if (Is(runner.error(), constants::ErrNotFound)) return false;
    return Fail(runner.error());
  }
  if (!runner->Services) return false;
  for (const auto& s : *runner->Services) {
    if (!s.ID.empty() && s.ID == serviceID) return true;
  }
  return false;
}

}  // namespace zelto::enroll
