// The browser login as a user meets it through enroll, against the local
// platform: the sign-in URL is printed even when the browser command starts
// and opens nothing, the browser's page tells how the login went, and a
// cached session the platform refuses leads to one fresh login.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/keychain/secret_service_testenv.h"
#include "app/testutil/portlock.h"
#include "child.h"
#include "devplatform_fixture.h"
#include "e2e/harness.h"
#include "sdk/httputils/url.h"
#include "sdk/jwt/jwt.h"

namespace zelto::e2e {
namespace {

using Json = nlohmann::json;

constexpr const char* kOpening = "Opening your browser to log in. If it does not open, visit:\n";
const std::string kSuccessPage =
    "<html><body><h2>Login successful. You may close this tab.</h2></body></html>\n";

class LoginJourneyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(port_.Held());
    ASSERT_TRUE(platform_.Ok());
    std::filesystem::create_directories(Project());
  }

  std::string Home() const { return home_.Path(); }
  std::string Project() const { return home_.File("project"); }
  std::string CredentialsPath() const {
    return home_.File(".zelto/zelto-service-agent/credentials.json");
  }

  // The browser command: a script that starts and opens nothing.
  void BrowserThatOpensNothing(int exit_code) {
    testutil::WriteFile(bin_.File("xdg-open"),
                        "#!/bin/sh\nexit " + std::to_string(exit_code) + "\n");
    chmod(bin_.File("xdg-open").c_str(), 0755);
  }

  Env BrowserEnv() const {
    return {{"PATH", bin_.Path() + ":/usr/local/bin:/usr/bin:/bin"},
            {"ZELTO_IDENTITY_PROVIDER_URL", platform_.IdpUrl()}};
  }

  std::vector<std::string> Args(const std::string& name) const {
    return platform_.Command(
        "enroll", {"--namespace", "dev", "--name", name, "--invoker", "pyzelto", "--no-keychain"});
  }

  // The URL the login printed on standard error, once it is there.
  static std::string PrintedUrl(Child& c) {
    if (!c.WaitForErr(kOpening)) return "";
    std::string err = c.Err();
    size_t at = err.find(kOpening) + std::string(kOpening).size();
    return err.substr(at, err.find('\n', at) - at);
  }

  // The user at the sign-in page: an HTTP client submits the page's form as
  // user and follows the provider's redirect to the login's callback.
  // "status body" of the page the callback answers with.
  std::string SignIn(const std::string& auth_url, const std::string& user) {
    auto u = httputils::ParseUrl(auth_url);
    if (!u) return "bad url";
    httplib::Client idp("127.0.0.1",
                        std::stoi(platform_.Url().substr(platform_.Url().rfind(':') + 1)));
    idp.set_url_encode(false);
    auto page = idp.Get((u->escaped_path + "?" + u->raw_query).c_str());
    if (!page || page->status != 200) return "no sign-in page";
    auto posted = idp.Post(u->escaped_path.c_str(), u->raw_query + "&username=" + user,
                           "application/x-www-form-urlencoded");
    if (!posted || posted->status != 302) return "no redirect";
    auto cb = httputils::ParseUrl(posted->get_header_value("Location"));
    if (!cb || cb->host != "localhost:8421") return "redirected elsewhere";
    httplib::Client local("127.0.0.1", 8421);
    local.set_url_encode(false);
    local.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(kWaitTimeout));
    auto done =
        local.Get((cb->escaped_path.empty() ? "/" : cb->escaped_path) + "?" + cb->raw_query);
    return done ? std::to_string(done->status) + " " + done->body : "no answer";
  }

  // The credentials fallback file, by user name.
  std::map<std::string, std::string> Credentials() {
    std::map<std::string, std::string> out;
    const std::string prefix = std::string("zelto-service-agent") + '\0';
    // Held in a local: items() refers to the document, it does not keep it.
    const Json file = Json::parse(testutil::ReadFile(CredentialsPath()));
    for (auto& [k, v] : file.items()) {
      out[k.substr(prefix.size())] = v.get<std::string>();
    }
    return out;
  }

  // "METHOD path status" of each platform request from index from on.
  std::vector<std::string> PlatformRequests(size_t from = 0) {
    std::vector<std::string> out;
    Json all = platform_.PlatformRequests();
    for (size_t i = from; i < all.size(); i++) {
      out.push_back(all[i]["method"].get<std::string>() + " " + all[i]["path"].get<std::string>() +
                    " " + std::to_string(all[i]["status"].get<int>()));
    }
    return out;
  }

  void Revoke(const std::string& token) {
    httplib::Client c("127.0.0.1",
                      std::stoi(platform_.Url().substr(platform_.Url().rfind(':') + 1)));
    auto r = c.Post("/_control/revoke-session", Json{{"token", token}}.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 204);
  }

  testutil::CallbackPortLock port_;
  DevPlatform platform_{{}};
  testutil::TempDir home_;
  testutil::TempDir bin_;
};

