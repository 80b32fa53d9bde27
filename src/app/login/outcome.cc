#include "app/login/outcome.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/strings.h"

namespace zelto::login {

namespace {

void WakeWaiter(int fd) {
  uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

bool AwaitCallback(const Context& ctx, OutcomeSlots& slots, Clock::time_point deadline) {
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
  auto wake = ctx.OnCancel([&slots] { WakeWaiter(slots.wakefd); });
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
    pollfd fds[2] = {{slots.wakefd, POLLIN, 0}, {term.in_fd, POLLIN, 0}};
    int n = poll(fds, reading ? 2 : 1, static_cast<int>(std::min<long long>(left_ms, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Nothing to poll with: the callback alone, as without a terminal.
      arrived = AwaitCallback(ctx, slots, deadline);
      break;
    }
    if (fds[0].revents != 0) {
      uint64_t count;
      (void)!read(slots.wakefd, &count, sizeof count);
    }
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
      break;
    }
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

OutcomeSlots::~OutcomeSlots() {
  if (wakefd >= 0) close(wakefd);
}

bool OutcomeSlots::WatchWithDescriptor() {
  if (wakefd < 0) wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return wakefd >= 0;
}

void OutcomeSlots::PutCode(std::string c) {
  std::lock_guard lock(mu);
  if (code) return;
  code = std::move(c);
  if (first == kNone) first = kCode;
  cv.notify_all();
  if (wakefd >= 0) WakeWaiter(wakefd);
}

void OutcomeSlots::PutError(Error e) {
  std::lock_guard lock(mu);
  if (err) return;
  err = std::move(e);
  if (first == kNone) first = kError;
  cv.notify_all();
  if (wakefd >= 0) WakeWaiter(wakefd);
}

bool OutcomeSlots::Arrived() {
  std::lock_guard lock(mu);
  return first != kNone;
}

bool AwaitOutcome(const Context& ctx, OutcomeSlots& slots, Clock::time_point deadline,
                  const std::optional<PasteTerminal>& terminal, const std::string& state) {
  if (!terminal || slots.wakefd < 0) return AwaitCallback(ctx, slots, deadline);
  return AwaitCallbackOrPaste(ctx, slots, deadline, *terminal, state);
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace zelto::login
