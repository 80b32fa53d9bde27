#include "app/httpserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include "base/syserror.h"
#include "sdk/httputils/http.h"

namespace zelto::httpserver {

namespace {

using Clock = std::chrono::steady_clock;

// A request head larger than this is refused; a browser's is far smaller.
constexpr size_t kMaxHead = 64 << 10;
// How long a connection is read and discarded after its answer, so that an
// unread request body does not turn the close into a reset that loses the
// answer.
constexpr std::chrono::milliseconds kLinger{500};

std::string FormatAnswer(const Answer& a, bool with_body) {
  std::string out =
      "HTTP/1.1 " + std::to_string(a.status) + " " + httputils::ReasonPhrase(a.status) + "\r\n";
  for (const auto& [name, value] : a.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (with_body) out += a.body;
  return out;
}

Answer PlainAnswer(int status, std::string text) {
  return {status,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          std::move(text) + "\n",
          nullptr};
}

struct Conn {
  enum Phase { kReading, kWaiting, kWriting, kDraining };
  int fd = -1;
  Phase phase = kReading;
  std::string in;
  std::string out;
  size_t written = 0;
  uint64_t accepted_in = 0;          // the loop's round
  Clock::time_point read_by{};       // reading: closed without a complete head by then
  Clock::time_point linger_until{};  // draining
  // Waiting: for later's answer until wait_until, then fallback.
  std::shared_ptr<LaterAnswer> later;
  Answer fallback;
  bool with_body = true;
  Clock::time_point wait_until{};
};

// The head's end (past its blank line), or npos.
size_t HeadEnd(const std::string& in) {
  size_t crlf = in.find("\r\n\r\n");
  size_t lf = in.find("\n\n");
  if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
  if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf)) return crlf + 4;
  return lf + 2;
}

// "METHOD target HTTP/x.y" from the first line; nullopt when malformed.
std::optional<Request> ParseRequestLine(const std::string& in) {
  std::string line = in.substr(0, in.find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1 || sp1 == 0) return std::nullopt;
  Request r{line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1), ""};
  if (r.target.empty() || !line.substr(sp2 + 1).starts_with("HTTP/1.")) return std::nullopt;
  return r;
}

// The value of the Host header in the head (case-insensitive name), trimmed;
// empty when there is none.
std::string HostOf(std::string_view head) {
  size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    size_t start = at + 1;
    size_t end = head.find('\n', start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.size() > 5 && (line[0] == 'H' || line[0] == 'h') &&
        (line[1] == 'O' || line[1] == 'o') && (line[2] == 'S' || line[2] == 's') &&
        (line[3] == 'T' || line[3] == 't') && line[4] == ':') {
      std::string_view v = line.substr(5);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) {
        v.remove_suffix(1);
      }
      return std::string(v);
    }
    at = end;
  }
  return "";
}

}  // namespace

void LaterAnswer::Give(Answer answer) {
  std::lock_guard lock(mu_);
  if (answer_) return;
  answer.later.reset();
  answer_ = std::move(answer);
  if (wake_ != nullptr) wake_->Signal();
}

std::optional<Answer> LaterAnswer::Given() {
  std::lock_guard lock(mu_);
  return answer_;
}

void LaterAnswer::Watch(const WakeUp* wake) {
  std::lock_guard lock(mu_);
  wake_ = wake;
}

Result<std::unique_ptr<Server>> Server::Listen(const std::string& host, int port, Handler handler,
                                               Options options) {
  const std::string where = "listen tcp " + host + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Fail(Error::New(where + ": invalid IPv4 address"));
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Wrap(where + ": socket", ErrnoError(errno)));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd);
    return Fail(Wrap(where + ": bind", ErrnoError(err)));
  }
  if (listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    return Fail(Wrap(where + ": listen", ErrnoError(err)));
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return Start(fd, ntohs(addr.sin_port), where, std::move(handler), options);
}

Result<std::unique_ptr<Server>> Server::ListenUnix(const std::string& path, Handler handler,
                                                   Options options) {
  const std::string where = "listen unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail(Error::New(where + ": path too long for a socket"));
  }
  path.copy(addr.sun_path, path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Wrap(where + ": socket", ErrnoError(errno)));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd);
    return Fail(Wrap(where + ": bind", ErrnoError(err)));
  }
  if (chmod(path.c_str(), 0600) != 0 || listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    unlink(path.c_str());
    return Fail(Wrap(where + ": listen", ErrnoError(err)));
  }
  return Start(fd, 0, where, std::move(handler), options);
}

