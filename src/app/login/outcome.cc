/*
 * Waits for a login's outcome and fills the slots that carry it. Without a terminal the wait is on
 * the condition variable under slots.mu. With one, it polls the slots' wake-up descriptor and the
 * terminal input, and a pasted line that passes CheckPastedAddress goes through the same PutCode
 * or PutError as the callback. WatchWithDescriptor must succeed before AwaitOutcome for the
 * terminal wait to be taken.
 */
#include "app/login/outcome.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/strings.h"

namespace zelto::login {

namespace {

bool AwaitCallback(const Context& ctx, OutcomeSlots& slots, Clock::time_point deadline) {
  // The hook takes slots.mu before notifying, so a cancel cannot fall between the predicate check
  // and the sleep and be missed.
  auto wake = ctx.OnCancel([&slots] {
    std::lock_guard lock(slots.mu);
    slots.cv.notify_all();
  });
  std::unique_lock lock(slots.mu);
  return slots.cv.wait_until(lock, deadline,
                             [&] { return slots.first != OutcomeSlots::kNone || ctx.Done(); });
}

// AwaitOutcome on a terminal.
bool AwaitCallbackOrPaste(const Context& ctx, OutcomeSlots& slots, Clock::time_point deadline,
                          const PasteTerminal& term, const std::string& state) {
  // Cancellation signals the descriptor so that a blocked poll returns.
  auto wake = ctx.OnCancel([&slots] { slots.wake.Signal(); });
  WriteAll(term.out_fd, kPastePrompt);
  PasteLines lines;
  bool reading = true;
  bool pasted = false;
  bool arrived = false;
  for (;;) {
    arrived = slots.Arrived();
    if (arrived || ctx.Done()) break;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd fds[2] = {{slots.wake.Fd(), POLLIN, 0}, {term.in_fd, POLLIN, 0}};
    // Once input has ended only the wake-up is polled. The timeout is rounded up and clamped to
    // INT_MAX, so 0.4 ms left waits 1 ms instead of spinning at 0.
    int n = poll(fds, reading ? 2 : 1, static_cast<int>(std::min<long long>(left_ms, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Nothing to poll with: the callback alone, as without a terminal.
      arrived = AwaitCallback(ctx, slots, deadline);
      break;
    }
    // Drained, or the descriptor would stay readable and poll would return at once on every turn.
    if (fds[0].revents != 0) slots.wake.Drain();
    if (!reading || fds[1].revents == 0) continue;
    // The input ended (or hung up): the browser's callback may still come.
    reading = lines.ReadFrom(term.in_fd);
    while (auto line = lines.Next()) {
      if (TrimSpaceView(*line).empty()) {
        WriteAll(term.out_fd, kPastePrompt);
        continue;
      }
      PasteVerdict v = CheckPastedAddress(*line, state);
      if (v.kind == PasteVerdict::kCode) {
        slots.PutCode(std::move(v.code));
      } else if (v.kind == PasteVerdict::kProviderError) {
        slots.PutError(std::move(v.error));
      } else {
        WriteAll(term.out_fd,
                 std::string(kPasteRefused) + v.reason + "\n" + std::string(kPastePrompt));
        continue;
      }
      pasted = true;
      // Lines still buffered after an accepted one are dropped with lines. Arrived is then true,
      // so the next turn ends the loop.
      break;
    }
    // Runs once, because later turns continue at the check above while not reading.
    if (!reading && !pasted) WriteAll(term.out_fd, "\n");
  }
  if (!pasted && reading) {
    // The prompt still waits on its line: end it, and drop a half-typed
    // address so that it does not become the answer to the next question.
    WriteAll(term.out_fd, "\n");
    tcflush(term.in_fd, TCIFLUSH);
  }
  return arrived;
}

}  // namespace

bool OutcomeSlots::WatchWithDescriptor() {
  if (wake.Fd() < 0) {
    // Made only once; later calls keep the existing descriptor.
    if (auto made = WakeUp::New()) wake = std::move(*made);
  }
  return wake.Fd() >= 0;
}

void OutcomeSlots::PutCode(std::string c) {
  std::lock_guard lock(mu);
  // A repeated code is dropped. A code arriving after an error is still stored, but first stays
  // kError.
  if (code) return;
  code = std::move(c);
  if (first == kNone) first = kCode;
  cv.notify_all();
  if (wake.Fd() >= 0) wake.Signal();
}

void OutcomeSlots::PutError(Error e) {
  std::lock_guard lock(mu);
  if (err) return;
  err = std::move(e);
  if (first == kNone) first = kError;
  cv.notify_all();
  if (wake.Fd() >= 0) wake.Signal();
}

bool OutcomeSlots::Arrived() {
  std::lock_guard lock(mu);
  return first != kNone;
}

bool AwaitOutcome(const Context& ctx, OutcomeSlots& slots, Clock::time_point deadline,
                  const std::optional<PasteTerminal>& terminal, const std::string& state) {
  // Without a descriptor the terminal is ignored.
  if (!terminal || slots.wake.Fd() < 0) return AwaitCallback(ctx, slots, deadline);
  return AwaitCallbackOrPaste(ctx, slots, deadline, *terminal, state);
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write or an error other than EINTR drops the unwritten rest.
    if (n <= 0) break;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace zelto::login
