// A small HTTP/1.1 server, on a TCP address or a Unix socket, for the
// program's own endpoints: the login's callback on loopback, the status
// address and the status socket. It hands every request, whatever its method
// and path, to one handler and closes each connection after its answer.
//
// Any local program (and, on an address beyond loopback, any peer) can
// connect, so the server holds few connections at a time: when they are all
// taken and another is waiting, the oldest one still without a complete
// request head gives way; a connection that sends no complete head in time
// is closed; and when accepting fails (out of descriptors) the listener rests
// for a moment instead of waking the loop again at once.
//
// Written on plain sockets so that the program does not load an HTTP server
// library (and the TLS and compression libraries behind it) at every start.
//
// An answer that is not known yet when the request arrives can be given
// later, from another thread, through a LaterAnswer: the connection waits for
// it without holding up the server.
//
// Thread-safety: the handler runs on the server's own thread and must not
// block; Shutdown may be called from any one thread, Port and Wakeups from
// any thread; LaterAnswer::Give from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/wakeup.h"

namespace zelto::httpserver {

struct Request {
  std::string method;
  std::string target;  // as sent: "/path?query"
  std::string host;    // the Host header's value as sent; empty when there is none
};

class LaterAnswer;

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  // When set, the connection waits for the answer given through it, for at
  // most its wait, and gets the answer above (a neutral one) past that or
  // when the server shuts down first.
  std::shared_ptr<LaterAnswer> later;
};

// One answer, given once from any thread, for every connection that waits
// for it. It may outlive the server.
class LaterAnswer {
 public:
  explicit LaterAnswer(std::chrono::nanoseconds wait) : wait_(wait) {}
  // The first answer given is the one sent; later calls change nothing.
  void Give(Answer answer);

 private:
  friend class Server;
  std::optional<Answer> Given();
  // The server's wake-up while some connection waits (null: none).
  void Watch(const WakeUp* wake);

  const std::chrono::nanoseconds wait_;
  std::mutex mu_;
  std::optional<Answer> answer_;
  const WakeUp* wake_ = nullptr;
};

struct Options {
  // Connections held at once.
  size_t max_connections = 16;
  // A connection without a complete request head this long after it was
  // accepted is closed.
  std::chrono::milliseconds idle_timeout{5000};
  // How long the listener rests after a failed accept (or until one of the
  // server's connections closes and frees a descriptor).
  std::chrono::milliseconds accept_pause{100};
};

class Server {
 public:
  using Handler = std::function<Answer(const Request&)>;

  // Listens on host:port (IPv4 literal; port 0 picks a free one) with address
  // reuse, so a port left in TIME_WAIT by the previous run (the login's fixed
  // callback port) can be bound again at once. Errors read "listen tcp
  // 127.0.0.1:8421: bind: address already in use".
  [[nodiscard]] static Result<std::unique_ptr<Server>> Listen(const std::string& host, int port,
                                                              Handler handler,
                                                              Options options = {});
  // The same on a Unix socket at path, made with mode 0600 (the directory
  // holding it should be its owner's alone: the mode is set just after the
  // socket appears). The caller removes the socket file when done. Errors
  // read "listen unix <path>: bind: ...".
  [[nodiscard]] static Result<std::unique_ptr<Server>> ListenUnix(const std::string& path,
                                                                  Handler handler,
                                                                  Options options = {});
  ~Server();  // Shutdown(0) when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listener at once, closes connections that have sent nothing,
  // lets requests under way be answered for at most grace, then closes
  // everything and joins the server's thread.
  void Shutdown(std::chrono::nanoseconds grace);

  // The port listened on.
  int Port() const { return port_; }
  // How many times the server's thread has woken from its wait: lets a test
  // tell a loop that rests from one that spins.
  uint64_t Wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

 private:
  Server(int listenfd, int port, WakeUp wake, WakeUp answered, Handler handler, Options options);
  void Serve();
  static Result<std::unique_ptr<Server>> Start(int fd, int port, const std::string& where,
                                               Handler handler, Options options);

  int listenfd_;
  int port_;
  WakeUp wake_;
  WakeUp answered_;  // signalled when a LaterAnswer is given
  Handler handler_;
  Options options_;
  std::atomic<uint64_t> wakeups_{0};
  std::atomic<std::chrono::nanoseconds::rep> grace_{0};
  std::thread thread_;
};

}  // namespace zelto::httpserver