Result<std::unique_ptr<Server>> Server::Start(int fd, int port, const std::string& where,
                                              Handler handler, Options options) {
  auto wake = WakeUp::New();
  Result<WakeUp> answered = wake ? WakeUp::New() : Result<WakeUp>(Fail(wake.error()));
  if (!answered) {
    close(fd);
    return Fail(Wrap(where + ": eventfd", answered.error()));
  }
  std::unique_ptr<Server> s(
      new Server(fd, port, std::move(*wake), std::move(*answered), std::move(handler), options));
  s->thread_ = std::thread([p = s.get()] { p->Serve(); });
  return s;
}

Server::Server(int listenfd, int port, WakeUp wake, WakeUp answered, Handler handler,
               Options options)
    : listenfd_(listenfd),
      port_(port),
      wake_(std::move(wake)),
      answered_(std::move(answered)),
      handler_(std::move(handler)),
      options_(options) {}

Server::~Server() { Shutdown(std::chrono::nanoseconds::zero()); }

void Server::Shutdown(std::chrono::nanoseconds grace) {
  if (!thread_.joinable()) return;
  grace_ = grace.count();  // read by the server thread after the wake-up below
  wake_.Signal();
  thread_.join();
  wake_ = WakeUp();
  answered_ = WakeUp();
}

