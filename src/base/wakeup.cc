#include "base/wakeup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "base/syserror.h"

namespace zelto {

Result<WakeUp> WakeUp::New() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(ErrnoError(errno));
  return WakeUp(fd);
}

WakeUp& WakeUp::operator=(WakeUp&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

WakeUp::~WakeUp() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeUp::Signal() const {
  const uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WakeUp::Drain() const {
  uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
}

Error WaitReadable(const Context& ctx, int fd) {
  if (Error e = ctx.Err()) return e;
  // poll(2) skips a negative descriptor and would wait for the context
  // alone; the read reports it.
  if (fd < 0) return Error();
  auto made = WakeUp::New();
  if (!made) return Wrap("eventfd", made.error());
  // Shared with the cancellation callback, so that a cancellation running
  // while the registration goes away still writes to this descriptor, never
  // to one reused since.
  auto wake = std::make_shared<WakeUp>(std::move(*made));
  auto reg = ctx.OnCancel([wake] { wake->Signal(); });
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake->Fd(), POLLIN, 0}};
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
    wake->Drain();
  }
}

}  // namespace zelto
