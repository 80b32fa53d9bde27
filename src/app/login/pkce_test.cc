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

std::string idToken(const std::string& claims) {
  return jwkutils::EncodeBase64URL(R"({"alg":"HS256","typ":"JWT"})") + "." +
         jwkutils::EncodeBase64URL(claims) + ".c2ln";
}

std::string idTokenFor(const std::string& user) {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                 (std::chrono::system_clock::now() + 1h).time_since_epoch())
                 .count();
  return idToken(R"({"sub":")" + user + R"(","exp":)" + std::to_string(exp) + "}");
}

std::string s256(const std::string& verifier) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(verifier.data(), verifier.size(), md, &n, EVP_sha256(), nullptr);
  return jwkutils::EncodeBase64URL(std::string(reinterpret_cast<char*>(md), n));
}

bool base64url(const std::string& s) {
  return std::regex_match(s, std::regex("[A-Za-z0-9_-]*"));
}

// The platform API's auth settings, the user pool's discovery document and
// token endpoint, and one authenticated route, on a loopback port.
class FakePlatform {
 public:
  struct TokenRequest {
    std::string contentType, body;
  };

  FakePlatform() {
    auto& s = srv_.server();
    s.Get("/auth", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard lock(mu_);
      seen_.push_back("/auth");
      r.status = authStatus;
      r.set_content(authBody, "application/json");
    });
    s.Get(R"(/([^/]+)/\.well-known/openid-configuration)",
          [this](const httplib::Request& q, httplib::Response& r) {
            std::lock_guard lock(mu_);
            seen_.push_back(q.path);
            r.set_content(nlohmann::json{{"issuer", "x"},
                                         {"authorization_endpoint", srv_.url("/oauth2/authorize")},
                                         {"token_endpoint", srv_.url("/oauth2/token")}}
                              .dump(),
                          "application/json");
          });
    s.Post("/oauth2/token", [this](const httplib::Request& q, httplib::Response& r) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        seen_.push_back("/oauth2/token");
        tokenRequests_.push_back({q.get_header_value("Content-Type"), q.body});
        hook = beforeTokenAnswer;
        r.status = tokenStatus;
        r.set_content(tokenBody.empty() ? nlohmann::json{{"id_token", idTokenFor("alice")},
                                                         {"access_token", "a"},
                                                         {"refresh_token", "r"}}
                                              .dump()
                                        : tokenBody,
                      "application/json");
      }
      if (hook) hook();
    });
    s.Get("/whoami", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mu_);
      bearers_.push_back(q.get_header_value("Authorization"));
      r.set_content("{}", "application/json");
    });
    srv_.start();
  }

  std::string url(const std::string& path = "") const { return srv_.url(path); }

  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<TokenRequest> tokenRequests() {
    std::lock_guard lock(mu_);
    return tokenRequests_;
  }
  std::vector<std::string> bearers() {
    std::lock_guard lock(mu_);
    return bearers_;
  }

  // Settings, changed before a login starts.
  int authStatus = 200;
  std::string authBody =
      R"({"region":"local-1","userPoolId":"pool_1","userPoolWebClientId":"client-1"})";
  int tokenStatus = 200;
  std::string tokenBody;  // empty: a good answer for "alice"
  std::function<void()> beforeTokenAnswer;

 private:
  testutil::LoopbackServer srv_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::vector<TokenRequest> tokenRequests_;
  std::vector<std::string> bearers_;
};

// An xdg-open on PATH that hands its one argument to the test through a FIFO.
class FakeBrowser {
 public:
  explicit FakeBrowser(const std::string& script = "printf '%s\\n' \"$1\" > \"$ZELTO_TEST_BROWSER_FIFO\"\n") {
    fifo_ = dir_.file("urls");
    EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    // Read and write, so that the script's open never waits for a reader.
    fd_ = open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    testutil::WriteFile(dir_.file("xdg-open"), "#!/bin/sh\n" + script);
    chmod(dir_.file("xdg-open").c_str(), 0755);
    const char* path = getenv("PATH");
    oldPath_ = path ? path : "";
    setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
    setenv("ZELTO_TEST_BROWSER_FIFO", fifo_.c_str(), 1);
  }
  ~FakeBrowser() {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("ZELTO_TEST_BROWSER_FIFO");
    close(fd_);
  }

