// A sleep whose time also runs while the machine is suspended.
//
// The steady clock stops while a laptop sleeps, so a wait measured on it
// resumes afterwards with its remaining time still to go: a back-off of a
// minute computed before an hour's sleep would still hold the agent up for
// the rest of that minute after waking. This one ends as soon as the
// machine wakes once the time has passed.
//
// Thread-safety: may be called from any thread.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/error.h"

namespace zelto {

// Sleeps for d of time that counts suspended time too, returning early with
// the context's error when it ends.
Error SleepCountingSuspend(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace zelto
