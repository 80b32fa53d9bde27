#include "app/login/pkce.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <regex>

#include "app/testutil/portlock.h"
#include "app/testutil/tempdir.h"
#include "base/signals.h"
#include "base/strings.h"
#include "sdk/httputils/errors.h"
#include "sdk/httputils/url.h"
#include "sdk/jwkutils/jwt.h"
#include "sdk/session/session.h"
#include "sdk/testutil/loopback.h"

namespace zelto::login {
namespace {

using namespace std::chrono_literals;

// Bound on waiting for the fake browser: only ever reached when a test fails.
constexpr int kWaitMs = 90'000;

std::string IdToken(const std::string& claims) {
  return jwkutils::EncodeBase64URL(R"({"alg":"HS256","typ":"JWT"})") + "." +
         jwkutils::EncodeBase64URL(claims) + ".c2ln";
}

std::string IdTokenFor(const std::string& user) {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                 (std::chrono::system_clock::now() + 1h).time_since_epoch())
                 .count();
  return IdToken(R"({"sub":")" + user + R"(","exp":)" + std::to_string(exp) + "}");
}

std::string S256(const std::string& verifier) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(verifier.data(), verifier.size(), md, &n, EVP_sha256(), nullptr);
  return jwkutils::EncodeBase64URL(std::string(reinterpret_cast<char*>(md), n));
}

