// A descriptor that poll(2) can wait on beside others, made readable from
// another thread: how a wait on a pipe or a terminal also ends when its
// context does.
//
// A Wakeup owns its eventfd and is shared (std::shared_ptr) with whoever
// may notify it, so the descriptor stays open until the last notifier is
// gone. Notify and Clear may be called from any thread.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace zelto {

class Wakeup {
 public:
  // A new wake-up, not notified; the system's error when no eventfd can be
  // made (such as "too many open files").
  [[nodiscard]] static Result<std::shared_ptr<Wakeup>> New();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Readable (POLLIN) from the first Notify until Clear.
  int Fd() const { return fd_; }
  void Notify();
  void Clear();

 private:
  explicit Wakeup(int fd) : fd_(fd) {}
  int fd_;
};

// Notifies w when ctx ends, or at once when it has; the registration stops
// that when dropped. The callback keeps w alive, so a cancellation that is
// running while the registration goes away still writes to w's own
// descriptor, never to one reused since.
[[nodiscard]] CallbackRegistration NotifyOnCancel(const Context& ctx, std::shared_ptr<Wakeup> w);

// Waits until fd is readable, at its end or failed (a read then says which),
// or until ctx ends: null, or ctx's error. A failure of the wait itself is
// returned as "poll: <cause>".
Error WaitReadable(const Context& ctx, int fd);

}  // namespace zelto