// One thread, one poll(2) loop. Each round: wait for the wake-up, the
// listener or a connection (or the nearest deadline), serve the connections
// that are ready, then accept what is waiting.
void Server::Serve() {
  std::vector<Conn> conns;  // in accept order: the oldest first
  std::optional<Clock::time_point> stop_by;
  // After a failed accept the listener rests until then, or until one of the
  // connections closes and so frees a descriptor.
  std::optional<Clock::time_point> accept_after;

  auto close_conn = [&](Conn& c) {
    close(c.fd);
    c.fd = -1;
    accept_after.reset();
  };
  // Every LaterAnswer a connection has waited for: each stops writing to
  // answered_ when the server ends, since Give may come after that.
  std::vector<std::shared_ptr<LaterAnswer>> watched;
  auto answer = [&](Conn& c, const Answer& a, bool with_body) {
    if (a.later) {
      c.later = a.later;
      c.fallback = a;
      c.fallback.later.reset();
      c.with_body = with_body;
      c.wait_until = Clock::now() + a.later->wait_;
      c.phase = Conn::kWaiting;
      // Watched before it is looked at, so that an answer given in between
      // still wakes the loop.
      a.later->Watch(&answered_);
      watched.push_back(a.later);
      if (auto given = a.later->Given()) {
        c.out = FormatAnswer(*given, with_body);
        c.phase = Conn::kWriting;
      }
      return;
    }
    c.out = FormatAnswer(a, with_body);
    c.phase = Conn::kWriting;
  };
  // A waiting connection gets its answer once given, or the fallback when
  // its wait is over or the server is stopping (nothing will be given then).
  auto settle = [&](Conn& c, Clock::time_point now, bool stopping) {
    if (c.phase != Conn::kWaiting) return;
    std::optional<Answer> given = c.later->Given();
    if (!given && !stopping && now < c.wait_until) return;
    c.out = FormatAnswer(given ? *given : c.fallback, c.with_body);
    c.phase = Conn::kWriting;
    c.later.reset();
  };
  // Takes what has arrived and answers once the request head is complete.
  auto read_request = [&](Conn& c) {
    char buf[8192];
    ssize_t n = read(c.fd, buf, sizeof buf);
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) close_conn(c);
      return;
    }
    c.in.append(buf, static_cast<size_t>(n));
    size_t end = HeadEnd(c.in);
    if (end == std::string::npos) {
      if (c.in.size() > kMaxHead) {
        answer(c, PlainAnswer(431, "431 Request Header Fields Too Large"), true);
      }
      return;
    }
    // A head that ended only past the bound is refused all the same, so the
    // bound does not depend on how the bytes were split into reads.
    if (end > kMaxHead) {
      answer(c, PlainAnswer(431, "431 Request Header Fields Too Large"), true);
      c.in.clear();
      return;
    }
    auto req = ParseRequestLine(c.in);
    if (req) req->host = HostOf(std::string_view(c.in).substr(0, end));
    if (!req) {
      answer(c, PlainAnswer(400, "400 Bad Request"), true);
    } else {
      answer(c, handler_(*req), req->method != "HEAD");
    }
    c.in.clear();
  };
  auto reading = [](const Conn& c) { return c.phase == Conn::kReading; };

  for (uint64_t round = 1;; round++) {
    auto now = Clock::now();
    if (stop_by && (conns.empty() || now >= *stop_by)) break;
    if (accept_after && now >= *accept_after) accept_after.reset();

    // With every place taken, the listener is watched only while some
    // connection could give way to a newcomer; otherwise a waiting
    // connection would wake the loop again and again.
    const bool room =
        conns.size() < options_.max_connections || std::any_of(conns.begin(), conns.end(), reading);
    const bool listening = listenfd_ >= 0 && !accept_after && room;

    std::vector<pollfd> fds;
    fds.push_back({wake_.Fd(), static_cast<short>(stop_by ? 0 : POLLIN), 0});
    fds.push_back({listenfd_, static_cast<short>(listening ? POLLIN : 0), 0});
    fds.push_back({answered_.Fd(), POLLIN, 0});
    constexpr size_t kFirstConn = 3;
    std::optional<Clock::time_point> next = stop_by;
    auto sooner = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (accept_after) sooner(*accept_after);
    for (const auto& c : conns) {
      fds.push_back({c.fd, static_cast<short>(c.phase == Conn::kWriting ? POLLOUT : POLLIN), 0});
      if (c.phase == Conn::kReading) sooner(c.read_by);
      if (c.phase == Conn::kWaiting) sooner(c.wait_until);
      if (c.phase == Conn::kDraining) sooner(c.linger_until);
    }
    int timeout = -1;
    if (next) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, std::numeric_limits<int>::max()));
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    now = Clock::now();
    if (fds[2].revents & POLLIN) answered_.Drain();

    if (fds[0].revents & POLLIN) {
      stop_by = now + std::chrono::nanoseconds(grace_.load());
      close(listenfd_);
      listenfd_ = -1;
      // Connections that have sent nothing yet (a browser's spare one) are idle.
      for (auto& c : conns) {
        if (c.phase == Conn::kReading && c.in.empty()) close_conn(c);
      }
    }

    // The connections first, so that a request that has arrived is read
    // before its connection could be made to give way below.
    for (size_t i = 0; i < conns.size(); i++) {
      Conn& c = conns[i];
      if (c.fd < 0) continue;
      short ev = fds[i + kFirstConn].revents;
      settle(c, now, stop_by.has_value());
      if (ev != 0 && c.phase == Conn::kReading) {
        read_request(c);
      } else if (ev != 0 && c.phase == Conn::kWaiting) {
        // The peer may only close while it waits; anything it sends is dropped.
        char buf[8192];
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          close_conn(c);
        }
      } else if (ev != 0 && c.phase == Conn::kWriting) {
        ssize_t n = send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close_conn(c);
          continue;
        }
        c.written += static_cast<size_t>(n);
        if (c.written == c.out.size()) {
          shutdown(c.fd, SHUT_WR);
          c.phase = Conn::kDraining;
          c.linger_until = now + kLinger;
        }
      } else if (ev != 0) {
        // Draining: discard until the peer closes or the linger ends.
        char buf[8192];
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          close_conn(c);
        }
      }
      if (c.fd < 0) continue;
      if ((c.phase == Conn::kReading && now >= c.read_by) ||
          (c.phase == Conn::kDraining && now >= c.linger_until)) {
        close_conn(c);
      }
    }
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });

    if (listenfd_ < 0 || !(fds[1].revents & POLLIN)) continue;
    // At most one connection gives way per round, the oldest still reading
    // that an earlier round has already served, so that a newcomer has a
    // few rounds to send its request before its own turn comes.
    bool made_way = false;
    for (;;) {
      if (conns.size() >= options_.max_connections) {
        if (made_way) break;
        auto oldest = std::find_if(conns.begin(), conns.end(), [&](const Conn& c) {
          return c.phase == Conn::kReading && c.accepted_in < round;
        });
        if (oldest == conns.end()) break;
        close_conn(*oldest);
        conns.erase(oldest);
        made_way = true;
      }
      int fd = accept4(listenfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors (or another failure): rest instead of being
        // woken at once by the same waiting connection.
        if (errno != EAGAIN && errno != EWOULDBLOCK) accept_after = now + options_.accept_pause;
        break;
      }
      Conn c;
      c.fd = fd;
      c.accepted_in = round;
      c.read_by = now + options_.idle_timeout;
      conns.push_back(std::move(c));
      read_request(conns.back());  // the request has usually arrived with the connection
      if (conns.back().fd < 0) conns.pop_back();
    }
  }

  for (auto& c : conns) close(c.fd);
  if (listenfd_ >= 0) close(listenfd_);
  listenfd_ = -1;
  for (const auto& l : watched) l->Watch(nullptr);
}

}  // namespace zelto::httpserver