bool Base64url(const std::string& s) { return std::regex_match(s, std::regex("[A-Za-z0-9_-]*")); }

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
  explicit FakeBrowser(const std::string& script = "printf '%s\\n' \"$1\" > \"$ZELTO_TEST_BROWSER_FIFO\"\n") {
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
httplib::Result Callback(const std::string& method, const std::string& target) {
  httplib::Client c("127.0.0.1", kCallbackPort);
  c.set_read_timeout(kWaitMs / 1000, 0);
  c.set_url_encode(false);  // the target is sent as written, "+" and all
  if (method == "POST") return c.Post(target.c_str(), "", "text/plain");
  return c.Get(target.c_str());
}

std::string QueryValue(const std::string& url, const std::string& key) {
  auto u = httputils::ParseURL(url);
  if (!u) return "";
  auto q = httputils::ParseQuery(u->raw_query);
  return q.count(key) ? q[key][0] : "";
}

bool PortFree() {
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
    setenv(kIdentityProviderURLEnv, platform_.Url().c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kIdentityProviderURLEnv);
    // Nothing of a login ever reaches a log record.
    for (const auto& line : log_.GetLines()) {
      for (const auto& s : secrets_) {
        if (!s.empty()) {
          EXPECT_EQ(line.find(s), std::string::npos) << s << " logged: " << line;
        }
      }
    }
  }

  pkceLogin Login(std::chrono::nanoseconds wait = kCallbackWait) {
    return pkceLogin(platform_.Url(), &client_, &log_.Logger(), wait);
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

TEST_F(LoginTest, TwoLoginsThroughTheSessionAndDirectly) {
  FakeBrowser browser;
  auto session = NewUserSession("  " + platform_.Url() + " \n", &client_, &log_.Logger());
  auto authed = session::NewHTTPClient(session, &client_);

  std::vector<std::string> urls;
  for (int round = 0; round < 2; round++) {
    std::promise<std::string> browser_saw;
    std::thread user([&] {
      std::string url = browser.AwaitUrl();
      urls.push_back(url);
      auto r = Callback(
          "GET", "/?code=code-" + std::to_string(round) + "&state=" + QueryValue(url, "state"));
      browser_saw.set_value(r ? std::to_string(r->status) + " " +
                                    r->get_header_value("Content-Type") + " " + r->body
                              : "no answer");
    });
    if (round == 0) {
      // The request that needs a token logs in and carries on with it.
      auto resp =
          authed.Do(Context::Background(), *httputils::NewRequest("GET", platform_.Url("/whoami")));
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->status_code, 200);
    } else {
      auto token = Login().Login(Context::Background());
      ASSERT_TRUE(token) << token.error().Message();
      RememberToken(*token);
      EXPECT_EQ(jwkutils::ParseRegisteredClaims(*token)->sub, "alice");
    }
    user.join();
    EXPECT_EQ(browser_saw.get_future().get(),
              "200 text/html <html><body><h2>Login successful. You may close this tab.</h2>"
              "</body></html>\n");
    EXPECT_TRUE(PortFree()) << "round " << round;
  }

  auto [held, valid] = session->GetCachedToken();
  EXPECT_TRUE(valid);
  RememberToken(held);
  EXPECT_EQ(platform_.Bearers(), std::vector<std::string>{"Bearer " + held});

  auto tokens = platform_.TokenRequests();
  ASSERT_EQ(tokens.size(), 2u);
  ASSERT_EQ(urls.size(), 2u);
  std::vector<std::string> verifiers;
  for (size_t i = 0; i < 2; i++) {
    const std::string& url = urls[i];
    Remember(url);
    std::string state = QueryValue(url, "state"), challenge = QueryValue(url, "code_challenge");
    EXPECT_EQ(url, platform_.Url("/oauth2/authorize") +
                       "?client_id=client-1&code_challenge=" + challenge +
                       "&code_challenge_method=S256&redirect_uri=http%3A%2F%2Flocalhost%3A8421"
                       "&response_type=code&scope=openid+email+profile+aws.cognito.signin.user."
                       "admin&state=" +
                       state);
    EXPECT_EQ(state.size(), 22u);
    EXPECT_TRUE(Base64url(state)) << state;

    EXPECT_EQ(tokens[i].content_type, "application/x-www-form-urlencoded");
    std::string verifier = QueryValue("http://x/?" + tokens[i].body, "code_verifier");
    verifiers.push_back(verifier);
    secrets_.push_back(verifier);
    EXPECT_EQ(tokens[i].body, "client_id=client-1&code=code-" + std::to_string(i) +
                                  "&code_verifier=" + verifier +
                                  "&grant_type=authorization_code"
                                  "&redirect_uri=http%3A%2F%2Flocalhost%3A8421");
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_TRUE(Base64url(verifier)) << verifier;
    EXPECT_EQ(S256(verifier), challenge);
    secrets_.push_back("code-" + std::to_string(i));
  }
  EXPECT_NE(QueryValue(urls[0], "state"), QueryValue(urls[1], "state"));
  EXPECT_NE(verifiers[0], verifiers[1]);

  EXPECT_EQ(platform_.Seen(),
            (std::vector<std::string>{
                "/auth", "/pool_1/.well-known/openid-configuration", "/oauth2/token", "/auth",
                "/pool_1/.well-known/openid-configuration", "/oauth2/token"}));
  int opening = 0, success = 0;
  for (auto& r : log_.Records()) {
    if (r["msg"] == "opening browser for login") opening++;
    if (r["msg"] == "login successful") success++;
    if (r["msg"] == "opening browser for login" || r["msg"] == "login successful") {
      EXPECT_EQ(r["level"], "INFO");
      EXPECT_FALSE(r.contains("sdk")) << r.dump();  // the login logs through the logger as given
    }
  }
  EXPECT_EQ(opening, 2);
  EXPECT_EQ(success, 2);
}

// Each callback the browser may send, with its answer and what the login makes of it.
TEST_F(LoginTest, CallbackAnswersAndOutcomes) {
  struct Case {
    std::string name, method, target;  // "{state}" stands for the login's state
    int status;
    std::string content_type, body, login_error;
  };
  const std::string kPlain = "text/plain; charset=utf-8";
  const std::string kSuccess =
      "<html><body><h2>Login successful. You may close this tab.</h2></body></html>\n";
  const std::vector<Case> cases = {
      {"wrong state", "GET", "/?code=c1&state=wrong", 400, kPlain, "Invalid state parameter\n",
       "login callback: state mismatch in login callback"},
      {"error with a description", "GET",
       "/?error=access_denied&error_description=User+cancelled+the+login&state={state}", 400,
       kPlain, "Login failed: User cancelled the login\n",
       "login callback: access_denied: User cancelled the login"},
      {"error before a wrong state", "GET", "/?error=server_error&state=x", 400, kPlain,
       "Login failed: \n", "login callback: server_error: "},
      {"no code", "GET", "/?state={state}", 400, kPlain, "Missing authorization code\n",
       "login callback: missing authorization code in callback"},
      {"no parameters", "GET", "/", 400, kPlain, "Invalid state parameter\n",
       "login callback: state mismatch in login callback"},
      {"first values count", "GET", "/?state={state}&state=x&code=c1&code=c2", 200, "text/html",
       kSuccess, ""},
      {"another path and method", "POST", "/some/where?code=c1&state={state}", 200, "text/html",
       kSuccess, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowser browser;
    size_t tokens_before = platform_.TokenRequests().size();
    std::promise<httplib::Result> answer;
    std::thread user([&] {
      std::string url = browser.AwaitUrl();
      Remember(url);
      answer.set_value(Callback(c.method, std::regex_replace(c.target, std::regex("\\{state\\}"),
                                                             QueryValue(url, "state"))));
    });
    auto token = Login().Login(Context::Background());
    user.join();
    auto r = answer.get_future().get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), c.content_type);
    EXPECT_EQ(r->body, c.body);
    if (c.content_type == kPlain) {
      EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    if (c.login_error.empty()) {
      ASSERT_TRUE(token) << token.error().Message();
      RememberToken(*token);
      EXPECT_EQ(platform_.TokenRequests().size(), tokens_before + 1);
      EXPECT_NE(platform_.TokenRequests().back().body.find("&code=c1&"), std::string::npos);
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().Message(), c.login_error);
      EXPECT_EQ(platform_.TokenRequests().size(), tokens_before);  // no token request
    }
    EXPECT_TRUE(PortFree());
  }
}

