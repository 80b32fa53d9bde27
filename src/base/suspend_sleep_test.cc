/*
 * Tests SleepCountingSuspend: a short sleep lasts at least its time, and a zero one returns no
 * error at once. A cancelled context or an expired timeout ends an hour's sleep with a canceled or
 * deadline-exceeded error, and a context that has already ended returns its error without
 * sleeping.
 */
#include "base/suspend_sleep.h"

#include <gtest/gtest.h>

#include <thread>

namespace zelto {
namespace {

TEST(SuspendSleepTest, SleepsItsTime) {
  auto start = Clock::now();
  EXPECT_FALSE(SleepCountingSuspend(Context::Background(), std::chrono::milliseconds(30)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_FALSE(SleepCountingSuspend(Context::Background(), std::chrono::nanoseconds::zero()));
}

TEST(SuspendSleepTest, EndsWithTheContext) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The cancel may run before or during the wait; either way the result is kErrCanceled.
  std::thread canceller([&cancel = cancel] { cancel(); });
  // An hour: only the cancellation can end it.
  Error err = SleepCountingSuspend(ctx, std::chrono::hours(1));
  canceller.join();
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.Message();
  // Already ended: at once.
  EXPECT_TRUE(Is(SleepCountingSuspend(ctx, std::chrono::hours(1)), kErrCanceled));
}

TEST(SuspendSleepTest, EndsAtTheContextsDeadline) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  EXPECT_TRUE(Is(SleepCountingSuspend(ctx, std::chrono::hours(1)), kErrDeadlineExceeded));
  cancel();
}

}  // namespace
}  // namespace zelto
