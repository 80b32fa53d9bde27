// What the login makes of the requests that reach its callback port.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "app/login/login_fixture.h"
#include "app/login/pkce.h"

namespace zelto::login {
namespace {

using namespace std::chrono_literals;
using namespace fixture;

const std::string kPlain = "text/plain; charset=utf-8";
const std::string kSuccess =
    "<html><body><h2>Login successful. You may close this tab.</h2></body></html>\n";

// Each request the callback port may get. Only one that carries the login's
// state ends the login; any other (a stray request, another program, a forged
// redirect) is answered and otherwise ignored, and the browser's real
// redirect that follows still completes the login.
TEST_F(LoginTest, CallbackAnswersAndOutcomes) {
  struct Case {
    std::string name, method, target;  // "{state}" stands for the login's state
    int status;
    std::string content_type, body;
    // Empty: the login completes with the code of this request ("c1"), or,
    // when the request is ignored, with that of the real redirect ("c2").
    std::string login_error;
    bool ignored = false;
  };
  const std::vector<Case> cases = {
      {"wrong state", "GET", "/?code=c1&state=wrong", 400, kPlain, "Invalid state parameter\n", "",
       true},
      {"the state with more after it", "GET", "/?code=c1&state={state}x", 400, kPlain,
       "Invalid state parameter\n", "", true},
      {"an empty state", "GET", "/?code=c1&state=", 400, kPlain, "Invalid state parameter\n", "",
       true},
      {"the browser's icon before the redirect", "GET", "/favicon.ico", 400, kPlain,
       "Invalid state parameter\n", "", true},
      {"an error without a state", "GET", "/?error=access_denied&error_description=no", 400, kPlain,
       "Invalid state parameter\n", "", true},
      {"an error with a wrong state", "GET", "/?error=server_error&state=x", 400, kPlain,
       "Invalid state parameter\n", "", true},
      {"error with a description", "GET",
       "/?error=access_denied&error_description=User+cancelled+the+login&state={state}", 400,
       kPlain, "Login failed: User cancelled the login\n",
       "login callback: access_denied: User cancelled the login"},
      {"error without a description", "GET", "/?error=server_error&state={state}", 400, kPlain,
       "Login failed: \n", "login callback: server_error: "},
      // The provider's words reach the terminal with their controls escaped.
      {"error with controls", "GET",
       "/?error=access_denied%1B%5B2J&error_description=a%5Cb%0D%0Anext%1B%5D0%3Bt%07%C2%9B"
       "&state={state}",
       400, kPlain, "Login failed: a\\b\r\nnext\x1b]0;t\a\xc2\x9b\n",
       "login callback: access_denied\\x1b[2J: a\\\\b\\r\\nnext\\x1b]0;t\\x07\\u009b"},
      {"no code", "GET", "/?state={state}", 400, kPlain, "Missing authorization code\n",
       "login callback: missing authorization code in callback"},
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
    std::string redirect_answer;
    std::thread user([&] {
      std::string url = browser.AwaitUrl();
      Remember(url);
      const std::string state = QueryValue(url, "state");
      answer.set_value(
          Callback(c.method, std::regex_replace(c.target, std::regex("\\{state\\}"), state)));
      if (!c.ignored) return;
      auto r = Callback("GET", "/?code=c2&state=" + state);
      redirect_answer = r ? std::to_string(r->status) + " " + r->body : "no answer";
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
      ASSERT_EQ(platform_.TokenRequests().size(), tokens_before + 1);
      const std::string code = c.ignored ? "c2" : "c1";
      EXPECT_NE(platform_.TokenRequests().back().body.find("&code=" + code + "&"),
                std::string::npos)
          << platform_.TokenRequests().back().body;
      EXPECT_EQ(redirect_answer, c.ignored ? "200 " + kSuccess : "");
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
  std::string icon_answer;
  std::string first_answer;
  std::thread user([&] {
    std::string url = browser.AwaitUrl();
    Remember(url);
    // The redirect's page waits for the token exchange, and so for the icon:
    // the server answers the icon while that connection waits.
    auto first = std::async(std::launch::async, [&] {
      auto r = Callback("GET", "/?code=c1&state=" + QueryValue(url, "state"));
      return r ? std::to_string(r->status) + " " + r->body : "no answer";
    });
    auto icon = Callback("GET", "/favicon.ico");
    icon_answer = icon ? std::to_string(icon->status) + " " + icon->body : "no answer";
    icon_answered.set_value();
    first_answer = first.get();
  });
  auto token = Login().Login(Context::Background());
  user.join();
  ASSERT_TRUE(token) << token.error().Message();
  RememberToken(*token);
  EXPECT_EQ(icon_answer, "400 Invalid state parameter\n");
  EXPECT_EQ(first_answer, "200 " + kSuccess);
  EXPECT_TRUE(PortFree());
}

}  // namespace
}  // namespace zelto::login