// A request after the code has been taken (the browser's icon) gets its own
// answer; the login neither waits for it nor changes its result.
TEST_F(LoginTest, LaterCallbackDoesNotAffectTheLogin) {
  FakeBrowser browser;
  std::promise<void> icon_answered;
  std::shared_future<void> icon_done = icon_answered.get_future().share();
  // The token answer waits until the icon request has been answered, so that
  // the second callback surely reaches the running server.
  platform_.before_token_answer = [icon_done] { icon_done.wait_for(std::chrono::seconds(90)); };
  std::string iconAnswer;
  std::thread user([&] {
    std::string url = browser.AwaitUrl();
    Remember(url);
    auto first = Callback("GET", "/?code=c1&state=" + QueryValue(url, "state"));
    auto icon = Callback("GET", "/favicon.ico");
    iconAnswer = icon ? std::to_string(icon->status) + " " + icon->body : "no answer";
    icon_answered.set_value();
  });
  auto token = Login().Login(Context::Background());
  user.join();
  ASSERT_TRUE(token) << token.error().Message();
  RememberToken(*token);
  EXPECT_EQ(iconAnswer, "400 Invalid state parameter\n");
  EXPECT_TRUE(PortFree());
}

TEST_F(LoginTest, TokenEndpointFailures) {
  std::string long_body =
      "  {\"error\":\"invalid_grant\",\"error_description\":\"" + std::string(600, 'x') + "\"}";
  struct Case {
    std::string name;
    int status;
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {"provider error cut at 512 bytes", 400, long_body,
       "exchange authorization code: token exchange: status 400: " +
           TrimSpace(long_body.substr(0, 512))},
      {"short provider error", 401, "{\"error\":\"invalid_client\"}\n",
       "exchange authorization code: token exchange: status 401: {\"error\":\"invalid_client\"}"},
      {"no id_token", 200, R"({"access_token":"a","refresh_token":"r"})",
       "exchange authorization code: id_token missing from token response"},
      {"empty id_token", 200, R"({"id_token":""})",
       "exchange authorization code: id_token missing from token response"},
      {"not a JSON object", 200, "[1]",
       "exchange authorization code: decode token response: not a JSON object"},
      {"id_token not a string", 200, R"({"id_token":5})",
       "exchange authorization code: decode token response: \"id_token\" is not a string"},
      {"id_token not a JWT", 200, R"({"id_token":"abc"})",
       "parse claims from session token: invalid token"},
      {"id_token without exp", 200, "{\"id_token\":\"" + IdToken(R"({"sub":"u"})") + "\"}",
       "parse claims from session token: claim \"exp\" not present"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.token_status = c.status;
    platform_.token_body = c.body;
    FakeBrowser browser;
    std::thread user([&] {
      std::string url = browser.AwaitUrl();
      Remember(url);
      (void)Callback("GET", "/?code=c1&state=" + QueryValue(url, "state"));
    });
    auto token = Login().Login(Context::Background());
    user.join();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Message(), c.want);
    EXPECT_TRUE(PortFree());
  }
  // A token answer that is not JSON names only where it went wrong.
  platform_.token_status = 200;
  platform_.token_body = "secret-looking-text";
  FakeBrowser browser;
  std::thread user([&] {
    std::string url = browser.AwaitUrl();
    Remember(url);
    (void)Callback("GET", "/?code=c1&state=" + QueryValue(url, "state"));
  });
  auto token = Login().Login(Context::Background());
  user.join();
  ASSERT_FALSE(token);
  EXPECT_TRUE(
      token.error().Message().starts_with("exchange authorization code: decode token response: "))
      << token.error().Message();
  EXPECT_EQ(token.error().Message().find("secret-looking-text"), std::string::npos);
}

