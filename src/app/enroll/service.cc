/*
 * Makes sure a named service exists in a namespace and is registered for a runner, creating or
 * registering only what is missing, so a repeated run finds both and skips them. CreateService
 * checks the config and the namespace, then gets or creates the service through the permissions
 * client. AddServiceToRunner then asks CheckServiceRegisteredForRunner whether the runner's
 * service list already holds that ID, and calls the service manager only if it does not. The
 * service ID is the result.
 */
#include <fmt/format.h>

#include "app/enroll/enroll.h"
#include "base/strings.h"
#include "sdk/constants/errors.h"

namespace zelto::enroll {

Result<std::string> CreateService(const Context& ctx, const client::ZeltoClient& client,
                                  const config::ServiceConfig* cfg, const std::string& runner_id,
                                  const log::Logger& logger) {
  // The log call below dereferences cfg, so null is refused first.
  if (cfg == nullptr) return Fail(Error::New("service config is required"));
  logger.Info("creating service",
              {{"namespace", cfg->namespace_name}, {"service_name", cfg->service_name}});
  if (cfg->namespace_name.empty()) return Fail(Error::New("service namespace is required"));
  if (cfg->service_name.empty()) return Fail(Error::New("service name is required"));
  if (cfg->invoker_label.empty()) return Fail(Error::New("invoker label is required"));

  // Checked before the service lookup, so a wrong namespace gets an error listing the accessible
  // names instead of a service not-found.
  if (Error e = ValidateNamespaceExists(ctx, client, cfg->namespace_name)) return Fail(e);

  auto perms = client.Permissions();
  permissions::Service service;
  auto found = perms->GetServiceByName(ctx, cfg->namespace_name, cfg->service_name);
  if (found) {
    logger.Info("service already exists, skipping service creation");
    service = std::move(*found);
  } else if (Is(found.error(), constants::kErrNotFound)) {
    auto created = perms->CreateService(ctx, cfg->namespace_name, cfg->service_name, "");
    if (!created) return Fail(Wrap("create service", created.error()));
    service = std::move(*created);
  } else {
    return Fail(Wrap("get service", found.error()));
  }

  // The ID is kept with its blanks trimmed (the API token's key): one that
  // is only blanks is as empty as none.
  if (TrimSpace(service.id).empty()) {
    return Fail(Error::New(fmt::format("empty id for {}", cfg->ServiceFullName())));
  }
  if (Error e = AddServiceToRunner(ctx, client, service.id, cfg->namespace_name, logger,
                                   cfg->service_name, runner_id)) {
    return Fail(e);
  }
  return service.id;
}

Error ValidateNamespaceExists(const Context& ctx, const client::ZeltoClient& client,
                              const std::string& ns) {
  auto namespaces = client.Permissions()->ListNamespaces(ctx);
  if (!namespaces) return Wrap("list namespaces", namespaces.error());
  std::vector<std::string> names;
  for (const auto& n : *namespaces) {
    // Returns at the first match; the names are gathered only for the error message.
    if (n.name == ns) return Error();
    names.push_back(n.name);
  }
  // With namespaces a and b the message lists them as [a b], joined by spaces.
  if (names.empty()) {
    return Error::New(
        fmt::format("namespace {} not found; you have no accessible namespaces", Quote(ns)));
  }
  // The names are the platform's: shown with their control characters escaped.
  return Error::New(fmt::format("namespace {} not found. Your namespaces: [{}]", Quote(ns),
                                EscapeControl(JoinStrings(names, " "))));
}

Error AddServiceToRunner(const Context& ctx, const client::ZeltoClient& client,
                         const std::string& service_id, const std::string& ns,
                         const log::Logger& logger, const std::string& service_name,
                         const std::string& runner_id) {
  auto registered = CheckServiceRegisteredForRunner(ctx, client, service_id, runner_id);
  if (!registered) return Wrap("check service registered for runner", registered.error());
  if (*registered) {
    logger.Info("service already registered for the runner, skipping service registration");
    return Error();
  }
  return client.ServiceManager()->AddServiceToRunner(ctx, service_id, ns, service_name, runner_id);
}

Result<bool> CheckServiceRegisteredForRunner(const Context& ctx, const client::ZeltoClient& client,
                                             const std::string& service_id,
                                             const std::string& runner_id) {
  auto runner = client.ServiceManager()->GetRunner(ctx, runner_id);
  if (!runner) {
    // A runner that is not found counts as having nothing registered, so the registration call is
    // still made.
    if (Is(runner.error(), constants::kErrNotFound)) return false;
    return Fail(runner.error());
  }
  // A runner without a services list has nothing registered.
  if (!runner->services) return false;
  for (const auto& s : *runner->services) {
    // An entry with an empty ID never matches, even when service_id is empty too.
    if (!s.id.empty() && s.id == service_id) return true;
  }
  return false;
}

}  // namespace zelto::enroll