  // The next URL xdg-open was started with; empty when none came.
  std::string awaitURL(int timeoutMs = kWaitMs) {
    while (buf_.find('\n') == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return "";
      char b[4096];
      ssize_t n = read(fd_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
    std::string line = buf_.substr(0, buf_.find('\n'));
    buf_.erase(0, line.size() + 1);
    return line;
  }

  const std::string& dir() const { return dir_.path(); }

 private:
  testutil::TempDir dir_;
  std::string fifo_;
  int fd_ = -1;
  std::string oldPath_;
  std::string buf_;
};

// A request to the login's callback server, as a browser sends it.
httplib::Result callback(const std::string& method, const std::string& target) {
  httplib::Client c("127.0.0.1", kCallbackPort);
  c.set_read_timeout(kWaitMs / 1000, 0);
  c.set_url_encode(false);  // the target is sent as written, "+" and all
  if (method == "POST") return c.Post(target.c_str(), "", "text/plain");
  return c.Get(target.c_str());
}

std::string queryValue(const std::string& url, const std::string& key) {
  auto u = httputils::ParseURL(url);
  if (!u) return "";
  auto q = httputils::ParseQuery(u->raw_query);
  return q.count(key) ? q[key][0] : "";
}

bool portFree() {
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
    ASSERT_TRUE(port_.held());
    setenv(kIdentityProviderURLEnv, platform_.url().c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kIdentityProviderURLEnv);
    // Nothing of a login ever reaches a log record.
    for (const auto& line : log_.lines()) {
      for (const auto& s : secrets_) {
        if (!s.empty()) {
          EXPECT_EQ(line.find(s), std::string::npos) << s << " logged: " << line;
        }
      }
    }
  }

  pkceLogin login(std::chrono::nanoseconds wait = kCallbackWait) {
    return pkceLogin(platform_.url(), &client_, &log_.logger(), wait);
  }

  // Remembers what a login sent the browser and the token endpoint, so that
  // TearDown can look for it in the log.
  void remember(const std::string& authURL) {
    secrets_.push_back(queryValue(authURL, "state"));
    secrets_.push_back(queryValue(authURL, "code_challenge"));
  }
  void rememberToken(const std::string& s) { secrets_.push_back(s); }

  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& r : log_.records()) out.push_back(r["msg"]);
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
  auto session = NewUserSession("  " + platform_.url() + " \n", &client_, &log_.logger());
  auto authed = session::NewHTTPClient(session, &client_);

