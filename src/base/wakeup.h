// A wake-up for a thread that waits in poll(2): Signal, from any thread or a
// context's cancellation callback, makes Fd() readable until Drain. It owns
// one eventfd (non-blocking, closed on exec) and closes it when it goes
// away; Signal and Drain may be called from any thread while it lives.
//
// WaitReadable builds on it: a wait on a pipe or a terminal that also ends
// when its context does.
#pragma once

#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace zelto {

class WakeUp {
 public:
  // The system's refusal is the errno's text ("too many open files").
  [[nodiscard]] static Result<WakeUp> New();

  WakeUp() = default;  // no descriptor: Fd() is -1
  WakeUp(WakeUp&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  WakeUp& operator=(WakeUp&& o) noexcept;
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;
  ~WakeUp();

  int Fd() const { return fd_; }
  void Signal() const;
  // Takes back every Signal so far; does not block.
  void Drain() const;

 private:
  explicit WakeUp(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Waits until fd is readable, at its end or failed (a read then says which),
// or until ctx ends: null, or ctx's error. A failure of the wait itself is
// returned as "poll: <cause>".
Error WaitReadable(const Context& ctx, int fd);

}  // namespace zelto