// No display: xdg-open runs and fails (or exits 0 having opened nothing).
// The URL is on standard error at once, and opening it elsewhere completes
// the enrollment.
TEST_F(LoginJourneyTest, TheUrlIsShownWhenTheBrowserCommandOpensNothing) {
  for (int exit_code : {3, 0}) {
    SCOPED_TRACE(exit_code);
    BrowserThatOpensNothing(exit_code);
    const std::string name = "svc" + std::to_string(exit_code);
    Child enroll(Args(name), Home(), BrowserEnv(), Project());
    std::string url = PrintedUrl(enroll);
    ASSERT_TRUE(url.starts_with(platform_.IdpUrl() + "/oauth2/authorize?client_id=")) << url;
    EXPECT_EQ(SignIn(url, "developer"), "200 " + kSuccessPage);
    RunResult r = enroll.Wait();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, kOpening + url + "\n");
    EXPECT_NE(r.out.find("enrolled service  component=enroll  service=dev-" + name),
              std::string::npos)
        << r.out;
    // The session token is now cached: the next round logs in again only
    // after a logout.
    RunResult out = RunBinary({"logout", "--no-keychain"}, Home());
    EXPECT_EQ(out.out, "Removed the cached session token from " + CredentialsPath() + ".\n");
  }
}

// Ctrl-C (SIGINT) or SIGTERM while the login waits for the browser: the
// enrollment ends at once and says it was interrupted, not "context
// canceled"; the port is free again for the next login.
TEST_F(LoginJourneyTest, AnInterruptedLoginSaysInterrupted) {
  BrowserThatOpensNothing(0);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    Child enroll(Args("billing"), Home(), BrowserEnv(), Project());
    ASSERT_FALSE(PrintedUrl(enroll).empty()) << enroll.Err();
    enroll.Signal(sig);
    RunResult r = enroll.Wait();
    EXPECT_EQ(r.exit_code, 1);
    auto lines = SplitLines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[lines.size() - 2],
              "error: failed to log in  component=enroll  sdk=zelto-sdk  error=interrupted");
    EXPECT_EQ(lines.back(),
              "error: enrollment failed  component=enroll  err=resolve runner ID: create runner: "
              "POST \"" +
                  platform_.ControlPlaneUrl() + "/runners\": zelto auth: interrupted");
    EXPECT_EQ(r.out.find("context canceled"), std::string::npos) << r.out;
  }
}

// The provider refuses the token request (a client misconfigured there):
// the browser's page says the login failed and why, its text shown as text,
// and the enrollment fails as before.
TEST_F(LoginJourneyTest, AFailedTokenExchangeShowsLoginFailedInTheBrowser) {
  httplib::Client control("127.0.0.1",
                          std::stoi(platform_.Url().substr(platform_.Url().rfind(':') + 1)));
  auto set = control.Post("/_control/token-error",
                          Json{{"status", 401},
                               {"error", "invalid_client"},
                               {"error_description", "client <b>disabled</b>"}}
                              .dump(),
                          "application/json");
  ASSERT_TRUE(set && set->status == 204);
  BrowserThatOpensNothing(0);
  Child enroll(Args("billing"), Home(), BrowserEnv(), Project());
  std::string url = PrintedUrl(enroll);
  ASSERT_FALSE(url.empty());
  const std::string reason =
      "exchange authorization code: token exchange: status 401: "
      "{\"error\":\"invalid_client\",\"error_description\":\"client \\u003cb\\u003edisabled"
      "\\u003c/b\\u003e\"}";
  EXPECT_EQ(SignIn(url, "developer"),
            "400 <html><body><h2>Login failed: exchange authorization code: token exchange: "
            "status 401: {&quot;error&quot;:&quot;invalid_client&quot;,&quot;error_description"
            "&quot;:&quot;client \\u003cb\\u003edisabled\\u003c/b\\u003e&quot;}</h2></body>"
            "</html>\n");
  RunResult r = enroll.Wait();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("error: enrollment failed  component=enroll  err="), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(reason), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(CredentialsPath()));
}