  std::vector<std::string> urls;
  for (int round = 0; round < 2; round++) {
    std::promise<std::string> browserSaw;
    std::thread user([&] {
      std::string url = browser.awaitURL();
      urls.push_back(url);
      auto r = callback("GET", "/?code=code-" + std::to_string(round) +
                                   "&state=" + queryValue(url, "state"));
      browserSaw.set_value(r ? std::to_string(r->status) + " " +
                                   r->get_header_value("Content-Type") + " " + r->body
                             : "no answer");
    });
    if (round == 0) {
      // The request that needs a token logs in and carries on with it.
      auto resp = authed.Do(Context::background(),
                            *httputils::NewRequest("GET", platform_.url("/whoami")));
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status_code, 200);
    } else {
      auto token = login().Login(Context::background());
      ASSERT_TRUE(token) << token.error().message();
      rememberToken(*token);
      EXPECT_EQ(jwkutils::ParseRegisteredClaims(*token)->sub, "alice");
    }
    user.join();
    EXPECT_EQ(browserSaw.get_future().get(),
              "200 text/html <html><body><h2>Login successful. You may close this tab.</h2>"
              "</body></html>\n");
    EXPECT_TRUE(portFree()) << "round " << round;
  }

  auto [held, valid] = session->GetCachedToken();
  EXPECT_TRUE(valid);
  rememberToken(held);
  EXPECT_EQ(platform_.bearers(), std::vector<std::string>{"Bearer " + held});

  auto tokens = platform_.tokenRequests();
  ASSERT_EQ(tokens.size(), 2u);
  ASSERT_EQ(urls.size(), 2u);
  std::vector<std::string> verifiers;
  for (size_t i = 0; i < 2; i++) {
    const std::string& url = urls[i];
    remember(url);
    std::string state = queryValue(url, "state"), challenge = queryValue(url, "code_challenge");
    EXPECT_EQ(url, platform_.url("/oauth2/authorize") + "?client_id=client-1&code_challenge=" +
                       challenge +
                       "&code_challenge_method=S256&redirect_uri=http%3A%2F%2Flocalhost%3A8421"
                       "&response_type=code&scope=openid+email+profile+aws.cognito.signin.user."
                       "admin&state=" +
                       state);
    EXPECT_EQ(state.size(), 22u);
    EXPECT_TRUE(base64url(state)) << state;

    EXPECT_EQ(tokens[i].contentType, "application/x-www-form-urlencoded");
    std::string verifier = queryValue("http://x/?" + tokens[i].body, "code_verifier");
    verifiers.push_back(verifier);
    secrets_.push_back(verifier);
    EXPECT_EQ(tokens[i].body, "client_id=client-1&code=code-" + std::to_string(i) +
                                  "&code_verifier=" + verifier +
                                  "&grant_type=authorization_code"
                                  "&redirect_uri=http%3A%2F%2Flocalhost%3A8421");
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_TRUE(base64url(verifier)) << verifier;
    EXPECT_EQ(s256(verifier), challenge);
    secrets_.push_back("code-" + std::to_string(i));
  }
  EXPECT_NE(queryValue(urls[0], "state"), queryValue(urls[1], "state"));
  EXPECT_NE(verifiers[0], verifiers[1]);

  EXPECT_EQ(platform_.seen(),
            (std::vector<std::string>{"/auth", "/pool_1/.well-known/openid-configuration",
                                      "/oauth2/token", "/auth",
                                      "/pool_1/.well-known/openid-configuration",
                                      "/oauth2/token"}));
  int opening = 0, success = 0;
  for (auto& r : log_.records()) {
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
    std::string contentType, body, loginError;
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
    size_t tokensBefore = platform_.tokenRequests().size();
    std::promise<httplib::Result> answer;
    std::thread user([&] {
      std::string url = browser.awaitURL();
      remember(url);
      answer.set_value(callback(c.method, std::regex_replace(c.target, std::regex("\\{state\\}"),
                                                             queryValue(url, "state"))));
    });
    auto token = login().Login(Context::background());
    user.join();
    auto r = answer.get_future().get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), c.contentType);
    EXPECT_EQ(r->body, c.body);
    if (c.contentType == kPlain) {
      EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    if (c.loginError.empty()) {
      ASSERT_TRUE(token) << token.error().message();
      rememberToken(*token);
      EXPECT_EQ(platform_.tokenRequests().size(), tokensBefore + 1);
      EXPECT_NE(platform_.tokenRequests().back().body.find("&code=c1&"), std::string::npos);
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().message(), c.loginError);
      EXPECT_EQ(platform_.tokenRequests().size(), tokensBefore);  // no token request
    }
    EXPECT_TRUE(portFree());
  }
}

