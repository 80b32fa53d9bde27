#include "app/invoke/guard.h"

#include "app/invoke/pyzelto.h"
#include "base/strings.h"

namespace zelto::invoke {

Error GuardedInvoker::CheckServiceMismatch(const Context&,
                                           const std::optional<models::Service>& service) {
  if (!service || service->id != cfg_.ServiceID()) {
    logger_.Error("service not enrolled for this agent",
                  {{"serviceCfg.service_id", cfg_.ServiceID()},
                   {"service.service_id", service ? service->id : std::string()}});
    return kErrServiceNotEnrolled;
  }
  if (service->name != cfg_.Namespace() + "-" + cfg_.ServiceName()) {
    logger_.Error("service name mismatch", {{"service_id", cfg_.ServiceID()},
                                            {"serviceCfg.namespace", cfg_.Namespace()},
                                            {"serviceCfg.service_name", cfg_.ServiceName()},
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

Result<std::shared_ptr<Invoker>> NewInvoker(const Context& ctx, const config::ServiceConfigRO& cfg,
                                            CancelFunc cancel_run, const log::Logger& logger) {
  if (cfg.InvokerLabel() != "pyzelto") {
    return Fail(Error::New("invalid invoker label " + Quote(cfg.InvokerLabel())));
  }
  auto link = NewPyzeltoInvoker(ctx, std::move(cancel_run), logger);
  if (!link) return Fail(link.error());
  std::shared_ptr<Invoker> svc = std::move(*link);
  return std::shared_ptr<Invoker>(std::make_shared<GuardedInvoker>(cfg, std::move(svc), logger));
}

}  // namespace zelto::invoke
