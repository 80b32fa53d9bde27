#include "base/wakeup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <thread>

namespace zelto {
namespace {

bool Readable(const WakeUp& w, int timeout_ms) {
  pollfd p{w.Fd(), POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(WakeUpTest, ASignalFromAnotherThreadWakesAWaiterUntilDrained) {
  auto w = WakeUp::New();
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_FALSE(Readable(*w, 0));
  std::thread signaller([&] { w->Signal(); });
  EXPECT_TRUE(Readable(*w, -1));  // blocks until the other thread signals
  signaller.join();
  w->Signal();  // several signals are taken back by one drain
  w->Drain();
  EXPECT_FALSE(Readable(*w, 0));
  w->Drain();  // nothing to take: returns at once
  EXPECT_FALSE(Readable(*w, 0));
}

TEST(WakeUpTest, OwnsOneNonBlockingCloseOnExecDescriptor) {
  auto w = WakeUp::New();
  ASSERT_TRUE(w);
  int fd = w->Fd();
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  WakeUp moved = std::move(*w);
  EXPECT_EQ(w->Fd(), -1);
  EXPECT_EQ(moved.Fd(), fd);
  { WakeUp gone = std::move(moved); }
  errno = 0;
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace zelto
