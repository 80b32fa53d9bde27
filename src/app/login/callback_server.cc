/*
 * Runs a small HTTP server on its own thread for one IPv4 listener. Listen binds the socket and
 * starts Serve, which polls the listener, an eventfd and every connection in one loop. Each
 * connection moves through reading, writing and draining: its request head is read, its request
 * line parsed and handed to the handler, the answer sent, then the socket half-closed and drained.
 * Shutdown stores the grace in an atomic and then signals the eventfd; Serve reacts by closing the
 * listener and idle connections and leaves once its connections are gone or the grace runs out.
 */
#include "app/login/callback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/syserror.h"

namespace zelto::login {

namespace {

using Clock = std::chrono::steady_clock;

// A request head larger than this is refused; a redirect's is far smaller.
constexpr size_t kMaxHead = 64 << 10;
// How long a connection is read and discarded after its answer, so that an
// unread request body does not turn the close into a reset that loses the
// answer.
constexpr std::chrono::milliseconds kLinger{500};

// An unknown status gets an empty phrase; the status line stays well-formed.
const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    default: return "";
  }
}

// Content-Length always counts the body, even when it is left out for HEAD: a body "ok\n" gives
// "Content-Length: 3" either way.
std::string FormatAnswer(const CallbackAnswer& a, bool with_body) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + ReasonPhrase(a.status) + "\r\n";
  for (const auto& [name, value] : a.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (with_body) out += a.body;
  return out;
}

// The newline is appended, so "400 Bad Request" becomes a 16-byte body.
CallbackAnswer PlainAnswer(int status, std::string text) {
  return {status,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          std::move(text) + "\n"};
}

// fd -1 marks a closed connection, which the loop erases at the end of its pass.
struct Conn {
  enum Phase { kReading, kWriting, kDraining };
  int fd = -1;
  Phase phase = kReading;
  std::string in;
  std::string out;
  size_t written = 0;
  Clock::time_point linger_until{};
};

// The head's end (past its blank line), or npos.
size_t HeadEnd(const std::string& in) {
  // Whichever terminator comes first wins: "GET / HTTP/1.1\n\n" has no CRLF pair and an LF pair at
  // 14, giving 16.
  size_t crlf = in.find("\r\n\r\n");
  size_t lf = in.find("\n\n");
  if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
  if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf)) return crlf + 4;
  return lf + 2;
}

// "METHOD target HTTP/x.y" from the first line; nullopt when malformed.
std::optional<CallbackRequest> ParseRequestLine(const std::string& in) {
  // The target runs from the first space to the last, so "GET /a b HTTP/1.1" yields target "/a b";
  // a line with a single space fails.
  std::string line = in.substr(0, in.find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1 || sp1 == 0) return std::nullopt;
  CallbackRequest r{line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1)};
  if (r.target.empty() || !line.substr(sp2 + 1).starts_with("HTTP/1.")) return std::nullopt;
  return r;
}

}  // namespace

Result<std::unique_ptr<CallbackServer>> CallbackServer::Listen(const std::string& host, int port,
                                                               Handler handler) {
  const std::string where = "listen tcp " + host + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Only numeric IPv4 addresses parse; a hostname such as "localhost" fails here.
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
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    close(fd);
    return Fail(Wrap(where + ": eventfd", ErrnoError(err)));
  }
  // The thread gets a raw pointer; the destructor joins it before the object goes.
  std::unique_ptr<CallbackServer> s(new CallbackServer(fd, wake, std::move(handler)));
  s->thread_ = std::thread([p = s.get()] { p->Serve(); });
  return s;
}

CallbackServer::CallbackServer(int listenfd, int wakefd, Handler handler)
    : listenfd_(listenfd), wakefd_(wakefd), handler_(std::move(handler)) {}

CallbackServer::~CallbackServer() { Shutdown(std::chrono::nanoseconds::zero()); }

void CallbackServer::Shutdown(std::chrono::nanoseconds grace) {
  // After a first Shutdown the thread is joined, so later calls, including the destructor's,
  // return here.
  if (!thread_.joinable()) return;
  // Stored before the eventfd write so the server thread reads it once it sees the wake-up.
  grace_ = grace.count();  // read by the server thread after the wake-up below
  uint64_t one = 1;
  (void)!write(wakefd_, &one, sizeof one);
  thread_.join();
  close(wakefd_);
}