// A request after the code has been taken (the browser's icon) gets its own
// answer; the login neither waits for it nor changes its result.
TEST_F(LoginTest, LaterCallbackDoesNotAffectTheLogin) {
  FakeBrowser browser;
  std::promise<void> iconAnswered;
  std::shared_future<void> iconDone = iconAnswered.get_future().share();
  // The token answer waits until the icon request has been answered, so that
  // the second callback surely reaches the running server.
  platform_.beforeTokenAnswer = [iconDone] { iconDone.wait_for(std::chrono::seconds(90)); };
  std::string iconAnswer;
  std::thread user([&] {
    std::string url = browser.awaitURL();
    remember(url);
    auto first = callback("GET", "/?code=c1&state=" + queryValue(url, "state"));
    auto icon = callback("GET", "/favicon.ico");
    iconAnswer = icon ? std::to_string(icon->status) + " " + icon->body : "no answer";
    iconAnswered.set_value();
  });
  auto token = login().Login(Context::background());
  user.join();
  ASSERT_TRUE(token) << token.error().message();
  rememberToken(*token);
  EXPECT_EQ(iconAnswer, "400 Invalid state parameter\n");
  EXPECT_TRUE(portFree());
}

TEST_F(LoginTest, TokenEndpointFailures) {
  std::string longBody = "  {\"error\":\"invalid_grant\",\"error_description\":\"" +
                         std::string(600, 'x') + "\"}";
  struct Case {
    std::string name;
    int status;
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {"provider error cut at 512 bytes", 400, longBody,
       "exchange authorization code: token exchange: status 400: " +
           trim_space(longBody.substr(0, 512))},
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
      {"id_token without exp", 200, "{\"id_token\":\"" + idToken(R"({"sub":"u"})") + "\"}",
       "parse claims from session token: claim \"exp\" not present"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.tokenStatus = c.status;
    platform_.tokenBody = c.body;
    FakeBrowser browser;
    std::thread user([&] {
      std::string url = browser.awaitURL();
      remember(url);
      (void)callback("GET", "/?code=c1&state=" + queryValue(url, "state"));
    });
    auto token = login().Login(Context::background());
    user.join();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), c.want);
    EXPECT_TRUE(portFree());
  }
  // A token answer that is not JSON names only where it went wrong.
  platform_.tokenStatus = 200;
  platform_.tokenBody = "secret-looking-text";
  FakeBrowser browser;
  std::thread user([&] {
    std::string url = browser.awaitURL();
    remember(url);
    (void)callback("GET", "/?code=c1&state=" + queryValue(url, "state"));
  });
  auto token = login().Login(Context::background());
  user.join();
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().message().starts_with(
      "exchange authorization code: decode token response: "))
      << token.error().message();
  EXPECT_EQ(token.error().message().find("secret-looking-text"), std::string::npos);
}

TEST_F(LoginTest, FailuresBeforeTheBrowser) {
  FakeBrowser browser;
  // A login without a platform URL.
  auto none = pkceLogin(" \t", &client_, &log_.logger()).Login(Context::background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "login requires a zelto url");

  // The platform refuses the auth settings.
  platform_.authStatus = 503;
  platform_.authBody = R"({"message":"down"})";
  auto refused = login().Login(Context::background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("fetch auth config: "))
      << refused.error().message();
  ASSERT_NE(as<httputils::HTTPError>(refused.error()), nullptr);
  EXPECT_EQ(as<httputils::HTTPError>(refused.error())->StatusCode, 503);

  // A region that would change the provider's host name: no request is sent.
  platform_.authStatus = 200;
  platform_.authBody =
      R"({"region":"evil.example.com/x","userPoolId":"pool_1","userPoolWebClientId":"c"})";
  auto badRegion = login().Login(Context::background());
  ASSERT_FALSE(badRegion);
  EXPECT_EQ(badRegion.error().message(),
            "fetch OIDC config: invalid region \"evil.example.com/x\": only letters, digits and "
            "hyphens are allowed");

  // Port 8421 taken: the login fails at once and no browser is started.
  platform_.authBody =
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
  auto taken = login().Login(Context::background());
  close(fd);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "start login callback server on port 8421: listen tcp 127.0.0.1:8421: bind: address "
            "already in use");

  EXPECT_EQ(platform_.seen(),
            (std::vector<std::string>{"/auth", "/auth", "/auth",
                                      "/pool_1/.well-known/openid-configuration"}));
  EXPECT_EQ(browser.awaitURL(0), "");
  EXPECT_TRUE(messages().empty()) << log_.lines().size();
}

