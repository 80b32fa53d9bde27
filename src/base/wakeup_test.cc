/*
 * Tests WakeUp and WaitReadable on real descriptors. A signal from another thread makes the
 * eventfd readable until one drain, and the descriptor is close-on-exec, non-blocking and closed
 * with its last owner. Input on a pipe, or the end of it, ends a wait; cancelling the context ends
 * a blocked wait with the cause that was given.
 */
#include "base/wakeup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

namespace zelto {
namespace {

// The state letter of thread tid ('S' while it sleeps in a wait).
char WaiterState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  // The command name in parentheses may itself hold ')', so the state letter is looked for two
  // characters after the last one; a short or unreadable file gives '?'.
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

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
  // Moving leaves -1 behind, so only the last owner closes the descriptor; once it is gone, fcntl
  // fails with EBADF.
  errno = 0;
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(WaitReadableTest, InputOrItsEndEndsTheWait) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_FALSE(WaitReadable(Context::Background(), fds[0]));
  char c;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[1]);
  EXPECT_FALSE(WaitReadable(Context::Background(), fds[0]));
  ::close(fds[0]);
}

TEST(WaitReadableTest, TheContextEndsTheWait) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto [ctx, cancel] = Context::WithCancelCause(Context::Background());
  std::atomic<pid_t> tid{0};
  Error got = Error::New("not run");
  std::thread t([&, ctx = ctx] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    got = WaitReadable(ctx, fds[0]);
  });
  while (tid == 0) std::this_thread::yield();
  while (WaiterState(tid) != 'S') std::this_thread::yield();
  // Cancelling only once the thread sleeps (state 'S') makes the poll, not the early context
  // check, the step that sees the cancellation.
  cancel(kErrInterrupted);
  t.join();
  EXPECT_TRUE(got.Same(kErrInterrupted)) << got.Message();
  // Ended already: no wait, even with input there.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_TRUE(WaitReadable(ctx, fds[0]).Same(kErrInterrupted));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace zelto
