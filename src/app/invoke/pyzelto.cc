#include "app/invoke/pyzelto.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "base/strings.h"
#include "base/syserror.h"
#include "sdk/models/codec.h"

namespace zelto::invoke {

namespace {

// The capacity asked for the standard streams' pipes (the default maximum
// an unprivileged process may set).
constexpr int kPipeBytes = 1 << 20;

Error os_error(std::string_view op, int fd, int err) {
  std::string name = fd == STDOUT_FILENO  ? "/dev/stdout"
                     : fd == STDIN_FILENO ? "/dev/stdin"
                                          : fmt::format("fd {}", fd);
  return Error::Typed(fmt::format("{} {}: {}", op, name, std::strerror(err)), SysError(err));
}

// The members of a reply object (none for the JSON value null).
template <typename T, typename F>
Result<T> decode_reply(std::string_view json, std::string_view type, F&& member) {
  auto members = models::codec::object_members(json, type);
  if (!members) return Fail(members.error());
  T r;
  if (!*members) return r;
  for (const auto& m : **members) {
    if (Error e = member(m, r)) return Fail(e);
  }
  return r;
}

Error unexpected_type(const std::string& type) {
  return Error::New(fmt::format("unexpected reply type: {}", type));
}

// A few flags in one futex word, for threads that take turns. A mutex and
// condition variable cost about six system calls a reply (each side wakes
// while the other holds the mutex); here a side sleeps only when it must
// wait, and a change wakes only when someone sleeps: at most two waits and
// two wakes a reply.
class Handoff {
 public:
  // Sets and clears flags (a change with neither still counts) and wakes
  // the sleepers, if any.
  void change(uint32_t set, uint32_t clear = 0) {
    uint32_t w = word_.load(std::memory_order_relaxed);
    // The count above the flags moves on every change, so a sleeper that
    // looked before a change that leaves the flags as they were (a context's
    // cancellation) still finds the word changed and does not sleep.
    while (!word_.compare_exchange_weak(w, ((w | set) & ~clear) + kCount)) {
    }
    // Pairs with wait_until's count-then-look: either that look sees this
    // change, or this load sees the sleeper counted.
    if (waiters_.load() > 0) futex(FUTEX_WAKE_PRIVATE, INT_MAX);
  }

  // Sleeps until done(word) holds and returns the word it held for. done
  // may look at state outside the word too, if every change of that state
  // is followed by a change() (at least an empty one).
  template <typename Done>
  uint32_t wait_until(Done done) {
    uint32_t w = word_.load();
    while (!done(w)) {
      waiters_.fetch_add(1);
      w = word_.load();
      // The kernel sleeps only while the word still holds w; EINTR and
      // EAGAIN just mean looking again.
      if (!done(w)) futex(FUTEX_WAIT_PRIVATE, w);
      waiters_.fetch_sub(1);
      w = word_.load();
    }
    return w;
  }

 private:
  static constexpr uint32_t kCount = 1u << 8;  // the flags live below

  void futex(int op, uint32_t val) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), op, val, nullptr, nullptr, 0);
  }

  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                std::atomic<uint32_t>::is_always_lock_free);
  std::atomic<uint32_t> word_{0};
  std::atomic<int> waiters_{0};  // threads between counting themselves and waking
};

}  // namespace

// --- Requests ---

std::string EncodeHelloRequest() {
  JsonWriter w;
  w.begin_object().key("protocol_version").integer(kProtocolVersion);
  w.key("type").string("hello").end_object();
  return w.take();
}

std::string EncodeExecutionRequest(const models::ExecutionEvent& event) {
  JsonWriter w;
  w.begin_object().key("event");
  models::WriteExecutionEvent(w, event);
  w.key("type").string("execution").end_object();
  return w.take();
}

std::string EncodeDocsRequest(const std::optional<models::Service>& service) {
  JsonWriter w;
  w.begin_object().key("service");
  if (service) {
    models::WriteService(w, *service);
  } else {
    w.null();
  }
  w.key("type").string("docs").end_object();
  return w.take();
}

// --- Replies ---

