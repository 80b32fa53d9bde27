// Enrolling a service again from a machine (or a HOME) that has not cached
// its API token: without --replace-token the enrollment stops as before and
// names the flag; with it the platform's token is deleted and a new one
// created, after a question on a terminal unless --yes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e/devplatform_fixture.h"
#include "e2e/harness.h"
#include "e2e/terminal.h"
#include "sdk/testutil/loopback.h"

namespace zelto::e2e {
namespace {

using Json = nlohmann::json;

// One platform serves several temporary homes, and each home stands for a separate machine
// enrolling the same service.
class EnrollAgainTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform_.Ok()); }

  // A fresh HOME with a project directory in it.
  std::string NewHome() {
    // The homes are kept as unique_ptrs so each TempDir, and the path returned for it, stays alive
    // until the fixture ends.
    homes_.emplace_back(std::make_unique<testutil::TempDir>());
    std::filesystem::create_directories(homes_.back()->File("project"));
    return homes_.back()->Path();
  }

  // The failing-creation test relies on index 2 of the list built by platform_.Command holding the
  // --zelto-url value.
  std::vector<std::string> Args(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a =
        platform_.Command("enroll", {"--namespace", "dev", "--name", "billing", "--invoker",
                                     "pyzelto", "--no-keychain", "--no-browser"});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Every call asks the platform for a new developer session.
  Env SessionEnv() { return {{"ZELTO_SESSION_TOKEN", platform_.Session("developer")}}; }

  RunResult Enroll(const std::string& home, const std::vector<std::string>& extra = {}) {
    // The project directory is the working directory, so the service configuration is written
    // under that home.
    return RunBinary(Args(extra), home, SessionEnv(), "", home + "/project");
  }

  // The API token cached in home for the service.
  std::string CachedToken(const std::string& home) {
    // The fallback file is parsed, and the first value whose key is neither the runner entry nor
    // __self__ is taken as the API token; "" means none was found.
    Json creds =
        Json::parse(testutil::ReadFile(home + "/.zelto/zelto-service-agent/credentials.json"));
    for (const auto& [k, v] : creds.items()) {
      if (!k.ends_with("__runner__") && !k.ends_with("__self__")) return v.get<std::string>();
    }
    return "";
  }

  std::vector<std::string> Deletes() {
    std::vector<std::string> out;
    // The whole request log is read from its start, so the list grows over a test: after two
    // replacements it holds two entries.
    for (const auto& q : platform_.PlatformRequests()) {
      if (q["method"] == "DELETE")
        out.push_back(q["path"].get<std::string>() + " " + std::to_string(q["status"].get<int>()));
    }
    return out;
  }

  // A gateway exchange with the token: whether the gateway accepts it.
  bool Accepted(const std::string& api_token) {
    httplib::Client c("127.0.0.1",
                      std::stoi(platform_.Url().substr(platform_.Url().rfind(':') + 1)));
    c.set_basic_auth("__token__", api_token.c_str());
    auto r = c.Post("/token", "", "application/json");
    // A failed connection counts the same as a refusal.
    return r && r->status == 200;
  }

  DevPlatform platform_{{}};
  std::vector<std::unique_ptr<testutil::TempDir>> homes_;
};

