// Advisory locks between processes on companion ".lock" files.
//
// The lock belongs to the descriptor each call opens, so two callers exclude
// each other whether they are two processes or two threads of one.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace zelto::osutils {

// "lock is held by another process".
extern const Error kErrLockHeld;

using LockedFn = std::function<Error()>;

// Runs fn holding an exclusive flock(2) on path + ".lock" (created 0600,
// never written or removed); waits for the lock when wait is true, returns
// kErrLockHeld at once otherwise. fn's result is returned unwrapped.
Error WithLock(const std::string& path, const LockedFn& fn, bool wait);

inline Error WithLock(const std::string& path, const LockedFn& fn) {
  return WithLock(path, fn, true);
}
inline Error TryWithLock(const std::string& path, const LockedFn& fn) {
  return WithLock(path, fn, false);
}

// How a command waits for a lock that another process holds: it says so
// once (on_wait, before the first wait), then tries again every interval
// until the lock is free or ctx ends. With no ctx the wait blocks in
// flock(2) until the holder lets go, saying nothing.
struct LockWait {
  const Context* ctx = nullptr;
  std::chrono::milliseconds interval{500};
  std::function<void()> on_wait;
};

// WithLock that waits as wait says; ends with ctx's error (wrapped as
// "wait for the lock: %w") when ctx ends first.
Error WithLock(const std::string& path, const LockedFn& fn, const LockWait& wait);

}  // namespace zelto::osutils
