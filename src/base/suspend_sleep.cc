#include "base/suspend_sleep.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include "base/wakeup.h"

namespace zelto {

Error SleepCountingSuspend(const Context& ctx, std::chrono::nanoseconds d) {
  if (Error e = ctx.Err()) return e;
  if (d <= std::chrono::nanoseconds::zero()) return Error();
  const int timer = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
  // Without one (a kernel that lacks it), the steady clock's sleep.
  if (timer < 0) return Sleep(ctx, d);
  itimerspec when{};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  when.it_value.tv_sec = static_cast<time_t>(secs.count());
  when.it_value.tv_nsec = static_cast<long>((d - secs).count());
  Error err =
      ::timerfd_settime(timer, 0, &when, nullptr) == 0 ? WaitReadable(ctx, timer) : Sleep(ctx, d);
  ::close(timer);
  // Only the context's end stops the sleep early: a wait that failed by
  // itself sleeps on the steady clock instead.
  if (err && !ctx.Done()) err = Sleep(ctx, d);
  return err;
}

}  // namespace zelto
