// Test helpers: a cpp-httplib server on a loopback port, and a logger whose
// records can be read back. Header-only; used by the tests of src/sdk.
#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace zelto::testutil {

// Register handlers on server(), then start(). Stops and joins on
// destruction; handlers that block must be released before that.
class LoopbackServer {
 public:
  LoopbackServer() {
    server_.set_read_timeout(1, 0);
    server_.set_write_timeout(1, 0);
    server_.set_keep_alive_timeout(1);
  }
  ~LoopbackServer() {
    if (!thread_.joinable()) return;
    // stop() before the accept loop runs would leave join() hanging.
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& Server() { return server_; }

  // Binds an ephemeral port; requests queue on it from this point on.
  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  int Port() const { return port_; }
  std::string Url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
};

// A logger writing JSON records into memory.
class CapturedLog {
 public:
  CapturedLog()
      : lines_(std::make_shared<Lines>()),
        logger_(std::make_shared<log::JsonHandler>(
            [lines = lines_](std::string_view line) {
              std::lock_guard lock(lines->mu);
              lines->v.emplace_back(line);
              return Error();
            },
            log::Level::kDebug)) {}

  const log::Logger& Logger() const { return logger_; }

  std::vector<std::string> GetLines() const {
    std::lock_guard lock(lines_->mu);
    return lines_->v;
  }

  // Every record so far, parsed.
  std::vector<nlohmann::json> Records() const {
    std::lock_guard lock(lines_->mu);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_->v) out.push_back(nlohmann::json::parse(l));
    return out;
  }

  // The records with the given message.
  std::vector<nlohmann::json> WithMsg(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (auto& r : Records()) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> v;
  };
  std::shared_ptr<Lines> lines_;
  log::Logger logger_;
};

}  // namespace zelto::testutil
