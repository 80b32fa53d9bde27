// Turns SIGINT and SIGTERM into the cancellation of a context.
//
// Construct it on the main thread before any other thread starts: it blocks
// the two signals in the calling thread (threads started later inherit the
// mask) and watches them on a thread of its own. While it lives, further
// signals only cancel again, which does nothing.
#pragma once

#include <signal.h>

#include <thread>

#include "base/context.h"
#include "base/wakeup.h"

namespace zelto {

class SignalWatcher {
 public:
  // The context ends with cause: kErrCanceled unless told otherwise, such as
  // kErrInterrupted for a command a person runs.
  explicit SignalWatcher(const Context& parent);
  SignalWatcher(const Context& parent, Error cause);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Cancelled on the first SIGINT or SIGTERM, with the cause given.
  const Context& GetContext() const { return ctx_; }
  // Stops watching and restores the previous signal mask.
  void Stop();

 private:
  Context ctx_;
  CancelCauseFunc cancel_;
  Error cause_;
  sigset_t old_mask_{};
  int sigfd_ = -1;
  WakeUp wake_;
  std::thread thread_;
};

}  // namespace zelto
