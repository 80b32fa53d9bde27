// Cancellation with an optional deadline, handed down every call chain.
//
// A Context is a shared handle; copies see the same state. Cancelling a
// context cancels its descendants. Callbacks registered with OnCancel run
// once, on the cancelling thread (or at once when already cancelled); they
// must be quick and must not block (they wake sleeping work up).
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace zelto {

// "context canceled" and "context deadline exceeded".
extern const Error kErrCanceled;
extern const Error kErrDeadlineExceeded;
// "interrupted": a cancellation by the person running the command (SIGINT
// or SIGTERM, Ctrl-C), as the commands they run report it. It wraps
// kErrCanceled, so whoever asks whether a context was cancelled finds it.
extern const Error kErrInterrupted;

using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
// Deadlines the timer still watches (for tests).
size_t PendingDeadlines();
}  // namespace detail

class Context;
using CancelFunc = std::function<void()>;
// Ends a context with cause as its Err(); see Context::WithCancelCause.
using CancelCauseFunc = std::function<void(const Error& cause)>;

// Unregisters its callback when destroyed (or when reset).
class CallbackRegistration {
 public:
  CallbackRegistration() = default;
  CallbackRegistration(const CallbackRegistration&) = delete;
  CallbackRegistration& operator=(const CallbackRegistration&) = delete;
  CallbackRegistration(CallbackRegistration&& o) noexcept;
  CallbackRegistration& operator=(CallbackRegistration&& o) noexcept;
  ~CallbackRegistration();
  void Reset();

 private:
  friend class Context;
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();
  // A child that is cancelled by the returned function or with its parent.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // As WithCancel, but the returned function says why: the child (and its
  // descendants) report cause as Err(). A cause should wrap kErrCanceled, so
  // that Is(err, kErrCanceled) still holds for whoever only asks that.
  static std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
  // As WithCancel, also cancelled with kErrDeadlineExceeded after d.
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                    std::chrono::nanoseconds d);

  bool Done() const;
  // Null while not done; kErrCanceled or kErrDeadlineExceeded after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn when the context is cancelled; at once (on this thread) if it is
  // already. The callback is dropped when the registration is destroyed.
  [[nodiscard]] CallbackRegistration OnCancel(std::function<void()> fn) const;

  // Blocks until the context is done or timeout passes; true when done.
  bool Wait(std::chrono::nanoseconds timeout) const;

 private:
  std::shared_ptr<detail::ContextState> state_;  // null for background
};

// Sleeps for d, returning early with the context's error when it ends.
Error Sleep(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace zelto