TEST_F(EnrollAgainTest, ASecondHomeStopsWithoutTheFlagAndReplacesWithIt) {
  std::string first = NewHome();
  RunResult one = Enroll(first);
  ASSERT_EQ(one.exit_code, 0) << one.out << one.err;
  std::string old_token = CachedToken(first);
  ASSERT_FALSE(old_token.empty());
  // The token name joins the namespace, the service name and the first 8 characters of the service
  // ID, so an ID starting with "1a2b3c4d" gives "dev-billing-agent-token-1a2b3c4d".
  std::string sid = Json::parse(testutil::ReadFile(first + "/project/zelto.service.json"))
                        .value("service_id", "");
  const std::string name = "dev-billing-agent-token-" + sid.substr(0, 8);

  std::string second = NewHome();
  // The second home has no cached token, so enrolling there runs into the token the first home
  // created under the same name.
  RunResult stopped = Enroll(second);
  EXPECT_EQ(stopped.exit_code, 1);
  auto lines = SplitLines(stopped.out);
  auto at = std::find(lines.begin(), lines.end(),
                      "error: API token already exists. Please delete this token and re-run  "
                      "component=enroll  name=" +
                          name + "  error=api token already exists");
  ASSERT_NE(at, lines.end()) << stopped.out;
  // The two lines after the error line must exist before they are read.
  ASSERT_LT(at + 2, lines.end()) << stopped.out;
  EXPECT_EQ(*(at + 1),
            "to have it deleted and a new one created, re-run enroll with --replace-token; "
            "anything still using the old token loses access  component=enroll");
  EXPECT_EQ(*(at + 2),
            "error: enrollment failed  component=enroll  err=resolve api token: api token "
            "already exists");
  // Without the flag nothing is deleted, and the old token keeps working.
  EXPECT_TRUE(Deletes().empty());
  EXPECT_TRUE(Accepted(old_token));

  RunResult replaced = Enroll(second, {"--replace-token"});
  EXPECT_EQ(replaced.exit_code, 0) << replaced.out << replaced.err;
  EXPECT_NE(replaced.out.find("deleting api token to replace it  component=enroll  name=" + name),
            std::string::npos)
      << replaced.out;
  // Exactly one DELETE, of the token's path under the service ID, was answered with 204.
  EXPECT_EQ(Deletes(),
            (std::vector<std::string>{"/v2/auth/apitoken/" + sid + "/" + name + " 204"}));
  std::string new_token = CachedToken(second);
  ASSERT_FALSE(new_token.empty());
  EXPECT_NE(new_token, old_token);
  EXPECT_TRUE(Accepted(new_token));
  EXPECT_FALSE(Accepted(old_token));
  // Neither run printed the old token or the new one.
  for (const auto& r : {stopped, replaced}) {
    EXPECT_EQ(r.out.find(old_token), std::string::npos);
    EXPECT_EQ(r.out.find(new_token), std::string::npos);
  }
}

// A loopback proxy in front of the platform API that refuses the creation
// of API tokens with 503 and hands every other request on.
class TokenCreationDown {
 public:
  explicit TokenCreationDown(const std::string& platform_url)
      : port_(std::stoi(platform_url.substr(platform_url.rfind(':') + 1))) {
    auto forward = [this](const httplib::Request& q, httplib::Response& r) {
      // Creation under /v2/auth/apitoken/ is answered here and never reaches the platform, while a
      // DELETE of the same path is passed on, so a replacement deletes the old token and then
      // fails to create the new one.
      if (q.method == "POST" && q.path.starts_with("/v2/auth/apitoken/")) {
        r.status = 503;
        r.set_content(R"({"message":"token service unavailable"})", "application/json");
        return;
      }
      httplib::Client c("127.0.0.1", port_);
      // Only the Authorization header and the content type are carried over to the platform.
      httplib::Headers h;
      if (q.has_header("Authorization"))
        h.emplace("Authorization", q.get_header_value("Authorization"));
      std::string type = q.get_header_value("Content-Type");
      // Any method other than GET or POST is forwarded as a DELETE.
      auto a = q.method == "GET"    ? c.Get(q.target, h)
               : q.method == "POST" ? c.Post(q.target, h, q.body, type)
                                    : c.Delete(q.target, h);
      // If the platform cannot be reached, the proxy answers 502.
      if (!a) {
        r.status = 502;
        return;
      }
      r.status = a->status;
      r.set_content(a->body, a->get_header_value("Content-Type"));
    };
    // The ".*" patterns route every path of these three methods to forward.
    proxy_.Server().Get(".*", forward);
    proxy_.Server().Post(".*", forward);
    proxy_.Server().Delete(".*", forward);
    proxy_.Start();
  }
  std::string Url() const { return proxy_.Url(); }

 private:
  int port_;
  testutil::LoopbackServer proxy_;
};

// The old token deleted and the new one not made: the error says the old one
// is gone and that enrolling again makes the replacement, which it does.
TEST_F(EnrollAgainTest, AFailedCreationAfterTheDeletionSaysHowToFinish) {
  std::string first = NewHome();
  ASSERT_EQ(Enroll(first).exit_code, 0);
  std::string old_token = CachedToken(first);
  std::string sid = Json::parse(testutil::ReadFile(first + "/project/zelto.service.json"))
                        .value("service_id", "");
  const std::string name = "dev-billing-agent-token-" + sid.substr(0, 8);

  std::string second = NewHome();
  TokenCreationDown down(platform_.Url());
  std::vector<std::string> args = Args({"--replace-token"});
  // Only the platform API goes through the proxy; the other URLs in the arguments are left as they
  // were.
  args[2] = down.Url();  // --zelto-url
  RunResult failed = RunBinary(args, second, SessionEnv(), "", second + "/project");
  EXPECT_EQ(failed.exit_code, 1);
  // The deletion was forwarded and logged by the platform, while the refused creation never
  // reached it.
  EXPECT_EQ(Deletes(),
            (std::vector<std::string>{"/v2/auth/apitoken/" + sid + "/" + name + " 204"}));
  EXPECT_FALSE(Accepted(old_token));
  EXPECT_TRUE(failed.out.ends_with(
      "error: enrollment failed  component=enroll  err=resolve api token: create api token: "
      "http request failed (503): {\"message\":\"token service unavailable\"}; the old api token "
      "\"" +
      name +
      "\" is already deleted: re-run enroll (without --replace-token) to create "
      "its replacement\n"))
      << failed.out;

  // As it says: a plain enrollment makes the replacement.
  RunResult again = Enroll(second);
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  std::string new_token = CachedToken(second);
  EXPECT_TRUE(Accepted(new_token));
}

