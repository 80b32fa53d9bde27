// The link to the pyzelto language adapter, which spawned this process and
// holds the other ends of its standard streams.
//
// Framing: one compact JSON object per line, "\n"-terminated, requests on our
// standard output and replies on our standard input, protocol version 1.
// Requests and replies strictly alternate: a reply belongs to the request
// written just before it. Lines may be of any length.
//
// The round trip reads its reply itself, on the calling thread: one poll
// over the input and a descriptor that the caller's context wakes, reading
// straight into a buffer the link keeps. A line that arrives while no
// request waits stays where it is and answers the next request. A watcher
// thread sleeps until the input is hung up (no reader of replies, no
// hand-off): when the input ends with no reply left to take it cancels the
// run (through the cancel operation given at construction), and every later
// round trip fails with kErrIpcStreamClosed. A request that cannot be written
// because the adapter closed our output cancels the run the same way. A
// reply of type "error" fails with a ServiceError.
#pragma once

#include <unistd.h>

#include <chrono>
#include <initializer_list>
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
#include "base/wakeup.h"
#include "sdk/models/execution.h"

namespace zelto::invoke {

class LineWriter;

// The adapter closed our standard input.
inline const Error kErrIpcStreamClosed = Error::New("pyzelto ipc stream closed");

// The streams and the hello deadline; tests substitute pipes and a short
// deadline.
inline constexpr std::chrono::seconds kHelloTimeout{10};

struct PyzeltoOptions {
  int in_fd = STDIN_FILENO;
  int out_fd = STDOUT_FILENO;
  // How long a starting adapter has to say hello before the run gives up.
  std::chrono::nanoseconds hello_timeout = kHelloTimeout;
};

class PyzeltoInvoker final : public Invoker {
 public:
  ~PyzeltoInvoker() override;
  PyzeltoInvoker(const PyzeltoInvoker&) = delete;
  PyzeltoInvoker& operator=(const PyzeltoInvoker&) = delete;

  [[nodiscard]] Result<RawJson> Invoke(const Context& ctx,
                                       const models::ExecutionEvent& event) override;
  [[nodiscard]] Result<RawJson> Docs(const Context& ctx,
                                     const std::optional<models::Service>& service) override;

 private:
  friend Result<std::unique_ptr<PyzeltoInvoker>> NewPyzeltoInvoker(const Context&, CancelFunc,
                                                                   log::Logger, PyzeltoOptions);
  PyzeltoInvoker(CancelFunc cancel, log::Logger logger, PyzeltoOptions opts);

  Error Hello(const Context& ctx);
  // Writes the request line (given in parts) and reads the next reply line (with its
  // newline, if it had one), which stays valid while mu_ is held. Called
  // with mu_ held.
  [[nodiscard]] Result<std::string_view> RoundTrip(const Context& ctx,
                                                   std::initializer_list<std::string_view> request);
  // A failed write of a request; one that found the pipe closed ends the run.
  // Called with mu_ held.
  Error WriteFailed(Error e);
  // The next complete line in the buffer, or, once the input has ended,
  // what is left of it; empty when neither. Called with mu_ held.
  std::optional<std::string_view> TakeLine();
  // One read into the buffer's free room; notes the end of the input or a
  // read error. Called with mu_ held.
  void ReadSome();
  // Logs the end of the input and cancels the run, once, when no reply is
  // left to take. Called with mu_ held.
  void EndRunIfDrained();
  // The watcher thread's body: waits for the input's hang-up (or, for input
  // whose reads never block, reads it at once) and ends the run when it is
  // drained.
  void Watch(bool hangup_only, short hangup_events);

  PyzeltoOptions opts_;
  std::unique_ptr<LineWriter> out_;
  CancelFunc cancel_;
  std::mutex mu_;               // held for a whole round trip and its decoding
  bool output_closed_ = false;  // guarded by mu_
  // Input read so far (guarded by mu_): in_[in_start_, end) is not yet taken
  // and in_[in_start_, in_scanned_) holds no newline, so each byte is
  // searched once.
  std::string in_;
  size_t in_start_ = 0;
  size_t in_scanned_ = 0;
  bool input_ended_ = false;  // EOF or a read error; guarded by mu_
  Error read_err_;            // guarded by mu_
  bool run_ended_ = false;    // the end was logged and the run cancelled; guarded by mu_
  bool stopping_ = false;     // the link is being destroyed; guarded by mu_
  log::Logger logger_;
  // Signalled when a round trip's context ends; shared with the context's
  // callback, which may run after the round trip has returned.
  std::shared_ptr<WakeUp> cancel_wake_;
  WakeUp watch_wake_;  // wakes the watcher
  std::thread watcher_;
};

// Starts the watcher and performs the hello handshake under a deadline of
// opts.hello_timeout derived from ctx. cancel cancels the run; the link
// calls it when the input ends. On failure the link is torn down again.
[[nodiscard]] Result<std::unique_ptr<PyzeltoInvoker>> NewPyzeltoInvoker(const Context& ctx,
                                                                        CancelFunc cancel,
                                                                        log::Logger logger,
                                                                        PyzeltoOptions opts = {});

}  // namespace zelto::invoke
