// Advisory locks between processes on companion ".lock" files.
//
// The lock belongs to the descriptor each call opens, so two callers exclude
// each other whether they are two processes or two threads of one.
#pragma once

#include <functional>
#include <string>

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

}  // namespace zelto::osutils