Result<HelloReply> DecodeHelloReply(std::string_view json) {
  return decode_reply<HelloReply>(json, "hello reply", [](const RawMember& m, HelloReply& r) {
    if (m.key == "type") return models::codec::decode_string(m, &r.type);
    if (m.key == "protocol_version") return models::codec::decode_int(m, &r.protocol_version);
    if (m.key == "message") return models::codec::decode_string(m, &r.message);
    return Error();
  });
}

Result<ExecutionReply> DecodeExecutionReply(std::string_view json) {
  return decode_reply<ExecutionReply>(json, "execution reply",
                                      [](const RawMember& m, ExecutionReply& r) {
                                        if (m.key == "type")
                                          return models::codec::decode_string(m, &r.type);
                                        if (m.key == "execution_id")
                                          return models::codec::decode_string(m, &r.execution_id);
                                        if (m.key == "response")
                                          return models::codec::decode_raw(m, &r.response);
                                        if (m.key == "message")
                                          return models::codec::decode_string(m, &r.message);
                                        return Error();
                                      });
}

Result<DocsReply> DecodeDocsReply(std::string_view json) {
  return decode_reply<DocsReply>(json, "docs reply", [](const RawMember& m, DocsReply& r) {
    if (m.key == "type") return models::codec::decode_string(m, &r.type);
    if (m.key == "spec") return models::codec::decode_raw(m, &r.spec);
    if (m.key == "message") return models::codec::decode_string(m, &r.message);
    return Error();
  });
}

Error HelloOutcome(std::string_view line) {
  auto reply = DecodeHelloReply(trim_space_view(line));
  if (!reply) return wrap("parse hello response", reply.error());
  if (reply->type == "error") return Error::New(reply->message);
  if (reply->type != "hello_ack") return unexpected_type(reply->type);
  if (reply->protocol_version != kProtocolVersion) {
    return Error::New(fmt::format("unsupported protocol version {}; this agent speaks {}",
                                  reply->protocol_version, kProtocolVersion));
  }
  return Error();
}

Result<RawJson> ExecutionOutcome(std::string_view line) {
  auto reply = DecodeExecutionReply(trim_space_view(line));
  if (!reply) return Fail(wrap("parse response", reply.error()));
  if (reply->type == "error") return Fail(Error::Typed(reply->message, ServiceError{}));
  if (reply->type != "result") return Fail(unexpected_type(reply->type));
  return std::move(reply->response);
}

Result<RawJson> DocsOutcome(std::string_view line) {
  auto reply = DecodeDocsReply(trim_space_view(line));
  if (!reply) return Fail(wrap("parse docs response", reply.error()));
  if (reply->type == "error") return Fail(Error::Typed(reply->message, ServiceError{}));
  if (reply->type != "docs_response") return Fail(unexpected_type(reply->type));
  return std::move(reply->spec);
}

// --- The link ---

// A 4096-byte buffered line writer over a descriptor. A line larger than the
// free space goes out in one writev with what is buffered, so a 1 MiB request
// is not copied. The first write error sticks.
class pyzeltoInvoker::Writer {
 public:
  static constexpr size_t kSize = 4096;
  explicit Writer(int fd) : fd_(fd) { buf_.reserve(kSize); }

  // Writes p and a newline: buffered when small, else in one system call
  // with whatever is buffered, so a large line is not copied on its way.
  Error write_line(std::string_view p) {
    if (err_) return err_;
    if (p.size() + 1 <= kSize - buf_.size()) {
      buf_.append(p);
      buf_ += '\n';
      return Error();
    }
    Error e = writev_all({buf_, p, std::string_view("\n")});
    buf_.clear();
    return e;
  }

  Error flush() {
    if (err_) return err_;
    Error e = writev_all({buf_});
    buf_.clear();
    return e;
  }

