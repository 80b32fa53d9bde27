#include "base/suspend_sleep.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace zelto {

namespace {

// A descriptor closed with its last owner: the cancel callback holds one,
// so that it never writes to a number that was closed and reused.
struct OwnedFD {
  int fd;
  explicit OwnedFD(int f) : fd(f) {}
  ~OwnedFD() {
    if (fd >= 0) ::close(fd);
  }
  OwnedFD(const OwnedFD&) = delete;
  OwnedFD& operator=(const OwnedFD&) = delete;
};

}  // namespace

Error SleepCountingSuspend(const Context& ctx, std::chrono::nanoseconds d) {
  if (Error e = ctx.Err()) return e;
  if (d <= std::chrono::nanoseconds::zero()) return Error();
  OwnedFD timer(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC));
  auto wake = std::make_shared<OwnedFD>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Without them (a kernel that lacks them), the steady clock's sleep.
  if (timer.fd < 0 || wake->fd < 0) return Sleep(ctx, d);
  itimerspec when{};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  when.it_value.tv_sec = static_cast<time_t>(secs.count());
  when.it_value.tv_nsec = static_cast<long>((d - secs).count());
  if (::timerfd_settime(timer.fd, 0, &when, nullptr) != 0) return Sleep(ctx, d);
  auto cancel = ctx.OnCancel([wake] {
    const uint64_t one = 1;
    (void)!::write(wake->fd, &one, sizeof one);
  });
  pollfd fds[2] = {{timer.fd, POLLIN, 0}, {wake->fd, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  cancel.Reset();
  return ctx.Err();
}

}  // namespace zelto
