#include "app/invoke/pyzelto.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "app/invoke/line_writer.h"
#include "base/syserror.h"

namespace zelto::invoke {

namespace {

// The capacity asked for the standard streams' pipes (the default maximum
// an unprivileged process may set).
constexpr int kPipeBytes = 1 << 20;
// Reads go into the buffer's free room; when less than this is left it grows.
constexpr size_t kChunk = 64 * 1024;
// A reply line at least this long is handed over with the buffer it was read
// into (and the buffer starts afresh) instead of being copied out of it.
constexpr size_t kHandOverBytes = 64 * 1024;
constexpr size_t kMaxReserve = 64 << 20;

}  // namespace

PyzeltoInvoker::PyzeltoInvoker(CancelFunc cancel, log::Logger logger, PyzeltoOptions opts)
    : opts_(opts),
      out_(std::make_unique<LineWriter>(opts.out_fd)),
      cancel_(std::move(cancel)),
      logger_(std::move(logger)),
      cancel_wake_(std::make_shared<WakeUp>()) {}

PyzeltoInvoker::~PyzeltoInvoker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (watcher_.joinable()) {
    watch_wake_.Signal();
    watcher_.join();
  }
}

Result<std::unique_ptr<PyzeltoInvoker>> NewPyzeltoInvoker(const Context& ctx, CancelFunc cancel,
                                                          log::Logger logger, PyzeltoOptions opts) {
  std::unique_ptr<PyzeltoInvoker> p(new PyzeltoInvoker(std::move(cancel), std::move(logger), opts));
  auto watch_wake = WakeUp::New();
  if (!watch_wake) return Fail(Wrap("create eventfd", watch_wake.error()));
  p->watch_wake_ = std::move(*watch_wake);
  auto cancel_wake = WakeUp::New();
  if (!cancel_wake) return Fail(Wrap("create eventfd", cancel_wake.error()));
  *p->cancel_wake_ = std::move(*cancel_wake);
  // Larger pipes let a long line cross in a few system calls instead of one
  // per 64 KiB. Best effort: the streams may not be pipes, or the system may
  // allow less.
  for (int fd : {opts.in_fd, opts.out_fd}) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
  // Pipes, sockets and terminals report a hang-up to poll. Anything else
  // (a file, /dev/null) never blocks a read: it is read to its end at once.
  struct stat st {};
  bool stat_ok = ::fstat(opts.in_fd, &st) == 0;
  bool hangup_only =
      stat_ok && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(opts.in_fd));
  // A socket whose peer only shut its side of the stream reports that alone.
  short hangup_events = stat_ok && S_ISSOCK(st.st_mode) ? POLLRDHUP : 0;
  p->watcher_ = std::thread(
      [raw = p.get(), hangup_only, hangup_events] { raw->Watch(hangup_only, hangup_events); });
  auto [hctx, hcancel] = Context::WithTimeout(ctx, opts.hello_timeout);
  Error e = p->Hello(hctx);
  hcancel();
  if (e) return Fail(e);
  return p;
}

Error PyzeltoInvoker::Hello(const Context& ctx) {
  std::lock_guard round_trip(mu_);
  auto line = RoundTrip(ctx, {EncodeHelloRequest()});
  if (!line) return Wrap("hello handshake", line.error());
  return HelloOutcome(*line);
}

Result<RawJson> PyzeltoInvoker::Invoke(const Context& ctx, const models::ExecutionEvent& event) {
  const models::Service empty;
  const models::Service& svc = event.service ? *event.service : empty;
  logger_.Info(
      "invoking python service",
      {{"service_id", svc.id}, {"service_name", svc.name}, {"execution_id", event.execution_id}});
  RequestParts request = EncodeExecutionRequestParts(event);
  std::lock_guard round_trip(mu_);
  auto line = RoundTrip(ctx, {request.head, request.payload, request.tail});
  if (!line) return Fail(line.error());
  // A long line that fills the buffer alone moves on with it: a 1 MiB
  // response is neither copied nor held twice. The buffer starts again with
  // room for a reply like this one and a chunk more, so that the next one
  // does not regrow it (a copy, and twice the memory) for its last bytes.
  if (line->size() >= kHandOverBytes && line->data() == in_.data() && in_start_ == in_.size()) {
    std::string owned = std::move(in_);
    in_ = std::string();
    in_.reserve(std::min(owned.size(), kMaxReserve) + kChunk);
    in_start_ = in_scanned_ = 0;
    return ExecutionOutcome(std::move(owned));
  }
  return ExecutionOutcomeIn(*line);
}

Result<RawJson> PyzeltoInvoker::Docs(const Context& ctx,
                                     const std::optional<models::Service>& service) {
  std::lock_guard round_trip(mu_);
  auto line = RoundTrip(ctx, {EncodeDocsRequest(service)});
  if (!line) return Fail(line.error());
  return DocsOutcome(*line);
}

