// Test helper: a bare HTTP/1.1 server on a loopback port that answers each
// request as a script says, and can also break the connection at chosen
// points (closed before the answer, closed part-way through it, reset),
// which a server library does not let a test do. Header-only.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelto::testutil {

class ScriptedServer {
 public:
  enum class Fault {
    kNone,               // the answer, on a connection kept open
    kCloseBeforeAnswer,  // the connection is closed once the request is read
    kCloseMidAnswer,     // the headers and half the body, then closed
    kReset,              // the connection is reset once the request is read
  };

  struct Request {
    std::string method, target, body;
    int connection = 0;  // 1 for the first connection accepted, and so on
  };

  struct Answer {
    int status = 200;
    std::string body;
    Fault fault = Fault::kNone;
  };

  // Called on the server's threads, one request at a time, with the request
  // and its 0-based index among all requests received.
  using Script = std::function<Answer(const Request&, int index)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 16) != 0) {
      std::abort();
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~ScriptedServer() {
    char b = 1;
    (void)!::write(stop_[1], &b, 1);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string Url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // How many requests had this method and target.
  int Count(const std::string& method, const std::string& target) const {
    int n = 0;
    for (const auto& r : Requests()) n += r.method == method && r.target == target;
    return n;
  }

 private:
  // Waits until fd is readable or the server stops; false when it stops.
  bool WaitReadable(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return p[1].revents == 0;
  }

  void AcceptLoop() {
    int next_id = 1;
    while (WaitReadable(listen_)) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd, id = next_id++] { Serve(fd, id); });
    }
  }

  static void WriteAll(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Serves one connection until the peer closes it, a fault ends it, or the
  // server stops.
  void Serve(int fd, int id) {
    std::string buf;
    for (;;) {
      size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(fd, &buf)) return Finish(fd);
      }
      Request req;
      req.connection = id;
      std::string head = buf.substr(0, head_end);
      size_t sp1 = head.find(' ');
      size_t sp2 = head.find(' ', sp1 + 1);
      req.method = head.substr(0, sp1);
      req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t length = 0;
      for (size_t at = head.find("\r\n"); at != std::string::npos;) {
        size_t next = head.find("\r\n", at + 2);
        std::string line =
            head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        std::string lower;
        for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.starts_with("content-length:")) length = std::stoul(line.substr(15));
        at = next;
      }
      while (buf.size() < head_end + 4 + length) {
        if (!ReadMore(fd, &buf)) return Finish(fd);
      }
      req.body = buf.substr(head_end + 4, length);
      buf.erase(0, head_end + 4 + length);

      int index;
      {
        std::lock_guard lock(mu_);
        index = static_cast<int>(requests_.size());
        requests_.push_back(req);
      }
      Answer a = script_(req, index);
      std::string head_out = "HTTP/1.1 " + std::to_string(a.status) +
                             " Status\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(a.body.size()) + "\r\n\r\n";
      switch (a.fault) {
        case Fault::kNone:
          WriteAll(fd, head_out + a.body);
          break;
        case Fault::kCloseBeforeAnswer:
          return Finish(fd);
        case Fault::kCloseMidAnswer:
          WriteAll(fd, head_out + a.body.substr(0, a.body.size() / 2));
          return Finish(fd);
        case Fault::kReset: {
          linger l{1, 0};  // close with RST instead of FIN
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          return Finish(fd);
        }
      }
    }
  }

  bool ReadMore(int fd, std::string* buf) const {
    if (!WaitReadable(fd)) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf->append(chunk, static_cast<size_t>(n));
    return true;
  }

  static void Finish(int fd) { ::close(fd); }

  Script script_;
  int listen_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<Request> requests_;
};

}  // namespace zelto::testutil