TEST_F(EnrollAgainTest, OnATerminalTheReplacementIsAskedFirst) {
  std::string first = NewHome();
  ASSERT_EQ(Enroll(first).exit_code, 0);
  // Only the end of the question is matched, since its start names the token.
  const std::string question =
      "on the platform and create a new one? Anything still using it "
      "loses access. [y/N]: ";

  // The default is no: the token stays.
  std::string second = NewHome();
  {
    OnTerminal term(Args({"--replace-token"}), second, SessionEnv(), second + "/project");
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.WaitFor(question)) << term.Output();
    // An empty answer takes the default, which is no.
    term.Type("\n");
    EXPECT_EQ(term.Finish(), 1);
    EXPECT_NE(term.Output().find("replacing it was declined"), std::string::npos) << term.Output();
  }
  EXPECT_TRUE(Deletes().empty());
  EXPECT_TRUE(Accepted(CachedToken(first)));

  {
    // Declining cached nothing in the second home, so this run runs into the same token and asks
    // again.
    OnTerminal term(Args({"--replace-token"}), second, SessionEnv(), second + "/project");
    ASSERT_TRUE(term.WaitFor(question)) << term.Output();
    term.Type("y\n");
    EXPECT_EQ(term.Finish(), 0) << term.Output();
  }
  EXPECT_EQ(Deletes().size(), 1u);

  // --yes answers the question before it is asked.
  std::string third = NewHome();
  // The third home deletes the token the second home just created, so the log now holds two
  // deletions.
  OnTerminal term(Args({"--replace-token", "--yes"}), third, SessionEnv(), third + "/project");
  EXPECT_EQ(term.Finish(), 0) << term.Output();
  EXPECT_EQ(term.Output().find("[y/N]"), std::string::npos) << term.Output();
  EXPECT_EQ(Deletes().size(), 2u);
}

// Ctrl-C or SIGTERM at the question ends the enrollment at once with
// "interrupted", and the platform's token stays.
TEST_F(EnrollAgainTest, CtrlCOrSigtermAtTheQuestionEndsTheEnrollment) {
  std::string first = NewHome();
  ASSERT_EQ(Enroll(first).exit_code, 0);
  const std::string question =
      "on the platform and create a new one? Anything still using it loses access. [y/N]: ";
  std::string second = NewHome();
  // Both passes use the same second home; since neither pass changes anything on the platform,
  // each one meets the question again.
  for (bool ctrl_c : {true, false}) {
    SCOPED_TRACE(ctrl_c ? "Ctrl-C" : "SIGTERM");
    OnTerminal term(Args({"--replace-token"}), second, SessionEnv(), second + "/project");
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.WaitFor(question)) << term.Output();
    if (ctrl_c) {
      term.Interrupt();
    } else {
      ASSERT_TRUE(term.Signal(SIGTERM));
    }
    EXPECT_EQ(term.Finish(), 1);
    std::string shown = term.Output();
    // Removing the "^C" that the terminal echoes for Ctrl-C lets both signals be compared against
    // the same output tail; the terminal shows line ends as \r\n.
    for (size_t at; (at = shown.find("^C")) != std::string::npos;) shown.erase(at, 2);
    EXPECT_TRUE(shown.ends_with(question +
                                "\r\nerror: enrollment failed  component=enroll  err=resolve api "
                                "token: interrupted\r\n"))
        << term.Output();
  }
  // Neither interruption deleted anything, and the first home's token is still accepted.
  EXPECT_TRUE(Deletes().empty());
  EXPECT_TRUE(Accepted(CachedToken(first)));
}

}  // namespace
}  // namespace zelto::e2e
