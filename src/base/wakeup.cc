#include "base/wakeup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/syserror.h"

namespace zelto {

Result<std::shared_ptr<Wakeup>> Wakeup::New() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(Wrap("eventfd", ErrnoError(errno)));
  return std::shared_ptr<Wakeup>(new Wakeup(fd));
}

Wakeup::~Wakeup() { ::close(fd_); }

void Wakeup::Notify() {
  uint64_t one = 1;
  // Only fails when the counter is full, and then it is readable anyway.
  (void)!::write(fd_, &one, sizeof one);
}

void Wakeup::Clear() {
  uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
}

CallbackRegistration NotifyOnCancel(const Context& ctx, std::shared_ptr<Wakeup> w) {
  return ctx.OnCancel([w = std::move(w)] { w->Notify(); });
}

Error WaitReadable(const Context& ctx, int fd) {
  if (Error e = ctx.Err()) return e;
  // poll(2) skips a negative descriptor and would wait for the context
  // alone; the read reports it.
  if (fd < 0) return Error();
  auto wake = Wakeup::New();
  if (!wake) return wake.error();
  auto reg = NotifyOnCancel(ctx, *wake);
  pollfd fds[2] = {{fd, POLLIN, 0}, {(*wake)->Fd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrap("poll", ErrnoError(errno));
    }
    // The context first: once it has ended, input that arrived with the
    // signal is no answer.
    if (Error e = ctx.Err()) return e;
    if (fds[0].revents != 0) return Error();
    (*wake)->Clear();
  }
}

}  // namespace zelto
