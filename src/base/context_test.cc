#include "base/context.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace zelto {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = Context::with_cancel(Context::background());
  auto [child, child_cancel] = Context::with_cancel(parent);
  int calls = 0;
  auto reg = child.on_cancel([&] { calls++; });
  EXPECT_FALSE(child.done());
  cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(is(child.err(), ErrCanceled));
  EXPECT_EQ(child.err().message(), "context canceled");
  cancel();
  child_cancel();
  EXPECT_EQ(calls, 1);
  // Registering after the fact runs at once.
  auto late = child.on_cancel([&] { calls++; });
  EXPECT_EQ(calls, 2);
}

TEST(ContextTest, ChildCancelLeavesParent) {
  auto [parent, cancel] = Context::with_cancel(Context::background());
  auto [child, child_cancel] = Context::with_cancel(parent);
  child_cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
}

TEST(ContextTest, DeadlineFiresCallbacks) {
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 10ms);
  std::promise<void> fired;
  auto reg = ctx.on_cancel([&] { fired.set_value(); });
  fired.get_future().wait();
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(is(ctx.err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.err().message(), "context deadline exceeded");
}

// The timer sleeps until the earliest deadline it knows; one that comes
// before it must wake it.
TEST(ContextTest, EarlierDeadlineAfterALaterOneStillFires) {
  auto [late, lc] = Context::with_timeout(Context::background(), 1h);
  auto [soon, sc] = Context::with_timeout(Context::background(), 5ms);
  EXPECT_TRUE(soon.wait(1h));
  EXPECT_TRUE(is(soon.err(), ErrDeadlineExceeded));
  EXPECT_FALSE(late.done());
}

// Contexts that end before their deadline take it out of the timer, however
// they end; otherwise a busy agent would pile up one entry per request.
TEST(ContextTest, EndedContextsLeaveNoDeadlineBehind) {
  size_t before = detail::pending_deadlines();
  for (int i = 0; i < 100; i++) {
    auto [a, ac] = Context::with_timeout(Context::background(), 1h);
    auto [b, bc] = Context::with_timeout(a, 1h);
    if (i % 2 == 0) ac();  // cancelled through its parent, or just dropped
  }
  {
    auto [kept, kc] = Context::with_timeout(Context::background(), 1h);
    EXPECT_EQ(detail::pending_deadlines(), before + 1);
  }
  EXPECT_EQ(detail::pending_deadlines(), before);
}

TEST(ContextTest, ChildInheritsParentDeadlineAndError) {
  auto [parent, pc] = Context::with_timeout(Context::background(), 5ms);
  auto [child, cc] = Context::with_timeout(parent, 1h);
  EXPECT_EQ(child.deadline(), parent.deadline());
  EXPECT_TRUE(child.wait(1h));
  EXPECT_TRUE(is(child.err(), ErrDeadlineExceeded));
}

TEST(ContextTest, SleepReturnsEarlyOnCancel) {
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  std::thread t([c = cancel] { c(); });
  Error e = sleep(ctx, 1h);
  t.join();
  EXPECT_TRUE(is(e, ErrCanceled));
  EXPECT_FALSE(sleep(Context::background(), 1ms));
}

TEST(ContextTest, DroppedRegistrationDoesNotRun) {
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  int calls = 0;
  {
    auto reg = ctx.on_cancel([&] { calls++; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace zelto