TEST_F(LoginTest, FailuresBeforeTheBrowser) {
  FakeBrowser browser;
  // A login without a platform URL.
  auto none = pkceLogin(" \t", &client_, &log_.Logger()).Login(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "login requires a zelto url");

  // The platform refuses the auth settings.
  platform_.auth_status = 503;
  platform_.auth_body = R"({"message":"down"})";
  auto refused = Login().Login(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("fetch auth config: "))
      << refused.error().Message();
  ASSERT_NE(As<httputils::HTTPError>(refused.error()), nullptr);
  EXPECT_EQ(As<httputils::HTTPError>(refused.error())->StatusCode, 503);

  // A region that would change the provider's host name: no request is sent.
  platform_.auth_status = 200;
  platform_.auth_body =
      R"({"region":"evil.example.com/x","userPoolId":"pool_1","userPoolWebClientId":"c"})";
  auto bad_region = Login().Login(Context::Background());
  ASSERT_FALSE(bad_region);
  EXPECT_EQ(bad_region.error().Message(),
            "fetch OIDC config: invalid region \"evil.example.com/x\": only letters, digits and "
            "hyphens are allowed");

  // Port 8421 taken: the login fails at once and no browser is started.
  platform_.auth_body =
      R"({"region":"local-1","userPoolId":"pool_1","userPoolWebClientId":"client-1"})";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;  // past the TIME_WAIT of earlier logins, as the login itself
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kCallbackPort);
  inet_pton(AF_INET, kCallbackHost, &a.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  auto taken = Login().Login(Context::Background());
  close(fd);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(),
            "start login callback server on port 8421: listen tcp 127.0.0.1:8421: bind: address "
            "already in use");

  EXPECT_EQ(platform_.Seen(),
            (std::vector<std::string>{"/auth", "/auth", "/auth",
                                      "/pool_1/.well-known/openid-configuration"}));
  EXPECT_EQ(browser.AwaitUrl(0), "");
  EXPECT_TRUE(Messages().empty()) << log_.GetLines().size();
}

TEST_F(LoginTest, NoBrowserPrintsTheURLAndALaterCallbackCompletes) {
  testutil::TempDir empty_dir;  // a search path without xdg-open
  const char* path = getenv("PATH");
  std::string old_path = path ? path : "";
  setenv("PATH", empty_dir.Path().c_str(), 1);

  int pipefd[2];
  ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
  int saved_err = dup(STDERR_FILENO);
  dup2(pipefd[1], STDERR_FILENO);
  close(pipefd[1]);

  std::string printed;
  std::thread user([&] {
    // The user reads the URL from the terminal and opens it by hand.
    while (std::count(printed.begin(), printed.end(), '\n') < 3) {
      pollfd p{pipefd[0], POLLIN, 0};
      if (poll(&p, 1, kWaitMs) <= 0) return;
      char b[4096];
      ssize_t n = read(pipefd[0], b, sizeof b);
      if (n <= 0) return;
      printed.append(b, static_cast<size_t>(n));
    }
    std::string url = printed.substr(printed.rfind('\n', printed.size() - 2) + 1);
    url.pop_back();
    (void)Callback("GET", "/?code=c1&state=" + QueryValue(url, "state"));
  });
  auto token = Login().Login(Context::Background());
  user.join();
  dup2(saved_err, STDERR_FILENO);
  close(saved_err);
  close(pipefd[0]);
  setenv("PATH", old_path.c_str(), 1);

  ASSERT_TRUE(token) << token.error().Message();
  RememberToken(*token);
  std::string url = printed.substr(printed.rfind('\n', printed.size() - 2) + 1);
  url.pop_back();
  Remember(url);
  EXPECT_TRUE(url.starts_with(platform_.Url("/oauth2/authorize?client_id=client-1&")));
  EXPECT_EQ(printed, "could not open browser: start \"xdg-open\": no such file or directory\n"
                     "Open this URL to log in:\n" +
                         url + "\n");
}

TEST_F(LoginTest, TimesOutWithTheWaitInItsMessage) {
  FakeBrowser browser;
  std::thread user([&] { Remember(browser.AwaitUrl()); });  // a browser that never comes back
  auto token = Login(30ms).Login(Context::Background());
  user.join();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "login timed out after 30ms waiting for browser callback");
  EXPECT_EQ(FormatDuration(kCallbackWait), "10m0s");  // the wait as the message writes it
  EXPECT_TRUE(PortFree());
}

TEST_F(LoginTest, CancelledContextEndsTheWait) {
  FakeBrowser browser;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread user([&, cancel = cancel] {
    Remember(browser.AwaitUrl());
    cancel();
  });
  auto token = Login().Login(ctx);
  user.join();
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().Same(ErrCanceled)) << token.error().Message();
  EXPECT_TRUE(PortFree());
}

