#include "app/invoke/guard.h"

#include "app/invoke/pyzelto.h"
#include "base/strings.h"

namespace zelto::invoke {

Error GuardedInvoker::checkServiceMismatch(const Context&,
                                           const std::optional<models::Service>& service) {
  if (!service || service->ID != cfg_.ServiceID()) {
    logger_.Error("service not enrolled for this agent",
                  {{"serviceCfg.service_id", cfg_.ServiceID()},
                   {"service.service_id", service ? service->ID : std::string()}});
    return ErrServiceNotEnrolled;
  }
  if (service->Name != cfg_.Namespace() + "-" + cfg_.ServiceName()) {
    logger_.Error("service name mismatch", {{"service_id", cfg_.ServiceID()},
                                            {"serviceCfg.namespace", cfg_.Namespace()},
                                            {"serviceCfg.service_name", cfg_.ServiceName()},
                                            {"service.service_name", service->Name}});
    return ErrServiceNameMismatch;
  }
  return Error();
}

Result<RawJson> GuardedInvoker::Invoke(const Context& ctx, const models::ExecutionEvent& event) {
  if (Error e = checkServiceMismatch(ctx, event.Service)) return Fail(e);
  return svcInvoker_->Invoke(ctx, event);
}

Result<RawJson> GuardedInvoker::Docs(const Context& ctx,
                                     const std::optional<models::Service>& service) {
  if (Error e = checkServiceMismatch(ctx, service)) return Fail(e);
  return svcInvoker_->Docs(ctx, service);
}

Result<std::shared_ptr<Invoker>> NewInvoker(const Context& ctx, const config::ServiceConfigRO& cfg,
                                            CancelFunc cancelRun, const log::Logger& logger) {
  if (cfg.InvokerLabel() != "pyzelto") {
    return Fail(Error::New("invalid invoker label " + Quote(cfg.InvokerLabel())));
  }
  auto link = newPyzeltoInvoker(ctx, std::move(cancelRun), logger);
  if (!link) return Fail(link.error());
  std::shared_ptr<Invoker> svc = std::move(*link);
  return std::shared_ptr<Invoker>(std::make_shared<GuardedInvoker>(cfg, std::move(svc), logger));
}

}  // namespace zelto::invoke