void CallbackServer::Serve() {
  std::vector<Conn> conns;
  std::optional<Clock::time_point> stop_by;

  auto close_conn = [](Conn& c) {
    close(c.fd);
    c.fd = -1;
  };
  auto answer = [&](Conn& c, const CallbackAnswer& a, bool with_body) {
    c.out = FormatAnswer(a, with_body);
    c.phase = Conn::kWriting;
  };

  for (;;) {
    auto now = Clock::now();
    // Leaves only after a shutdown request, as soon as no connection remains or the grace has
    // passed.
    if (stop_by && (conns.empty() || now >= *stop_by)) break;

    std::vector<pollfd> fds;
    // The eventfd is never read, so once stopping it is polled for nothing; otherwise it would
    // stay readable and wake poll at once every pass.
    fds.push_back({wakefd_, static_cast<short>(stop_by ? 0 : POLLIN), 0});
    // With the listener closed its fd is -1, which poll ignores.
    fds.push_back({listenfd_, static_cast<short>(listenfd_ >= 0 ? POLLIN : 0), 0});
    std::optional<Clock::time_point> next = stop_by;
    for (const auto& c : conns) {
      fds.push_back({c.fd, static_cast<short>(c.phase == Conn::kWriting ? POLLOUT : POLLIN), 0});
      if (c.phase == Conn::kDraining && (!next || c.linger_until < *next)) next = c.linger_until;
    }
    int timeout = -1;
    if (next) {
      // Rounded up so poll does not return before the deadline: 0.2 ms left gives 1 ms, not 0.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout = static_cast<int>(std::max<int64_t>(ms, 0));
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    now = Clock::now();

    if (fds[0].revents & POLLIN) {
      stop_by = now + std::chrono::nanoseconds(grace_.load());
      close(listenfd_);
      listenfd_ = -1;
      // Connections that have sent nothing yet (a browser's spare one) are idle.
      for (auto& c : conns) {
        if (c.phase == Conn::kReading && c.in.empty()) close_conn(c);
      }
    }
    if (listenfd_ >= 0 && (fds[1].revents & POLLIN)) {
      for (;;) {
        int fd = accept4(listenfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Accepts until the backlog is empty (EAGAIN) or accept fails.
        if (fd < 0) break;
        Conn c;
        c.fd = fd;
        conns.push_back(std::move(c));
      }
    }

    // Connections accepted in this pass have no pollfd entry yet; the bound skips them until the
    // next pass.
    for (size_t i = 0; i < conns.size() && i + 2 < fds.size(); i++) {
      Conn& c = conns[i];
      short ev = fds[i + 2].revents;
      if (c.fd < 0 || ev == 0) {
        // A draining connection with no activity is still closed once its linger has passed.
        if (c.fd >= 0 && c.phase == Conn::kDraining && now >= c.linger_until) close_conn(c);
        continue;
      }
      if (c.phase == Conn::kReading) {
        char buf[8192];
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          if (n == 0 || (errno != EAGAIN && errno != EINTR)) close_conn(c);
          continue;
        }
        c.in.append(buf, static_cast<size_t>(n));
        size_t end = HeadEnd(c.in);
        if (end == std::string::npos) {
          // Only a head still unfinished after more than kMaxHead bytes is refused.
          if (c.in.size() > kMaxHead) {
            answer(c, PlainAnswer(431, "431 Request Header Fields Too Large"), true);
          }
          continue;
        }
        auto req = ParseRequestLine(c.in);
        if (!req) {
          answer(c, PlainAnswer(400, "400 Bad Request"), true);
        } else {
          // A HEAD request gets the headers alone.
          answer(c, handler_(*req), req->method != "HEAD");
        }
        // From here the connection is polled for POLLOUT only, so any body the client sends is
        // left unread until draining.
        c.in.clear();
        continue;
      }
      if (c.phase == Conn::kWriting) {
        // MSG_NOSIGNAL keeps a peer that has gone from raising SIGPIPE in this process.
        ssize_t n = send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno != EAGAIN && errno != EINTR) close_conn(c);
          continue;
        }
        c.written += static_cast<size_t>(n);
        if (c.written == c.out.size()) {
          // Half-closing sends the end of the answer while reading continues, so the close after
          // draining does not reset the connection.
          shutdown(c.fd, SHUT_WR);
          c.phase = Conn::kDraining;
          c.linger_until = now + kLinger;
        }
        continue;
      }
      // Draining: discard until the peer closes or the linger ends.
      char buf[8192];
      ssize_t n = read(c.fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || now >= c.linger_until) {
        close_conn(c);
      }
    }
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
  }

  // Whatever is still open when the grace ends is closed without finishing.
  for (auto& c : conns) close(c.fd);
  if (listenfd_ >= 0) close(listenfd_);
  listenfd_ = -1;
}

}  // namespace zelto::login