// SIGINT while the login waits for the browser: the watcher of the commands
// cancels the login, and the port is free afterwards. Runs in a child process
// of its own, where every thread blocks the signal but the watcher's.
TEST(LoginSignalTest, SigintDuringTheWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<testutil::CallbackPortLock> port;
  if (GTEST_FLAG_GET(internal_run_death_test).empty()) port.emplace();  // the child's parent holds it
  EXPECT_EXIT(
      {
        SignalWatcher watcher(Context::Background());
        FakePlatform platform;
        setenv(kIdentityProviderURLEnv, platform.Url().c_str(), 1);
        setenv("ZELTO_TEST_LOGIN_PID", std::to_string(getpid()).c_str(), 1);
        FakeBrowser browser("kill -INT \"$ZELTO_TEST_LOGIN_PID\"\n");
        httputils::HttpClient client(nullptr, 29s);
        auto token = pkceLogin(platform.Url(), &client, nullptr).Login(watcher.GetContext());
        fprintf(stderr, "login: %s\nport free: %d\n",
                token ? "ok" : token.error().Message().c_str(), PortFree());
        fflush(stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "login: context canceled\nport free: 1\n");
}

TEST(DiscoveryURLTest, RegionPoolAndProviderOverride) {
  struct Case {
    std::string region, pool, override, want, error;
  };
  const std::string kOverrideError =
      "ZELTO_IDENTITY_PROVIDER_URL must be an https URL, or an http URL of a loopback host";
  const std::vector<Case> cases = {
      {"eu-west-1", "eu-west-1_AbC", "",
       "https://cognito-idp.eu-west-1.amazonaws.com/eu-west-1_AbC/.well-known/"
       "openid-configuration",
       ""},
      {"local-1", "a/b?c", "", "https://cognito-idp.local-1.amazonaws.com/a%2Fb%3Fc/.well-known/"
                               "openid-configuration", ""},
      {"local-1", "..", "", "https://cognito-idp.local-1.amazonaws.com/%2E%2E/.well-known/"
                            "openid-configuration", ""},
      {"local-1", "p", "https://idp.example.com", "https://idp.example.com/p/.well-known/"
                                                  "openid-configuration", ""},
      {"local-1", "p", "http://127.0.0.1:9/idp/", "http://127.0.0.1:9/idp/p/.well-known/"
                                                  "openid-configuration", ""},
      {"local-1", "p", "http://localhost:9", "http://localhost:9/p/.well-known/openid-configuration",
       ""},
      {"local-1", "p", "http://127.1.2.3", "http://127.1.2.3/p/.well-known/openid-configuration",
       ""},
      {"local-1", "p", "http://[::1]:9", "http://[::1]:9/p/.well-known/openid-configuration", ""},
      {"local-1", "p", "http://example.com", "", kOverrideError},
      {"local-1", "p", "http://128.0.0.1", "", kOverrideError},
      {"local-1", "p", "http://[::2]:9", "", kOverrideError},
      {"local-1", "p", "ftp://127.0.0.1", "", kOverrideError},
      {"local-1", "p", "/just/a/path", "", kOverrideError},
      {"", "p", "", "", "invalid region \"\": only letters, digits and hyphens are allowed"},
      {"us-east-1.evil", "p", "", "",
       "invalid region \"us-east-1.evil\": only letters, digits and hyphens are allowed"},
      {"a@b", "p", "https://idp.example.com", "",
       "invalid region \"a@b\": only letters, digits and hyphens are allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region + " " + c.pool + " " + c.override);
    auto got = DiscoveryUrl(c.region, c.pool, c.override);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(PKCETest, FreshSecretsOfTheRightShape) {
  auto a = generatePKCE(), b = generatePKCE();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_TRUE(Base64url(a->verifier));
  EXPECT_EQ(a->challenge, S256(a->verifier));
  EXPECT_NE(a->verifier, b->verifier);
  auto s1 = randomState(), s2 = randomState();
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->size(), 22u);
  EXPECT_TRUE(Base64url(*s1));
  EXPECT_NE(*s1, *s2);
  EXPECT_EQ(buildAuthURL("https://idp/authorize?x", "c d&e", "CH", "ST"),
            "https://idp/authorize?x?client_id=c+d%26e&code_challenge=CH&code_challenge_method="
            "S256&redirect_uri=http%3A%2F%2Flocalhost%3A8421&response_type=code&scope=openid+"
            "email+profile+aws.cognito.signin.user.admin&state=ST");
}

}  // namespace
}  // namespace zelto::login
