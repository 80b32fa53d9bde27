// A small HTTP/1.1 server on a loopback address for the login's redirect.
// It hands every request, whatever its method and path, to one handler and
// closes each connection after its answer.
//
// Any local program can connect, so the server holds few connections at a
// time: when they are all taken and another is waiting, the oldest one still
// without a complete request head gives way; a connection that sends no
// complete head in time is closed; and when accepting fails (out of
// descriptors) the listener rests for a moment instead of waking the loop
// again at once.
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

namespace zelto::login {

struct CallbackRequest {
  std::string method;
  std::string target;  // as sent: "/path?query"
};

class LaterAnswer;

struct CallbackAnswer {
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
  void Give(CallbackAnswer answer);

 private:
  friend class CallbackServer;
  std::optional<CallbackAnswer> Given();
  // The server's wake-up while some connection waits (null: none).
  void Watch(const WakeUp* wake);

  const std::chrono::nanoseconds wait_;
  std::mutex mu_;
  std::optional<CallbackAnswer> answer_;
  const WakeUp* wake_ = nullptr;
};

struct CallbackServerOptions {
  // Connections held at once.
  size_t max_connections = 16;
  // A connection without a complete request head this long after it was
  // accepted is closed.
  std::chrono::milliseconds idle_timeout{5000};
  // How long the listener rests after a failed accept (or until one of the
  // server's connections closes and frees a descriptor).
  std::chrono::milliseconds accept_pause{100};
};

class CallbackServer {
 public:
  using Handler = std::function<CallbackAnswer(const CallbackRequest&)>;

  // Listens on host:port (IPv4 literal; port 0 picks a free one) with address
  // reuse, so a port left in TIME_WAIT by the previous login can be bound
  // again at once. Errors read "listen tcp 127.0.0.1:8421: bind: address
  // already in use".
  [[nodiscard]] static Result<std::unique_ptr<CallbackServer>> Listen(
      const std::string& host, int port, Handler handler, CallbackServerOptions options = {});
  ~CallbackServer();  // Shutdown(0) when still running
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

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
  CallbackServer(int listenfd, int port, WakeUp wake, WakeUp answered, Handler handler,
                 CallbackServerOptions options);
  void Serve();

  int listenfd_;
  int port_;
  WakeUp wake_;
  WakeUp answered_;  // signalled when a LaterAnswer is given
  Handler handler_;
  CallbackServerOptions options_;
  std::atomic<uint64_t> wakeups_{0};
  std::atomic<std::chrono::nanoseconds::rep> grace_{0};
  std::thread thread_;
};

}  // namespace zelto::login
