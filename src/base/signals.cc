#include "base/signals.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace zelto {

SignalWatcher::SignalWatcher(const Context& parent) : SignalWatcher(parent, kErrCanceled) {}

SignalWatcher::SignalWatcher(const Context& parent, Error cause) : cause_(std::move(cause)) {
  auto [ctx, cancel] = Context::WithCancelCause(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  sigfd_ = signalfd(-1, &set, SFD_CLOEXEC);
  if (auto w = WakeUp::New()) wake_ = std::move(*w);
  thread_ = std::thread([this] {
    pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wake_.Fd(), POLLIN, 0}};
    for (;;) {
      int n = poll(fds, 2, -1);
      if (n < 0) continue;
      if (fds[1].revents) return;
      if (fds[0].revents) {
        signalfd_siginfo info;
        if (read(sigfd_, &info, sizeof info) > 0) cancel_(cause_);
      }
    }
  });
}

void SignalWatcher::Stop() {
  if (!thread_.joinable()) return;
  wake_.Signal();
  thread_.join();
  close(sigfd_);
  wake_ = WakeUp();
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

SignalWatcher::~SignalWatcher() { Stop(); }

}  // namespace zelto
