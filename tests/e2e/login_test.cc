// The browser login against the local platform's identity provider: once
// with a scripted browser over loopback, once with headless chromium
// clicking the sign-in page's button.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/login/pkce.h"
#include "app/testutil/portlock.h"
#include "app/testutil/tempdir.h"
#include "base/strings.h"
#include "devplatform_fixture.h"
#include "sdk/httputils/url.h"
#include "sdk/jwt/jwt.h"
#include "sdk/session/session.h"
#include "sdk/testutil/loopback.h"

namespace zelto::e2e {
namespace {

using namespace std::chrono_literals;

// An xdg-open on PATH running `script` (which gets the URL as $1); whatever
// the script writes to "$ZELTO_TEST_REPORT" comes back through next().
class ScriptedBrowser {
 public:
  explicit ScriptedBrowser(const std::string& script) {
    report_ = dir_.File("report");
    EXPECT_EQ(mkfifo(report_.c_str(), 0600), 0);
    fd_ = open(report_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    testutil::WriteFile(dir_.File("xdg-open"), "#!/bin/sh\n" + script);
    chmod(dir_.File("xdg-open").c_str(), 0755);
    const char* p = getenv("PATH");
    old_path_ = p ? p : "";
    setenv("PATH", (dir_.Path() + ":" + old_path_).c_str(), 1);
    setenv("ZELTO_TEST_REPORT", report_.c_str(), 1);
  }
  ~ScriptedBrowser() {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("ZELTO_TEST_REPORT");
    close(fd_);
  }

  // The next line of the report; empty when none came in time.
  std::string Next() {
    auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
    while (buf_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char b[4096];
      ssize_t n = read(fd_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
    std::string line = buf_.substr(0, buf_.find('\n'));
    buf_.erase(0, line.size() + 1);
    return line;
  }

  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  testutil::TempDir dir_;
  std::string report_;
  int fd_ = -1;
  std::string old_path_;
  std::string buf_;
};

class LoginE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(port_.Held());
    ASSERT_TRUE(platform_.Ok());
    setenv(login::kIdentityProviderUrlEnv, platform_.IdpUrl().c_str(), 1);
  }
  void TearDown() override { unsetenv(login::kIdentityProviderUrlEnv); }

  // GET /user through a client whose session logs in when it has no token:
  // the request that needs the login carries on with the ID token.
  std::pair<int, std::string> GetUserThroughSession(std::shared_ptr<session::Session> s) {
    auto authed = session::NewHttpClient(std::move(s), &client_);
    auto req = httputils::NewRequest("GET", httputils::JoinUrl(platform_.Url(), "user"));
    auto resp = authed.Do(Context::Background(), *req);
    if (!resp) return {-1, resp.error().Message()};
    return {resp->status_code, resp->body};
  }

  testutil::CallbackPortLock port_;
  DevPlatform platform_{{}};
  // Its own connections, closed before the platform stops (an idle kept
  // connection would hold the platform's shutdown). The login runs inside the
  // request that needs it and so under this timeout: generous, for a browser
  // starting on a loaded machine.
  httputils::HttpClient client_{std::make_shared<httputils::CurlTransport>(), 120s};
  testutil::CapturedLog log_;
};

TEST_F(LoginE2ETest, ScriptedBrowserSignsInAtTheLocalProvider) {
  ScriptedBrowser browser("printf '%s\\n' \"$1\" > \"$ZELTO_TEST_REPORT\"\n");
  auto session = login::NewUserSession(platform_.Url(), &client_, &log_.Logger());

  std::string auth_url, sign_in_status, landing;
  std::thread user([&] {
    auth_url = browser.Next();
    auto u = httputils::ParseUrl(auth_url);
    if (!u) return;
    httplib::Client idp("127.0.0.1",
                        std::stoi(platform_.Url().substr(platform_.Url().rfind(':') + 1)));
    idp.set_url_encode(false);
    auto page = idp.Get((u->escaped_path + "?" + u->raw_query).c_str());
    sign_in_status = page ? std::to_string(page->status) : "no answer";
    if (!page || page->body.find("<button type=\"submit\">Sign in</button>") == std::string::npos) {
      return;
    }
    // The form the page posts: the request's own parameters and the user name.
    auto posted = idp.Post(u->escaped_path.c_str(), u->raw_query + "&username=alice",
                           "application/x-www-form-urlencoded");
    if (!posted || posted->status != 302) return;
    landing = posted->get_header_value("Location");
    auto cb = httputils::ParseUrl(landing);
    httplib::Client local("127.0.0.1", login::kCallbackPort);
    local.set_url_encode(false);
    auto done = local.Get(("/?" + cb->raw_query).c_str());
    if (done) sign_in_status += " " + std::to_string(done->status) + " " + done->body;
  });
  auto [status, body] = GetUserThroughSession(session);
  user.join();

  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(nlohmann::json::parse(body).value("name", ""), "alice") << body;
  EXPECT_EQ(
      sign_in_status,
      "200 200 <html><body><h2>Login successful. You may close this tab.</h2></body></html>\n");
  EXPECT_TRUE(landing.starts_with("http://localhost:8421?code=") ||
              landing.starts_with("http://localhost:8421/?code="))
      << landing;

  std::string state = httputils::ParseQuery(httputils::ParseUrl(auth_url)->raw_query)["state"][0];
  std::string challenge =
      httputils::ParseQuery(httputils::ParseUrl(auth_url)->raw_query)["code_challenge"][0];
  EXPECT_EQ(auth_url,
            platform_.IdpUrl() +
                "/oauth2/authorize?client_id=devplatform-web-client&code_challenge=" + challenge +
                "&code_challenge_method=S256&redirect_uri=http%3A%2F%2Flocalhost%3A8421"
                "&response_type=code&scope=openid+email+profile+aws.cognito.signin.user."
                "admin&state=" +
                state);

  auto [held, valid] = session->GetCachedToken();
  EXPECT_TRUE(valid);
  auto claims = jwt::ParseAllClaims(held);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->at("cognito:username").Text(), "\"alice\"");
  for (const auto& line : log_.GetLines()) {
    for (const auto& secret : {held, state, challenge}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// The provider's redirect tampered with on its way back: the login ignores a
// foreign state (the genuine redirect that follows still completes it), and
// the provider refuses a code it never issued.
TEST_F(LoginE2ETest, TamperedRedirects) {
  struct Case {
    std::string name, replace, with;
    int status;
    std::string answer, error;  // error empty: the genuine redirect then signs bob in
  };
  const std::vector<Case> cases = {
      {"foreign state", "state=", "state=x", 400, "Invalid state parameter\n", ""},
      // The browser hears the outcome of the exchange, not an early success.
      {"code never issued", "code=", "code=made-up", 400,
       "<html><body><h2>Login failed: exchange authorization code: token exchange: status 400: "
       "{&quot;error&quot;:&quot;invalid_grant&quot;,&quot;error_description&quot;:&quot;the "
       "authorization code is invalid, expired or already used&quot;}</h2></body></html>\n",
       "exchange authorization code: token exchange: status 400: "
       "{\"error\":\"invalid_grant\",\"error_description\":\"the authorization code is "
       "invalid, expired or already used\"}"},
  };
  const int idp_port = std::stoi(platform_.Url().substr(platform_.Url().rfind(':') + 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBrowser browser("printf '%s\\n' \"$1\" > \"$ZELTO_TEST_REPORT\"\n");
    std::string answer, genuine_answer;
    std::thread user([&] {
      auto u = httputils::ParseUrl(browser.Next());
      if (!u) return;
      httplib::Client idp("127.0.0.1", idp_port);
      auto posted = idp.Post(u->escaped_path.c_str(), u->raw_query + "&username=bob",
                             "application/x-www-form-urlencoded");
      if (!posted || posted->status != 302) return;
      const std::string genuine =
          httputils::ParseUrl(posted->get_header_value("Location"))->raw_query;
      // The parameter's value up to the next "&" gives way to the test's.
      std::string query = genuine;
      size_t at = query.find(c.replace);
      size_t end = query.find('&', at);
      query.replace(at, end == std::string::npos ? std::string::npos : end - at, c.with);
      httplib::Client local("127.0.0.1", login::kCallbackPort);
      local.set_url_encode(false);
      auto r = local.Get(("/?" + query).c_str());
      if (r) answer = std::to_string(r->status) + " " + r->body;
      if (!c.error.empty()) return;
      auto g = local.Get(("/?" + genuine).c_str());
      if (g) genuine_answer = std::to_string(g->status) + " " + g->body;
    });
    auto token =
        login::PkceLogin(platform_.Url(), &client_, &log_.Logger()).Login(Context::Background());
    user.join();
    EXPECT_EQ(answer, std::to_string(c.status) + " " + c.answer);
    if (c.error.empty()) {
      ASSERT_TRUE(token) << token.error().Message();
      EXPECT_EQ(genuine_answer,
                "200 <html><body><h2>Login successful. You may close this tab.</h2></body>"
                "</html>\n");
      auto claims = jwt::ParseAllClaims(*token);
      ASSERT_TRUE(claims);
      EXPECT_EQ(claims->at("cognito:username").Text(), "\"bob\"");
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().Message(), c.error);
    }
  }
}

// Debian's chromium, headless, is the browser: it loads the local platform's
// sign-in page, a real click on "Sign in" follows the redirect to the login's
// callback, and the page it lands on is the login's answer.
TEST_F(LoginE2ETest, RealBrowserSignsIn) {
  const std::string harness = std::string(ZELTO_TEST_SOURCE_DIR) + "/tests/browser";
  ASSERT_TRUE(std::filesystem::exists(harness + "/node_modules/puppeteer-core"))
      << "run scripts/install-deps: it installs the browser harness";
  ScriptedBrowser browser("node '" + harness + "/signin.js' \"$1\" > \"" +
                          "$(dirname \"$ZELTO_TEST_REPORT\")/page\" 2>&1\n"
                          "echo \"exit=$?\" > \"$ZELTO_TEST_REPORT\"\n");
  auto session = login::NewUserSession(platform_.Url(), &client_, &log_.Logger());

  auto [status, body] = GetUserThroughSession(session);
  std::string exit = browser.Next();
  std::string page = testutil::ReadFile(browser.File("page"));

  EXPECT_EQ(exit, "exit=0") << page;
  EXPECT_EQ(page, "Login successful. You may close this tab.\n");
  EXPECT_EQ(status, 200) << body;
  // The sign-in page's default user name.
  EXPECT_EQ(nlohmann::json::parse(body).value("name", ""), "developer") << body;
  auto [held, valid] = session->GetCachedToken();
  EXPECT_TRUE(valid);
  auto claims = jwt::ParseAllClaims(held);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->at("token_use").Text(), "\"id\"");
}

}  // namespace
}  // namespace zelto::e2e