 private:
  // Writes the parts in order (at most three) until all is written.
  Error writev_all(std::initializer_list<std::string_view> parts) {
    std::array<iovec, 3> iov{};
    size_t n = 0;
    for (auto part : parts) {
      if (!part.empty()) iov[n++] = iovec{const_cast<char*>(part.data()), part.size()};
    }
    size_t first = 0;
    while (first < n) {
      ssize_t w = ::writev(fd_, iov.data() + first, static_cast<int>(n - first));
      if (w < 0) {
        if (errno == EINTR) continue;
        err_ = os_error("write", fd_, errno);
        return err_;
      }
      // Skip what was written, possibly part of an element.
      auto left = static_cast<size_t>(w);
      while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < n) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return Error();
  }

  int fd_;
  std::string buf_;
  Error err_;
};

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
      out_(std::make_unique<Writer>(opts.out_fd)),
      replies_(std::make_shared<Channel>()),
      cancel_(std::move(cancel)),
      logger_(std::move(logger)) {}

pyzeltoInvoker::~pyzeltoInvoker() {
  replies_->state.change(Channel::kStopping);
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
  auto [hctx, hcancel] = Context::with_timeout(ctx, opts.hello_timeout);
  Error e = p->hello(hctx);
  hcancel();
  if (e) return Fail(e);
  return p;
}

Error pyzeltoInvoker::hello(const Context& ctx) {
  auto line = roundTrip(ctx, EncodeHelloRequest());
  if (!line) return wrap("hello handshake", line.error());
  return HelloOutcome(*line);
}

Result<RawJson> pyzeltoInvoker::Invoke(const Context& ctx, const models::ExecutionEvent& event) {
  const models::Service empty;
  const models::Service& svc = event.Service ? *event.Service : empty;
  logger_.info(
      "invoking python service",
      {{"service_id", svc.ID}, {"service_name", svc.Name}, {"execution_id", event.ExecutionID}});
  auto line = roundTrip(ctx, EncodeExecutionRequest(event));
  if (!line) return Fail(line.error());
  return ExecutionOutcome(*line);
}

Result<RawJson> pyzeltoInvoker::Docs(const Context& ctx,
                                     const std::optional<models::Service>& service) {
  auto line = roundTrip(ctx, EncodeDocsRequest(service));
  if (!line) return Fail(line.error());
  return DocsOutcome(*line);
}

Result<std::string> pyzeltoInvoker::roundTrip(const Context& ctx, std::string_view request) {
  std::lock_guard round_trip(mu_);
  if (Error e = out_->write_line(request)) return Fail(writeFailed(wrap("write request", e)));
  if (Error e = out_->flush()) return Fail(writeFailed(wrap("flush request", e)));

  auto ch = replies_;
  // An empty change: the context is not in the word, but a waiter must
  // look at it again.
  auto reg = ctx.on_cancel([ch] { ch->state.change(0); });
  uint32_t w = ch->state.wait_until([&](uint32_t s) {
    return (s & (Channel::kLine | Channel::kClosed | Channel::kStopping)) != 0 || ctx.done();
  });
  if (w & Channel::kLine) {
    std::string line = std::move(ch->line);
    ch->state.change(0, Channel::kLine);  // the reader may go on
    return line;
  }
  if (Error e = ctx.err()) return Fail(e);
  return Fail(ErrIPCStreamClosed);
}

Error pyzeltoInvoker::writeFailed(Error e) {
  // The adapter closed our output: nothing can reach it any more, so the run
  // ends as when it closes our input. Other write errors stay the round
  // trip's own.
  if (errno_of(e) == EPIPE && !outputClosed_) {
    outputClosed_ = true;
    logger_.debug("pyzelto closed the ipc stream (broken pipe); shutting down");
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
    ch->state.change(Channel::kLine);
    uint32_t w = ch->state.wait_until(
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
      read_err = os_error("poll", opts_.in_fd, errno);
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
      read_err = os_error("read", opts_.in_fd, read_errno);
      break;
    }
    if (n == 0) break;
  }

  // The last line may lack its newline; it is still a reply.
  if (start < buf.size() && !deliver(buf.substr(start))) return;
  if (read_err) {
    logger_.warn("ipc stream read error; shutting down", {{"err", read_err}});
  } else {
    logger_.debug("pyzelto closed the ipc stream (EOF); shutting down");
  }
  if (cancel_) cancel_();
  ch->state.change(Channel::kClosed);
}

}  // namespace zelto::invoke
