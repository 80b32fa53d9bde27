// Invoker selection and the identity check that keeps an agent to the one
// service it was started for.
#pragma once

#include <memory>

#include "app/config/config.h"
#include "app/invoke/invoke.h"
#include "base/context.h"
#include "base/log.h"

namespace zelto::invoke {

inline const Error kErrServiceNotEnrolled = Error::New("service not enrolled for this agent");
inline const Error kErrServiceNameMismatch = Error::New("service name mismatch");

// Checks every request against cfg before handing it to svc_invoker.
class GuardedInvoker final : public Invoker {
 public:
  GuardedInvoker(config::ServiceConfig cfg, std::shared_ptr<Invoker> svc_invoker,
                 log::Logger logger)
      : cfg_(std::move(cfg)), svc_invoker_(std::move(svc_invoker)), logger_(std::move(logger)) {}

  [[nodiscard]] Result<RawJson> Invoke(const Context& ctx,
                                       const models::ExecutionEvent& event) override;
  [[nodiscard]] Result<RawJson> Docs(const Context& ctx,
                                     const std::optional<models::Service>& service) override;

  Error CheckServiceMismatch(const Context& ctx, const std::optional<models::Service>& service);

 private:
  config::ServiceConfig cfg_;
  std::shared_ptr<Invoker> svc_invoker_;
  log::Logger logger_;
};

// The adapter link for the "pyzelto" label, behind the identity check; any
// other label fails with "invalid invoker label %q" and starts nothing.
[[nodiscard]] Result<std::shared_ptr<Invoker>> NewInvoker(const Context& ctx,
                                                          const config::ServiceConfig& cfg,
                                                          CancelFunc cancel_run,
                                                          const log::Logger& logger);

}  // namespace zelto::invoke
