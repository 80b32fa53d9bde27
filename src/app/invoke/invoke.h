// The interface through which the work loop has an execution handled.
#pragma once

#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "sdk/models/execution.h"

namespace zelto::invoke {

// Found (with As<>) on an error that is the service's own answer: it
// replied to the request with an error (as any service does for bad input).
// Its text is the service's message. Every other error of an invoker is a
// failure of the link, the adapter or the agent.
struct ServiceError : Error::Payload {};

// Hands executions and documentation requests to the service.
//
// Thread-safety: implementations serialise their own calls; the work loop
// makes one call at a time.
class Invoker {
 public:
  virtual ~Invoker() = default;

  // The service's response to the event, as the raw JSON value it produced.
  [[nodiscard]] virtual Result<RawJson> Invoke(const Context& ctx,
                                               const models::ExecutionEvent& event) = 0;

  // The service's OpenAPI document as raw JSON. service may be absent.
  [[nodiscard]] virtual Result<RawJson> Docs(const Context& ctx,
                                             const std::optional<models::Service>& service) = 0;
};

}  // namespace zelto::invoke
