// Test fixtures of the browser login: a fake platform and identity
// provider on loopback, a scripted xdg-open, and requests to the callback
// port. Included by the login's tests only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "app/login/pkce.h"
#include "app/testutil/portlock.h"
#include "app/testutil/tempdir.h"
#include "base/base64.h"
#include "sdk/httputils/url.h"
#include "sdk/testutil/loopback.h"

namespace zelto::login::fixture {

using namespace std::chrono_literals;

// Bound on waiting for the fake browser: only ever reached when a test fails.
inline constexpr int kWaitMs = 90'000;

inline std::string IdToken(const std::string& claims) {
  return EncodeBase64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + EncodeBase64Url(claims) +
         ".c2ln";
}

inline std::string IdTokenFor(const std::string& user) {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                 (std::chrono::system_clock::now() + 1h).time_since_epoch())
                 .count();
  return IdToken(R"({"sub":")" + user + R"(","exp":)" + std::to_string(exp) + "}");
}

inline std::string S256(const std::string& verifier) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(verifier.data(), verifier.size(), md, &n, EVP_sha256(), nullptr);
  return EncodeBase64Url(std::string(reinterpret_cast<char*>(md), n));
}

inline bool Base64url(const std::string& s) {
  return std::regex_match(s, std::regex("[A-Za-z0-9_-]*"));
}

// The platform API's auth settings, the user pool's discovery document and
// token endpoint, and one authenticated route, on a loopback port.
class FakePlatform {
 public:
  struct TokenRequest {
    std::string content_type, body;
  };

  FakePlatform() {
    auto& s = srv_.Server();
    s.Get("/auth", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard lock(mu_);
      seen_.push_back("/auth");
      r.status = auth_status;
      r.set_content(auth_body, "application/json");
    });
    s.Get(R"(/([^/]+)/\.well-known/openid-configuration)",
          [this](const httplib::Request& q, httplib::Response& r) {
            std::lock_guard lock(mu_);
            seen_.push_back(q.path);
            r.set_content(nlohmann::json{{"issuer", "x"},
                                         {"authorization_endpoint", srv_.Url("/oauth2/authorize")},
                                         {"token_endpoint", srv_.Url("/oauth2/token")}}
                              .dump(),
                          "application/json");
          });
    s.Post("/oauth2/token", [this](const httplib::Request& q, httplib::Response& r) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        seen_.push_back("/oauth2/token");
        token_requests_.push_back({q.get_header_value("Content-Type"), q.body});
        hook = before_token_answer;
        r.status = token_status;
        r.set_content(token_body.empty() ? nlohmann::json{{"id_token", IdTokenFor("alice")},
                                                          {"access_token", "a"},
                                                          {"refresh_token", "r"}}
                                               .dump()
                                         : token_body,
                      "application/json");
      }
      if (hook) hook();
    });
    s.Get("/whoami", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mu_);
      bearers_.push_back(q.get_header_value("Authorization"));
      r.set_content("{}", "application/json");
    });
    srv_.Start();
  }

  std::string Url(const std::string& path = "") const { return srv_.Url(path); }

  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<TokenRequest> TokenRequests() {
    std::lock_guard lock(mu_);
    return token_requests_;
  }
  std::vector<std::string> Bearers() {
    std::lock_guard lock(mu_);
    return bearers_;
  }

  // Settings, changed before a login starts.
  int auth_status = 200;
  std::string auth_body =
      R"({"region":"local-1","userPoolId":"pool_1","userPoolWebClientId":"client-1"})";
  int token_status = 200;
  std::string token_body;  // empty: a good answer for "alice"
  std::function<void()> before_token_answer;

 private:
  testutil::LoopbackServer srv_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::vector<TokenRequest> token_requests_;
  std::vector<std::string> bearers_;
};

// An xdg-open on PATH that hands its one argument to the test through a FIFO.
class FakeBrowser {
 public:
  explicit FakeBrowser(
      const std::string& script = "printf '%s\\n' \"$1\" > \"$ZELTO_TEST_BROWSER_FIFO\"\n") {
    fifo_ = dir_.File("urls");
    EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    // Read and write, so that the script's open never waits for a reader.
    fd_ = open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    testutil::WriteFile(dir_.File("xdg-open"), "#!/bin/sh\n" + script);
    chmod(dir_.File("xdg-open").c_str(), 0755);
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (dir_.Path() + ":" + old_path_).c_str(), 1);
    setenv("ZELTO_TEST_BROWSER_FIFO", fifo_.c_str(), 1);
  }
  ~FakeBrowser() {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("ZELTO_TEST_BROWSER_FIFO");
    close(fd_);
  }

  // The next URL xdg-open was started with; empty when none came.
  std::string AwaitUrl(int timeout_ms = kWaitMs) {
    while (buf_.find('\n') == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return "";
      char b[4096];
      ssize_t n = read(fd_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
    std::string line = buf_.substr(0, buf_.find('\n'));
    buf_.erase(0, line.size() + 1);
    return line;
  }

  const std::string& Dir() const { return dir_.Path(); }

 private:
  testutil::TempDir dir_;
  std::string fifo_;
  int fd_ = -1;
  std::string old_path_;
  std::string buf_;
};

// A request to the login's callback server, as a browser sends it.
inline httplib::Result Callback(const std::string& method, const std::string& target) {
  httplib::Client c("127.0.0.1", kCallbackPort);
  c.set_read_timeout(kWaitMs / 1000, 0);
  c.set_url_encode(false);  // the target is sent as written, "+" and all
  if (method == "POST") return c.Post(target.c_str(), "", "text/plain");
  return c.Get(target.c_str());
}

inline std::string QueryValue(const std::string& url, const std::string& key) {
  auto u = httputils::ParseUrl(url);
  if (!u) return "";
  auto q = httputils::ParseQuery(u->raw_query);
  return q.count(key) ? q[key][0] : "";
}

inline bool PortFree() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kCallbackPort);
  inet_pton(AF_INET, kCallbackHost, &a.sin_addr);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
  close(fd);
  return ok;
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(port_.Held());
    setenv(kIdentityProviderUrlEnv, platform_.Url().c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kIdentityProviderUrlEnv);
    // Nothing of a login ever reaches a log record.
    for (const auto& line : log_.GetLines()) {
      for (const auto& s : secrets_) {
        if (!s.empty()) {
          EXPECT_EQ(line.find(s), std::string::npos) << s << " logged: " << line;
        }
      }
    }
  }

  PkceLogin Login(std::chrono::nanoseconds wait = kCallbackWait) {
    return PkceLogin(platform_.Url(), &client_, &log_.Logger(), wait);
  }

  // Remembers what a login sent the browser and the token endpoint, so that
  // TearDown can look for it in the log.
  void Remember(const std::string& auth_url) {
    secrets_.push_back(QueryValue(auth_url, "state"));
    secrets_.push_back(QueryValue(auth_url, "code_challenge"));
  }
  void RememberToken(const std::string& s) { secrets_.push_back(s); }

  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (auto& r : log_.Records()) out.push_back(r["msg"]);
    return out;
  }

  testutil::CallbackPortLock port_;
  FakePlatform platform_;
  httputils::HttpClient client_{nullptr, 29s};
  testutil::CapturedLog log_;
  std::vector<std::string> secrets_;
};

}  // namespace zelto::login::fixture
