// The link to the pyzelto language adapter, which spawned this process and
// holds the other ends of its standard streams.
//
// Framing: one compact JSON object per line, "\n"-terminated, requests on our
// standard output and replies on our standard input, protocol version 1.
// Requests and replies strictly alternate: a reply belongs to the request
// written just before it. Lines may be of any length.
//
// A background reader hands each reply line, one at a time, to the waiting
// round trip; when the input ends it cancels the run (through the cancel
// operation given at construction) and every later round trip fails with
// ErrIPCStreamClosed. A request that cannot be written because the adapter
// closed our output cancels the run the same way. A reply of type "error"
// fails with a ServiceError.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/invoke/invoke.h"
#include "app/invoke/pyzelto_protocol.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "sdk/models/execution.h"

namespace zelto::invoke {

class LineWriter;

// The adapter closed our standard input.
inline const Error ErrIPCStreamClosed = Error::New("pyzelto ipc stream closed");

// The streams and the hello deadline; tests substitute pipes and a short
// deadline.
struct PyzeltoOptions {
  int in_fd = STDIN_FILENO;
  int out_fd = STDOUT_FILENO;
  std::chrono::nanoseconds hello_timeout = std::chrono::seconds(10);
};

class pyzeltoInvoker final : public Invoker {
 public:
  ~pyzeltoInvoker() override;
  pyzeltoInvoker(const pyzeltoInvoker&) = delete;
  pyzeltoInvoker& operator=(const pyzeltoInvoker&) = delete;

  [[nodiscard]] Result<RawJson> Invoke(const Context& ctx,
                                       const models::ExecutionEvent& event) override;
  [[nodiscard]] Result<RawJson> Docs(const Context& ctx,
                                     const std::optional<models::Service>& service) override;

 private:
  struct Channel;

  friend Result<std::unique_ptr<pyzeltoInvoker>> newPyzeltoInvoker(const Context&, CancelFunc,
                                                                   log::Logger, PyzeltoOptions);
  pyzeltoInvoker(CancelFunc cancel, log::Logger logger, PyzeltoOptions opts);

  Error Hello(const Context& ctx);
  // Writes the request line and waits for the next reply line (with its
  // newline, if it had one).
  [[nodiscard]] Result<std::string> roundTrip(const Context& ctx, std::string_view request);
  // A failed write of a request; one that found the pipe closed ends the run.
  // Called with mu_ held.
  Error WriteFailed(Error e);
  void readReplies();

  PyzeltoOptions opts_;
  std::unique_ptr<LineWriter> out_;
  std::shared_ptr<Channel> replies_;
  CancelFunc cancel_;
  std::mutex mu_;  // held for a whole round trip
  bool output_closed_ = false;  // guarded by mu_
  log::Logger logger_;
  int wake_[2] = {-1, -1};  // written on destruction to stop the reader
  std::thread reader_;
};

// Starts the reader and performs the hello handshake under a deadline of
// opts.hello_timeout derived from ctx. cancel cancels the run; the reader
// calls it when the input ends. On failure the link is torn down again.
[[nodiscard]] Result<std::unique_ptr<pyzeltoInvoker>> newPyzeltoInvoker(const Context& ctx,
                                                                        CancelFunc cancel,
                                                                        log::Logger logger,
                                                                        PyzeltoOptions opts = {});

}  // namespace zelto::invoke