TEST_F(LoginTest, NoBrowserPrintsTheURLAndALaterCallbackCompletes) {
  testutil::TempDir emptyDir;  // a search path without xdg-open
  const char* path = getenv("PATH");
  std::string oldPath = path ? path : "";
  setenv("PATH", emptyDir.path().c_str(), 1);

  int pipefd[2];
  ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
  int savedErr = dup(STDERR_FILENO);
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
    (void)callback("GET", "/?code=c1&state=" + queryValue(url, "state"));
  });
  auto token = login().Login(Context::background());
  user.join();
  dup2(savedErr, STDERR_FILENO);
  close(savedErr);
  close(pipefd[0]);
  setenv("PATH", oldPath.c_str(), 1);

  ASSERT_TRUE(token) << token.error().message();
  rememberToken(*token);
  std::string url = printed.substr(printed.rfind('\n', printed.size() - 2) + 1);
  url.pop_back();
  remember(url);
  EXPECT_TRUE(url.starts_with(platform_.url("/oauth2/authorize?client_id=client-1&")));
  EXPECT_EQ(printed, "could not open browser: start \"xdg-open\": no such file or directory\n"
                     "Open this URL to log in:\n" +
                         url + "\n");
}

TEST_F(LoginTest, TimesOutWithTheWaitInItsMessage) {
  FakeBrowser browser;
  std::thread user([&] { remember(browser.awaitURL()); });  // a browser that never comes back
  auto token = login(30ms).Login(Context::background());
  user.join();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "login timed out after 30ms waiting for browser callback");
  EXPECT_EQ(format_duration(kCallbackWait), "10m0s");  // the wait as the message writes it
  EXPECT_TRUE(portFree());
}

TEST_F(LoginTest, CancelledContextEndsTheWait) {
  FakeBrowser browser;
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  std::thread user([&, cancel = cancel] {
    remember(browser.awaitURL());
    cancel();
  });
  auto token = login().Login(ctx);
  user.join();
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().same(ErrCanceled)) << token.error().message();
  EXPECT_TRUE(portFree());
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
        SignalWatcher watcher(Context::background());
        FakePlatform platform;
        setenv(kIdentityProviderURLEnv, platform.url().c_str(), 1);
        setenv("ZELTO_TEST_LOGIN_PID", std::to_string(getpid()).c_str(), 1);
        FakeBrowser browser("kill -INT \"$ZELTO_TEST_LOGIN_PID\"\n");
        httputils::HttpClient client(nullptr, 29s);
        auto token = pkceLogin(platform.url(), &client, nullptr).Login(watcher.context());
        fprintf(stderr, "login: %s\nport free: %d\n",
                token ? "ok" : token.error().message().c_str(), portFree());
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
    auto got = discoveryURL(c.region, c.pool, c.override);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(PKCETest, FreshSecretsOfTheRightShape) {
  auto a = generatePKCE(), b = generatePKCE();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_TRUE(base64url(a->verifier));
  EXPECT_EQ(a->challenge, s256(a->verifier));
  EXPECT_NE(a->verifier, b->verifier);
  auto s1 = randomState(), s2 = randomState();
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->size(), 22u);
  EXPECT_TRUE(base64url(*s1));
  EXPECT_NE(*s1, *s2);
  EXPECT_EQ(buildAuthURL("https://idp/authorize?x", "c d&e", "CH", "ST"),
            "https://idp/authorize?x?client_id=c+d%26e&code_challenge=CH&code_challenge_method="
            "S256&redirect_uri=http%3A%2F%2Flocalhost%3A8421&response_type=code&scope=openid+"
            "email+profile+aws.cognito.signin.user.admin&state=ST");
}

}  // namespace
}  // namespace zelto::login
