/*
 * Puts every execution and docs request through an identity check before it reaches the adapter
 * link. The check requires that the request's service has the configured service id and is named
 * after the configured namespace and service name, and it logs and refuses any mismatch.
 * NewInvoker accepts only the "pyzelto" label, starts that link, and returns it wrapped in a
 * GuardedInvoker. Invoke and Docs both run CheckServiceMismatch first and forward to the wrapped
 * invoker only when it returns no error.
 */
#include "app/invoke/guard.h"

#include "app/invoke/pyzelto.h"
#include "base/strings.h"

namespace zelto::invoke {

Error GuardedInvoker::CheckServiceMismatch(const Context&,
                                           const std::optional<models::Service>& service) {
  // An absent service counts as not enrolled; its id is then logged as an empty string.
  if (!service || service->id != cfg_.service_id) {
    logger_.Error("service not enrolled for this agent",
                  {{"serviceCfg.service_id", cfg_.service_id},
                   {"service.service_id", service ? service->id : std::string()}});
    return kErrServiceNotEnrolled;
  }
  // For namespace "ns" and service name "svc" the only accepted name is "ns-svc".
  if (service->name != cfg_.namespace_name + "-" + cfg_.service_name) {
    logger_.Error("service name mismatch", {{"service_id", cfg_.service_id},
                                            {"serviceCfg.namespace", cfg_.namespace_name},
                                            {"serviceCfg.service_name", cfg_.service_name},
                                            {"service.service_name", service->name}});
    return kErrServiceNameMismatch;
  }
  return Error();
}

Result<RawJson> GuardedInvoker::Invoke(const Context& ctx, const models::ExecutionEvent& event) {
  if (Error e = CheckServiceMismatch(ctx, event.service)) return Fail(e);
  return svc_invoker_->Invoke(ctx, event);
}

Result<RawJson> GuardedInvoker::Docs(const Context& ctx,
                                     const std::optional<models::Service>& service) {
  if (Error e = CheckServiceMismatch(ctx, service)) return Fail(e);
  return svc_invoker_->Docs(ctx, service);
}

Result<std::shared_ptr<Invoker>> NewInvoker(const Context& ctx, const config::ServiceConfig& cfg,
                                            CancelFunc cancel_run, const log::Logger& logger) {
  // The label is checked before the link is created, so a wrong label starts no adapter link and
  // no watcher thread.
  if (cfg.invoker_label != "pyzelto") {
    return Fail(Error::New("invalid invoker label " + Quote(cfg.invoker_label)));
  }
  auto link = NewPyzeltoInvoker(ctx, std::move(cancel_run), logger);
  // A failure to create the link, including a failed hello handshake, is returned unchanged.
  if (!link) return Fail(link.error());
  std::shared_ptr<Invoker> svc = std::move(*link);
  return std::shared_ptr<Invoker>(std::make_shared<GuardedInvoker>(cfg, std::move(svc), logger));
}

}  // namespace zelto::invoke
