// Test helper: a loopback server that records every request and answers from
// a table keyed by "METHOD target" (the target with its query), for the
// tests of the platform clients. Header-only.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/testutil/loopback.h"

namespace zelto::testutil {

struct SeenRequest {
  std::string method, target, body;
  httplib::Headers headers;
  size_t count(const std::string& h) const { return headers.count(h); }
  std::string header(const std::string& h) const {
    auto it = headers.find(h);
    return it == headers.end() ? "<absent>" : it->second;
  }
  // "METHOD target", the key of the answer table.
  std::string line() const { return method + " " + target; }
};

struct Answer {
  int status = 200;
  std::string body;
};

// Requests without an entry in the table get 599 "unrouted", so a test sees
// any request it did not expect.
class RecordingServer {
 public:
  RecordingServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.method, req.target, req.body, req.headers};
      Answer a{599, "unrouted"};
      {
        std::lock_guard lock(mu_);
        auto it = answers_.find(seen.line());
        if (it != answers_.end()) a = it->second;
        seen_.push_back(std::move(seen));
      }
      res.status = a.status;
      if (!a.body.empty()) res.set_content(a.body, "application/json");
    };
    server_.server().Get(".*", handler);
    server_.server().Post(".*", handler);
    server_.server().Delete(".*", handler);
    server_.start();
  }

  std::string url(const std::string& path = "") const { return server_.url(path); }

  void answer(const std::string& line, Answer a) {
    std::lock_guard lock(mu_);
    answers_[line] = std::move(a);
  }
  void clear() {
    std::lock_guard lock(mu_);
    answers_.clear();
    seen_.clear();
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The "METHOD target" of every request so far, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& s : seen()) out.push_back(s.line());
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<SeenRequest> seen_;
  LoopbackServer server_;  // last: stopped first, while the table still lives
};

}  // namespace zelto::testutil
