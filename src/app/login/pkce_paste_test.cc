// The login on a real pseudo-terminal: the address the browser was sent to,
// pasted at the prompt, ends the login as the callback would, and whichever
// of the two comes first wins.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <future>

#include "app/login/login_fixture.h"
#include "app/login/paste.h"
#include "app/login/pkce.h"
#include "app/testutil/tcp_table.h"

namespace zelto::login {
namespace {

using namespace std::chrono_literals;
using namespace fixture;

const std::string kOpeningLine = "Opening your browser to log in. If it does not open, visit:\n";
const std::string kPrompt(kPastePrompt);

// What a terminal shows for text written with line feeds (it adds the
// carriage returns).
std::string OnScreen(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class PasteLoginTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
  }
  void TearDown() override {
    close(master_);
    close(slave_);
    LoginTest::TearDown();
  }

  PkceLogin TerminalLogin() {
    return PkceLogin(platform_.Url(), &client_, &log_.Logger(), kCallbackWait,
                     PasteTerminal{slave_, slave_});
  }

  // Reads the terminal until what it has shown ends with text.
  bool Shows(const std::string& text) {
    const std::string want = OnScreen(text);
    while (!shown_.ends_with(want)) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, kWaitMs) <= 0) return false;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      shown_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void Type(const std::string& text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Starts a login on the terminal and waits for its prompt; the sign-in
  // URL it sent the browser is in url_.
  std::future<Result<session::ZeltoToken>> StartLogin(const Context& ctx) {
    auto result =
        std::async(std::launch::async, [this, ctx] { return TerminalLogin().Login(ctx); });
    url_ = browser_.AwaitUrl();
    Remember(url_);
    state_ = QueryValue(url_, "state");
    EXPECT_TRUE(Shows(kOpeningLine + url_ + "\n" + kPrompt)) << shown_;
    return result;
  }

  FakeBrowser browser_;
  int master_ = -1, slave_ = -1;
  std::string shown_, url_, state_;
};

// Wrong pastes say why and ask again; the right one, between blanks, ends
// the login with its code, and PKCE is as with the callback. Nothing ever
// connects to the callback port.
TEST_F(PasteLoginTest, WrongPastesAreRefusedAndTheRightOneLogsIn) {
  const auto before = testutil::TcpConnectionsOfPort(kCallbackPort);
  auto result = StartLogin(Context::Background());
  struct Wrong {
    std::string line, reason;
  };
  const std::vector<Wrong> wrongs = {
      {"garbage",
       "it is not the address the browser was sent to, which starts with "
       "http://localhost:8421"},
      {"http://localhost:8421/?code=c9&state=wrong",
       "the address is from another login (its state is not this login's)"},
      {"http://localhost:8421/?state=" + state_, "the address has no code; paste all of it"},
  };
  for (const auto& w : wrongs) {
    SCOPED_TRACE(w.line);
    Type(w.line + "\n");
    ASSERT_TRUE(Shows(w.line + "\n" + "Not accepted: " + w.reason + "\n" + kPrompt)) << shown_;
  }
  // An empty line only asks again.
  Type("\n");
  ASSERT_TRUE(Shows("\n" + kPrompt + "\n" + kPrompt)) << shown_;

  Type("   http://localhost:8421/?code=c9&state=" + state_ + "  \n");
  auto token = result.get();
  ASSERT_TRUE(token) << token.error().Message();
  RememberToken(*token);
  ASSERT_EQ(platform_.TokenRequests().size(), 1u);
  const std::string body = platform_.TokenRequests()[0].body;
  EXPECT_NE(body.find("&code=c9&"), std::string::npos) << body;
  const std::string verifier = QueryValue("http://x/?" + body, "code_verifier");
  EXPECT_EQ(S256(verifier), QueryValue(url_, "code_challenge"));
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"opening browser for login", "login successful"}));
  EXPECT_EQ(testutil::NewTcpConnections(before, testutil::TcpConnectionsOfPort(kCallbackPort)),
            std::set<std::string>{});
  EXPECT_TRUE(PortFree());
}

// The browser's redirect reaching the callback while the prompt waits ends
// the login; the prompt's line is ended. (The connection is seen in the
// kernel's table, as the paste test counts on.)
TEST_F(PasteLoginTest, TheCallbackFirstEndsTheLogin) {
  const auto before = testutil::TcpConnectionsOfPort(kCallbackPort);
  auto result = StartLogin(Context::Background());
  Type("http://localhost:84");  // a paste begun, not finished
  auto answer = Callback("GET", "/?code=c1&state=" + state_);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  auto token = result.get();
  ASSERT_TRUE(token) << token.error().Message();
  RememberToken(*token);
  EXPECT_NE(platform_.TokenRequests().at(0).body.find("&code=c1&"), std::string::npos);
  EXPECT_TRUE(Shows(kPrompt + "http://localhost:84\n")) << shown_;
  // The half-typed address was dropped: it does not become the answer to
  // whatever the terminal is asked next.
  Type("next\n");
  char line[256];
  ssize_t n = read(slave_, line, sizeof line);
  EXPECT_EQ(std::string(line, n > 0 ? static_cast<size_t>(n) : 0), "next\n");
  EXPECT_FALSE(
      testutil::NewTcpConnections(before, testutil::TcpConnectionsOfPort(kCallbackPort)).empty());
  EXPECT_TRUE(PortFree());
}

// A pasted failure from the provider, with this login's state, ends the
// login as the same failure at the callback does: no token request.
TEST_F(PasteLoginTest, APastedProviderErrorEndsTheLogin) {
  auto result = StartLogin(Context::Background());
  Type("http://localhost:8421/?error=access_denied&error_description=User+said+no&state=" + state_ +
       "\n");
  auto token = result.get();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "login callback: access_denied: User said no");
  EXPECT_TRUE(platform_.TokenRequests().empty());
  EXPECT_TRUE(PortFree());
}

// The end of the context ends the prompt at once; the end of the terminal's
// input (Ctrl-D) only stops the prompt, and the callback still completes
// the login.
TEST_F(PasteLoginTest, CancelAndEndOfInput) {
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto result = StartLogin(ctx);
    cancel();
    auto token = result.get();
    ASSERT_FALSE(token);
    EXPECT_TRUE(token.error().Same(kErrCanceled)) << token.error().Message();
    EXPECT_TRUE(Shows(kPrompt + "\n")) << shown_;
    EXPECT_TRUE(PortFree());
  }
  shown_.clear();
  auto result = StartLogin(Context::Background());
  Type("\x04");
  ASSERT_TRUE(Shows(kPrompt + "\n")) << shown_;
  auto answer = Callback("GET", "/?code=c2&state=" + state_);
  ASSERT_TRUE(answer);
  auto token = result.get();
  ASSERT_TRUE(token) << token.error().Message();
  RememberToken(*token);
  EXPECT_NE(platform_.TokenRequests().back().body.find("&code=c2&"), std::string::npos);
}

}  // namespace
}  // namespace zelto::login
