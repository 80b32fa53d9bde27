// The hand-off between the adapter link's reader and its round trips.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace zelto::invoke {

// A few flags in one futex word, for threads that take turns. A mutex and
// condition variable cost about six system calls a reply (each side wakes
// while the other holds the mutex); here a side sleeps only when it must
// wait, and a change wakes only when someone sleeps: at most two waits and
// two wakes a reply.
class Handoff {
 public:
  // Sets and clears flags (a change with neither still counts) and wakes
  // the sleepers, if any.
  void Change(uint32_t set, uint32_t clear = 0) {
    uint32_t w = word_.load(std::memory_order_relaxed);
    // The count above the flags moves on every change, so a sleeper that
    // looked before a change that leaves the flags as they were (a context's
    // cancellation) still finds the word changed and does not sleep.
    while (!word_.compare_exchange_weak(w, ((w | set) & ~clear) + kCount)) {
    }
    // Pairs with wait_until's count-then-look: either that look sees this
    // change, or this load sees the sleeper counted.
    if (waiters_.load() > 0) Futex(FUTEX_WAKE_PRIVATE, INT_MAX);
  }

  // Sleeps until done(word) holds and returns the word it held for. done
  // may look at state outside the word too, if every change of that state
  // is followed by a change() (at least an empty one).
  template <typename Done>
  uint32_t WaitUntil(Done done) {
    uint32_t w = word_.load();
    while (!done(w)) {
      waiters_.fetch_add(1);
      w = word_.load();
      // The kernel sleeps only while the word still holds w; EINTR and
      // EAGAIN just mean looking again.
      if (!done(w)) Futex(FUTEX_WAIT_PRIVATE, w);
      waiters_.fetch_sub(1);
      w = word_.load();
    }
    return w;
  }

 private:
  static constexpr uint32_t kCount = 1u << 8;  // the flags live below

  void Futex(int op, uint32_t val) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), op, val, nullptr, nullptr, 0);
  }

  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                std::atomic<uint32_t>::is_always_lock_free);
  std::atomic<uint32_t> word_{0};
  std::atomic<int> waiters_{0};  // threads between counting themselves and waking
};

}  // namespace zelto::invoke
