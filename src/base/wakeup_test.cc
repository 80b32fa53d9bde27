#include "base/wakeup.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace zelto {
namespace {

// The state letter of thread tid ('S' while it sleeps in a wait).
char WaiterState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(WakeupTest, NotifyThenClear) {
  auto w = Wakeup::New();
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_FALSE(Readable((*w)->Fd()));
  (*w)->Notify();
  (*w)->Notify();
  EXPECT_TRUE(Readable((*w)->Fd()));
  (*w)->Clear();
  EXPECT_FALSE(Readable((*w)->Fd()));
}

TEST(WakeupTest, NotifyOnCancelOnlyWhileRegistered) {
  auto w = Wakeup::New();
  ASSERT_TRUE(w);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  { auto reg = NotifyOnCancel(ctx, *w); }
  cancel();
  EXPECT_FALSE(Readable((*w)->Fd()));
  // Registered after the end: notified at once.
  auto reg = NotifyOnCancel(ctx, *w);
  EXPECT_TRUE(Readable((*w)->Fd()));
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
