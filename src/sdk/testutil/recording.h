// Test helper: a loopback server that records every request and answers from
// a table keyed by "METHOD target" (the target with its query), for the
// tests of the platform clients. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/httputils/http.h"
#include "sdk/testutil/loopback.h"

namespace zelto::testutil {

struct SeenRequest {
  std::string method, target, body;
  httplib::Headers headers;
  size_t Count(const std::string& h) const { return headers.count(h); }
  std::string Header(const std::string& h) const {
    auto it = headers.find(h);
    return it == headers.end() ? "<absent>" : it->second;
  }
  // "METHOD target", the key of the answer table.
  std::string Line() const { return method + " " + target; }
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
        auto it = answers_.find(seen.Line());
        if (it != answers_.end()) a = it->second;
        seen_.push_back(std::move(seen));
      }
      res.status = a.status;
      if (!a.body.empty()) res.set_content(a.body, "application/json");
    };
    server_.Server().Get(".*", handler);
    server_.Server().Post(".*", handler);
    server_.Server().Delete(".*", handler);
    server_.Start();
  }

  std::string Url(const std::string& path = "") const { return server_.Url(path); }

  void SetAnswer(const std::string& line, Answer a) {
    std::lock_guard lock(mu_);
    answers_[line] = std::move(a);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    answers_.clear();
    seen_.clear();
  }
  std::vector<SeenRequest> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The "METHOD target" of every request so far, in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& s : Seen()) out.push_back(s.Line());
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<SeenRequest> seen_;
  LoopbackServer server_;  // last: stopped first, while the table still lives
};

// A fixture for a platform client's tests: the recording server, an HTTP
// client over libcurl, a captured log, and the client under test made by
// make for the server's URL at path.
template <typename Client>
class RecordingClientTest : public ::testing::Test {
 protected:
  using Make = Result<std::shared_ptr<Client>> (*)(const std::string&, const httputils::HttpClient*,
                                                   const log::Logger*);
  RecordingClientTest(Make make, std::string path) : make_(make), path_(std::move(path)) {}

  void SetUp() override {
    auto c = make_(server_.Url(path_), &http_, &log_.Logger());
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    client_ = *c;
  }

  const Context ctx_ = Context::Background();
  RecordingServer server_;
  httputils::HttpClient http_{std::make_shared<httputils::CurlTransport>()};
  CapturedLog log_;
  std::shared_ptr<Client> client_;

 private:
  Make make_;
  std::string path_;
};

}  // namespace zelto::testutil