Result<std::string_view> PyzeltoInvoker::RoundTrip(
    const Context& ctx, std::initializer_list<std::string_view> request) {
  // The records so far are on their way before the adapter is waited for.
  log::FlushHeld();
  if (Error e = out_->WriteLine(request)) return Fail(WriteFailed(Wrap("write request", e)));
  if (Error e = out_->Flush()) return Fail(WriteFailed(Wrap("flush request", e)));

  CallbackRegistration reg;
  bool registered = false;
  for (;;) {
    if (auto line = TakeLine()) {
      // The last reply is taken: the run ends once this round trip is over
      // (the watcher does it, as soon as the lock is free).
      if (input_ended_ && !run_ended_ && in_start_ == in_.size()) watch_wake_.Signal();
      return *line;
    }
    if (input_ended_) {
      EndRunIfDrained();
      if (Error e = ctx.Err()) return Fail(e);
      return Fail(kErrIpcStreamClosed);
    }
    if (!registered) {
      registered = true;
      reg = ctx.OnCancel([w = cancel_wake_] { w->Signal(); });
    }
    if (Error e = ctx.Err()) return Fail(e);
    pollfd fds[2] = {{opts_.in_fd, POLLIN, 0}, {cancel_wake_->Fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      input_ended_ = true;
      read_err_ = StreamError("poll", opts_.in_fd, errno);
      continue;
    }
    // A wake-up left over from an earlier round trip's context is drained
    // here; the context itself is looked at on the next turn.
    if (fds[1].revents != 0) cancel_wake_->Drain();
    if (fds[0].revents != 0) ReadSome();
  }
}

std::optional<std::string_view> PyzeltoInvoker::TakeLine() {
  size_t nl = in_.find('\n', std::max(in_scanned_, in_start_));
  if (nl != std::string::npos) {
    std::string_view line(in_.data() + in_start_, nl + 1 - in_start_);
    in_start_ = in_scanned_ = nl + 1;
    return line;
  }
  in_scanned_ = in_.size();
  // The last line may lack its newline; it is still a reply.
  if (input_ended_ && in_start_ < in_.size()) {
    std::string_view line(in_.data() + in_start_, in_.size() - in_start_);
    in_start_ = in_scanned_ = in_.size();
    return line;
  }
  return std::nullopt;
}

void PyzeltoInvoker::ReadSome() {
  // What was taken goes before reading more, so that assembling a line of
  // any length stays linear in its size.
  if (in_start_ == in_.size()) {
    in_.clear();
    in_start_ = in_scanned_ = 0;
  } else if (in_start_ > 0) {
    in_.erase(0, in_start_);
    in_scanned_ -= in_start_;
    in_start_ = 0;
  }
  // Read straight into the buffer's free room; when less than kChunk is
  // left, the buffer doubles (at least kChunk), so a long line regrows a
  // logarithmic number of times. The buffer is kept: a small reply costs no
  // allocation.
  size_t room = in_.capacity() - in_.size();
  size_t want = room >= kChunk ? room : std::max(kChunk, in_.size());
  ssize_t n = 0;
  int read_errno = 0;
  size_t old = in_.size();
  in_.resize_and_overwrite(old + want, [&](char* p, size_t) {
    n = ::read(opts_.in_fd, p + old, want);
    if (n < 0) read_errno = errno;
    return old + static_cast<size_t>(std::max<ssize_t>(n, 0));
  });
  if (n < 0) {
    if (read_errno == EINTR || read_errno == EAGAIN) return;
    read_err_ = StreamError("read", opts_.in_fd, read_errno);
  }
  if (n <= 0) input_ended_ = true;
}

void PyzeltoInvoker::EndRunIfDrained() {
  if (run_ended_ || !input_ended_ || in_start_ < in_.size()) return;
  run_ended_ = true;
  if (read_err_) {
    logger_.Warn("ipc stream read error; shutting down", {{"err", read_err_}});
  } else {
    logger_.Debug("pyzelto closed the ipc stream (EOF); shutting down");
  }
  // Under the lock, so that a round trip that finds the stream closed also
  // finds the run cancelled.
  if (cancel_) cancel_();
}

void PyzeltoInvoker::Watch(bool hangup_only, short hangup_events) {
  // Asks only for a hang-up: arriving replies do not wake this thread, the
  // round trip waiting for them reads them.
  bool watching = hangup_only;
  bool read_through = !hangup_only;
  for (;;) {
    if (read_through) {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      // No writer is left (or reads never block): reading to the end cannot
      // wait. What is read stays for the round trips to take.
      while (!input_ended_) ReadSome();
      EndRunIfDrained();
      read_through = false;
    }
    pollfd fds[2] = {{watching ? opts_.in_fd : -1, hangup_events, 0},
                     {watch_wake_.Fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) continue;  // EINTR: look again
    if (fds[1].revents != 0) watch_wake_.Drain();
    std::lock_guard lock(mu_);
    if (stopping_) break;
    if (fds[0].revents != 0) {
      // A hang-up stays reported: it is acted on once.
      watching = false;
      read_through = true;
      continue;
    }
    EndRunIfDrained();
  }
  // A last reply taken just before the link goes away still ends the run.
  std::lock_guard lock(mu_);
  EndRunIfDrained();
}

Error PyzeltoInvoker::WriteFailed(Error e) {
  // The adapter closed our output: nothing can reach it any more, so the run
  // ends as when it closes our input. Other write errors stay the round
  // trip's own.
  if (ErrnoOf(e) == EPIPE && !output_closed_) {
    output_closed_ = true;
    logger_.Debug("pyzelto closed the ipc stream (broken pipe); shutting down");
    if (cancel_) cancel_();
  }
  return e;
}

}  // namespace zelto::invoke
