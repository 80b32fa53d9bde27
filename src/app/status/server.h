// The status address of a run (--status-addr HOST:PORT): health, readiness,
// metrics and the live page, on a thread of its own.
#pragma once

#include <memory>
#include <string>

#include "app/httpserver/server.h"
#include "app/status/recorder.h"
#include "base/error.h"

namespace zelto::status {

struct StatusAddress {
  std::string host;  // an IPv4 literal
  int port = 0;      // 0: any free port
  bool loopback = true;
};

// "HOST:PORT" with an IPv4 literal or "localhost" (127.0.0.1) as HOST and a
// port from 0 to 65535. Errors read "--status-addr must be HOST:PORT with an
// IPv4 address or localhost as HOST: \"<text>\"".
[[nodiscard]] Result<StatusAddress> ParseStatusAddress(const std::string& text);

class StatusServer {
 public:
  [[nodiscard]] static Result<std::unique_ptr<StatusServer>> Start(
      const StatusAddress& addr, std::shared_ptr<Recorder> recorder);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // "http://127.0.0.1:8080/", with the port bound.
  const std::string& Url() const { return url_; }

 private:
  StatusServer() = default;
  std::unique_ptr<httpserver::Server> server_;
  std::string url_;
};

}  // namespace zelto::status