// The same in Debian's chromium, headless: the page it lands on after the
// click on "Sign in" reads "Login failed: ..." with the provider's words as
// text, not markup.
TEST_F(LoginJourneyTest, AFailedTokenExchangeInARealBrowser) {
  const std::string harness = std::string(ZELTO_TEST_SOURCE_DIR) + "/tests/browser";
  ASSERT_TRUE(std::filesystem::exists(harness + "/node_modules/puppeteer-core"))
      << "run scripts/install-deps: it installs the browser harness";
  httplib::Client control("127.0.0.1",
                          std::stoi(platform_.Url().substr(platform_.Url().rfind(':') + 1)));
  auto set = control.Post(
      "/_control/token-error",
      Json{{"status", 400}, {"error", "invalid_grant"}, {"error_description", "<i>clock</i>"}}
          .dump(),
      "application/json");
  ASSERT_TRUE(set && set->status == 204);
  // The browser is started by hand from the printed URL, as a user without
  // a display would open it on another machine.
  BrowserThatOpensNothing(1);
  Child enroll(Args("billing"), Home(), BrowserEnv(), Project());
  std::string url = PrintedUrl(enroll);
  ASSERT_FALSE(url.empty());
  keychain::testenv::Output page = keychain::testenv::Run({"node", harness + "/signin.js", url});
  RunResult r = enroll.Wait();
  EXPECT_EQ(page.exit_code, 0) << page.err;
  EXPECT_EQ(page.out,
            "Login failed: exchange authorization code: token exchange: status 400: "
            "{\"error\":\"invalid_grant\",\"error_description\":\"\\u003ci\\u003eclock"
            "\\u003c/i\\u003e\"}\n");
  EXPECT_EQ(r.exit_code, 1) << r.out;
}

// The platform forgot the cached session (revoked here): the next
// enrollment drops the cached session token, logs in once through the
// browser, sends the refused request again and succeeds; the API token and
// the runner ID stay as they were.
TEST_F(LoginJourneyTest, ARefusedCachedSessionLogsInOnceMore) {
  const std::string old_token = platform_.Session("developer");
  auto first_args = Args("billing");
  first_args.push_back("--no-browser");
  RunResult first =
      RunBinary(first_args, Home(), {{"ZELTO_SESSION_TOKEN", old_token}}, "", Project());
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  auto before = Credentials();
  ASSERT_EQ(before["__self__"], old_token);
  Revoke(old_token);

  BrowserThatOpensNothing(0);
  size_t from = platform_.PlatformRequests().size();
  Child second(Args("billing"), Home(), BrowserEnv(), Project());
  std::string url = PrintedUrl(second);
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(SignIn(url, "developer"), "200 " + kSuccessPage);
  RunResult r = second.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  EXPECT_EQ(Count(r.err, kOpening), 1u) << r.err;
  EXPECT_NE(r.out.find("warn: the platform refused the session token, logging in again  "
                       "component=enroll  sdk=zelto-sdk\n"),
            std::string::npos)
      << r.out;
  auto requests = PlatformRequests(from);
  ASSERT_GE(requests.size(), 2u);
  const std::string runner_get =
      "GET /service/zelto/service-manager/runners/" + before["__runner__"];
  EXPECT_EQ(requests[0], runner_get + " 401");
  EXPECT_EQ(requests[1], runner_get + " 200");
  EXPECT_EQ(Count(testing::PrintToString(requests), " 401"), 1u);

  auto after = Credentials();
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [user, value] : before) {
    if (user == "__self__") continue;
    EXPECT_EQ(after[user], value) << user;
  }
  EXPECT_NE(after["__self__"], old_token);
  auto claims = jwt::ParseAllClaims(after["__self__"]);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->at("cognito:username").Text(), "\"developer\"");

  // With --no-browser the refused token ends the command instead.
  auto no_browser = Args("billing");
  no_browser.push_back("--no-browser");
  RunResult refused =
      RunBinary(no_browser, Home(), {{"ZELTO_SESSION_TOKEN", old_token}}, "", Project());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.out.find("zelto auth: the session token in ZELTO_SESSION_TOKEN was refused "
                             "by the platform"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.err, "");
  EXPECT_EQ(Credentials()["__self__"], after["__self__"]);
}

}  // namespace
}  // namespace zelto::e2e
