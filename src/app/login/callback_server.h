// A small HTTP/1.1 server on a loopback address for the login's redirect.
// It hands every request, whatever its method and path, to one handler and
// closes each connection after its answer.
//
// Written on plain sockets so that the program does not load an HTTP server
// library (and the TLS and compression libraries behind it) at every start.
//
// Thread-safety: the handler runs on the server's own thread and must not
// block; Shutdown may be called from any one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zelto::login {

struct CallbackRequest {
  std::string method;
  std::string target;  // as sent: "/path?query"
};

struct CallbackAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
};

class CallbackServer {
 public:
  using Handler = std::function<CallbackAnswer(const CallbackRequest&)>;

  // Listens on host:port (IPv4 literal) with address reuse, so a port left
  // in TIME_WAIT by the previous login can be bound again at once. Errors
  // read "listen tcp 127.0.0.1:8421: bind: address already in use".
  [[nodiscard]] static Result<std::unique_ptr<CallbackServer>> Listen(const std::string& host,
                                                                      int port, Handler handler);
  ~CallbackServer();  // Shutdown(0) when still running
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // Closes the listener at once, closes connections that have sent nothing,
  // lets requests under way be answered for at most grace, then closes
  // everything and joins the server's thread.
  void Shutdown(std::chrono::nanoseconds grace);

 private:
  CallbackServer(int listenfd, int wakefd, Handler handler);
  void Serve();

  int listenfd_;
  int wakefd_;
  Handler handler_;
  std::atomic<std::chrono::nanoseconds::rep> grace_{0};
  std::thread thread_;
};

}  // namespace zelto::login
