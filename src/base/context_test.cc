#include "base/context.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace zelto {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithCancel(parent);
  int calls = 0;
  auto reg = child.OnCancel([&] { calls++; });
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), kErrCanceled));
  EXPECT_EQ(child.Err().Message(), "context canceled");
  cancel();
  child_cancel();
  EXPECT_EQ(calls, 1);
  // Registering after the fact runs at once.
  auto late = child.OnCancel([&] { calls++; });
  EXPECT_EQ(calls, 2);
}

TEST(ContextTest, ChildCancelLeavesParent) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, DeadlineFiresCallbacks) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  std::promise<void> fired;
  auto reg = ctx.OnCancel([&] { fired.set_value(); });
  fired.get_future().wait();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), kErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
}

// The timer sleeps until the earliest deadline it knows; one that comes
// before it must wake it.
TEST(ContextTest, EarlierDeadlineAfterALaterOneStillFires) {
  auto [late, lc] = Context::WithTimeout(Context::Background(), 1h);
  auto [soon, sc] = Context::WithTimeout(Context::Background(), 5ms);
  EXPECT_TRUE(soon.Wait(1h));
  EXPECT_TRUE(Is(soon.Err(), kErrDeadlineExceeded));
  EXPECT_FALSE(late.Done());
}

// Contexts that end before their deadline take it out of the timer, however
// they end; otherwise a busy agent would pile up one entry per request.
TEST(ContextTest, EndedContextsLeaveNoDeadlineBehind) {
  size_t before = detail::PendingDeadlines();
  for (int i = 0; i < 100; i++) {
    auto [a, ac] = Context::WithTimeout(Context::Background(), 1h);
    auto [b, bc] = Context::WithTimeout(a, 1h);
    if (i % 2 == 0) ac();  // cancelled through its parent, or just dropped
  }
  {
    auto [kept, kc] = Context::WithTimeout(Context::Background(), 1h);
    EXPECT_EQ(detail::PendingDeadlines(), before + 1);
  }
  EXPECT_EQ(detail::PendingDeadlines(), before);
}

TEST(ContextTest, ChildInheritsParentDeadlineAndError) {
  auto [parent, pc] = Context::WithTimeout(Context::Background(), 5ms);
  auto [child, cc] = Context::WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.Wait(1h));
  EXPECT_TRUE(Is(child.Err(), kErrDeadlineExceeded));
}

TEST(ContextTest, SleepReturnsEarlyOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] { c(); });
  Error e = Sleep(ctx, 1h);
  t.join();
  EXPECT_TRUE(Is(e, kErrCanceled));
  EXPECT_FALSE(Sleep(Context::Background(), 1ms));
}

TEST(ContextTest, DroppedRegistrationDoesNotRun) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int calls = 0;
  {
    auto reg = ctx.OnCancel([&] { calls++; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
}

// A cancellation that says why: the cause reaches the descendants, and a
// caller that only asks whether the context was cancelled still finds it.
TEST(ContextTest, CancelCauseReachesDescendants) {
  auto [parent, cancel] = Context::WithCancelCause(Context::Background());
  auto [child, child_cancel] = Context::WithCancel(parent);
  auto [timed, timed_cancel] = Context::WithTimeout(child, std::chrono::hours(1));
  cancel(kErrInterrupted);
  for (const Context* c : {&parent, &child, &timed}) {
    EXPECT_TRUE(c->Err().Same(kErrInterrupted));
    EXPECT_TRUE(Is(c->Err(), kErrCanceled));
    EXPECT_EQ(c->Err().Message(), "interrupted");
  }
  // The first cause stays.
  cancel(kErrDeadlineExceeded);
  EXPECT_TRUE(parent.Err().Same(kErrInterrupted));
  // No cause: plain cancellation.
  auto [other, other_cancel] = Context::WithCancelCause(Context::Background());
  other_cancel(Error());
  EXPECT_TRUE(other.Err().Same(kErrCanceled));
}

}  // namespace
}  // namespace zelto
