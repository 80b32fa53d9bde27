// How a login meets its outcome: the one-item hand-over slots that the
// callback handler (and, on a terminal, the pasted address) fill, and the
// login's wait on them.
//
// Thread-safety: the slots may be filled from any thread while one thread
// waits; the waits are for the login's own thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/httpserver/server.h"
#include "app/login/paste.h"
#include "app/login/pkce.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wakeup.h"

namespace zelto::login {

// The two one-item slots, one for a code and one for an error. The first
// outcome to arrive is the one the login takes; a later one is dropped
// without blocking whoever brought it. The browser that brought the code is
// answered through page once the login knows whether it succeeded. Shared
// by the login and the callback server's handler, whichever lives longer.
struct OutcomeSlots {
  enum Kind { kNone, kCode, kError };

  OutcomeSlots() = default;
  OutcomeSlots(const OutcomeSlots&) = delete;
  OutcomeSlots& operator=(const OutcomeSlots&) = delete;

  // For a wait that polls descriptors (the terminal) rather than the
  // condition variable: a wake-up signalled with each outcome. False when
  // none could be made.
  bool WatchWithDescriptor();

  void PutCode(std::string c);
  void PutError(Error e);
  bool Arrived();

  std::shared_ptr<httpserver::LaterAnswer> page =
      std::make_shared<httpserver::LaterAnswer>(kOutcomePageWait);

  std::mutex mu;
  std::condition_variable cv;
  Kind first = kNone;
  std::optional<std::string> code;
  std::optional<Error> err;
  WakeUp wake;  // see WatchWithDescriptor
};

// Waits for an outcome, the end of ctx or the deadline; true when an outcome
// arrived. With a terminal (and slots watched with a descriptor) it also
// asks for the address the browser was sent to: a pasted address that passes
// the callback's checks against state fills the same slots, so whichever
// comes first ends the wait, and a refused one says why and asks again. The
// terminal is read only when poll says it has input, so the context and the
// callback still end the wait at once.
bool AwaitOutcome(const Context& ctx, OutcomeSlots& slots, Clock::time_point deadline,
                  const std::optional<PasteTerminal>& terminal, const std::string& state);

// Writes all of text to fd in as few writes as it takes, so that the lines
// are not interleaved with other output; a failure is dropped (the login
// does not depend on being seen).
void WriteAll(int fd, std::string_view text);

}  // namespace zelto::login
