#include "app/invoke/pyzelto.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "app/invoke/handoff.h"
#include "app/invoke/line_writer.h"
#include "base/syserror.h"

namespace zelto::invoke {

namespace {

// The capacity asked for the standard streams' pipes (the default maximum
// an unprivileged process may set).
constexpr int kPipeBytes = 1 << 20;

}  // namespace

// The unbuffered hand-off from the reader to the waiting round trip. Shared
// with context callbacks, which may run after a round trip has returned.
struct pyzeltoInvoker::Channel {
  static constexpr uint32_t kLine = 1;      // line holds a reply, until a round trip takes it
  static constexpr uint32_t kClosed = 2;    // the input ended
  static constexpr uint32_t kStopping = 4;  // the link is being destroyed
  Handoff state;
  // The reader's while kLine is clear, the round trip's while it is set;
  // the flag's change orders their accesses.
  std::string line;
};

pyzeltoInvoker::pyzeltoInvoker(CancelFunc cancel, log::Logger logger, PyzeltoOptions opts)
    : opts_(opts),
      out_(std::make_unique<LineWriter>(opts.out_fd)),
      replies_(std::make_shared<Channel>()),
      cancel_(std::move(cancel)),
      logger_(std::move(logger)) {}

pyzeltoInvoker::~pyzeltoInvoker() {
  replies_->state.Change(Channel::kStopping);
  if (wake_[1] >= 0) {
    char b = 1;
    while (::write(wake_[1], &b, 1) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) reader_.join();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

Result<std::unique_ptr<pyzeltoInvoker>> newPyzeltoInvoker(const Context& ctx, CancelFunc cancel,
                                                          log::Logger logger, PyzeltoOptions opts) {
  std::unique_ptr<pyzeltoInvoker> p(new pyzeltoInvoker(std::move(cancel), std::move(logger), opts));
  if (::pipe2(p->wake_, O_CLOEXEC) != 0) {
    return Fail(Error::New(fmt::format("create wake pipe: {}", std::strerror(errno))));
  }
  // Larger pipes let a long line cross in a few system calls instead of one
  // per 64 KiB. Best effort: the streams may not be pipes, or the system may
  // allow less.
  for (int fd : {opts.in_fd, opts.out_fd}) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
  p->reader_ = std::thread([raw = p.get()] { raw->readReplies(); });
  auto [hctx, hcancel] = Context::WithTimeout(ctx, opts.hello_timeout);
  Error e = p->Hello(hctx);
  hcancel();
  if (e) return Fail(e);
  return p;
}

Error pyzeltoInvoker::Hello(const Context& ctx) {
  auto line = roundTrip(ctx, EncodeHelloRequest());
  if (!line) return Wrap("hello handshake", line.error());
  return HelloOutcome(*line);
}

Result<RawJson> pyzeltoInvoker::Invoke(const Context& ctx, const models::ExecutionEvent& event) {
  const models::Service empty;
  const models::Service& svc = event.Service ? *event.Service : empty;
  logger_.Info(
      "invoking python service",
      {{"service_id", svc.ID}, {"service_name", svc.Name}, {"execution_id", event.ExecutionID}});
  auto line = roundTrip(ctx, EncodeExecutionRequest(event));
  if (!line) return Fail(line.error());
  return ExecutionOutcome(std::move(*line));
}

Result<RawJson> pyzeltoInvoker::Docs(const Context& ctx,
                                     const std::optional<models::Service>& service) {
  auto line = roundTrip(ctx, EncodeDocsRequest(service));
  if (!line) return Fail(line.error());
  return DocsOutcome(*line);
}

Result<std::string> pyzeltoInvoker::roundTrip(const Context& ctx, std::string_view request) {
  std::lock_guard round_trip(mu_);
  if (Error e = out_->WriteLine(request)) return Fail(WriteFailed(Wrap("write request", e)));
  if (Error e = out_->Flush()) return Fail(WriteFailed(Wrap("flush request", e)));

  auto ch = replies_;
  // An empty change: the context is not in the word, but a waiter must
  // look at it again.
  auto reg = ctx.OnCancel([ch] { ch->state.Change(0); });
  uint32_t w = ch->state.WaitUntil([&](uint32_t s) {
    return (s & (Channel::kLine | Channel::kClosed | Channel::kStopping)) != 0 || ctx.Done();
  });
  if (w & Channel::kLine) {
    std::string line = std::move(ch->line);
    ch->state.Change(0, Channel::kLine);  // the reader may go on
    return line;
  }
  if (Error e = ctx.Err()) return Fail(e);
  return Fail(ErrIPCStreamClosed);
}

Error pyzeltoInvoker::WriteFailed(Error e) {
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

void pyzeltoInvoker::readReplies() {
  auto ch = replies_;
  // Hands one line over and waits until a round trip has taken it; false
  // when the link is destroyed before that.
  auto deliver = [&](std::string line) {
    ch->line = std::move(line);
    ch->state.Change(Channel::kLine);
    uint32_t w = ch->state.WaitUntil(
        [](uint32_t s) { return (s & Channel::kLine) == 0 || (s & Channel::kStopping) != 0; });
    return (w & Channel::kLine) == 0;
  };

  constexpr size_t kChunk = 64 * 1024;
  constexpr size_t kMaxReserve = 64 << 20;
  // Input read so far: buf[start, scanned) holds no newline, so each byte is
  // searched once, and consumed lines are dropped once per read, which keeps
  // assembling a line of any length linear in its size.
  std::string buf;
  size_t start = 0;
  size_t scanned = 0;
  Error read_err;
  for (;;) {
    size_t nl = buf.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line;
      if (start == 0 && nl + 1 == buf.size()) {
        line = std::move(buf);
        buf = std::string();
        // Replies tend to be alike in size: room for one like this one saves
        // the regrowth copies of the next long line.
        buf.reserve(std::min(line.size(), kMaxReserve));
        start = scanned = 0;
      } else {
        line.assign(buf, start, nl + 1 - start);
        start = scanned = nl + 1;
      }
      if (!deliver(std::move(line))) return;
      continue;
    }
    scanned = buf.size();
    if (start > 0) {
      buf.erase(0, start);
      scanned -= start;
      start = 0;
    }

    pollfd fds[2] = {{opts_.in_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int pr = ::poll(fds, 2, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      read_err = StreamError("poll", opts_.in_fd, errno);
      break;
    }
    if (fds[1].revents != 0) return;  // the link is being destroyed
    if (fds[0].revents == 0) continue;
    // Read straight into the buffer's free room; when less than kChunk is
    // left, the buffer doubles (at least kChunk), so a long line regrows a
    // logarithmic number of times and assembling it stays linear.
    size_t room = buf.capacity() - buf.size();
    size_t want = room >= kChunk ? room : std::max(kChunk, buf.size());
    ssize_t n = 0;
    int read_errno = 0;
    size_t old = buf.size();
    buf.resize_and_overwrite(old + want, [&](char* p, size_t) {
      n = ::read(opts_.in_fd, p + old, want);
      if (n < 0) read_errno = errno;
      return old + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      if (read_errno == EINTR || read_errno == EAGAIN) continue;
      read_err = StreamError("read", opts_.in_fd, read_errno);
      break;
    }
    if (n == 0) break;
  }

  // The last line may lack its newline; it is still a reply.
  if (start < buf.size() && !deliver(buf.substr(start))) return;
  if (read_err) {
    logger_.Warn("ipc stream read error; shutting down", {{"err", read_err}});
  } else {
    logger_.Debug("pyzelto closed the ipc stream (EOF); shutting down");
  }
  if (cancel_) cancel_();
  ch->state.Change(Channel::kClosed);
}

}  // namespace zelto::invoke
