#include "app/login/paste.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zelto::login {
namespace {

const std::string kState = "s_TATE-0123456789abcde";
const std::string kNotTheAddress =
    "it is not the address the browser was sent to, which starts with "
    "http://localhost:8421";
const std::string kNoState = "the address has no state; paste all of it";
const std::string kOtherLogin = "the address is from another login (its state is not this login's)";
const std::string kNoCode = "the address has no code; paste all of it";

// Each line a user may paste, checked as the callback checks a request:
// the callback's address first, then the state, the provider's error and
// the code.
TEST(PastedAddressTest, Verdicts) {
  struct Case {
    std::string line;
    PasteVerdict::Kind kind;
    std::string code_or_text;  // the code, the login's error or the reason
  };
  const std::string q = "?code=c-1&state=" + kState;
  const std::vector<Case> cases = {
      // The address as the browser shows it, in its forms.
      {"http://localhost:8421/" + q, PasteVerdict::kCode, "c-1"},
      {"  \thttp://localhost:8421/" + q + "  \r", PasteVerdict::kCode, "c-1"},
      {"http://localhost:8421" + q, PasteVerdict::kCode, "c-1"},
      {"http://127.0.0.1:8421/" + q, PasteVerdict::kCode, "c-1"},
      {"http://[::1]:8421/" + q, PasteVerdict::kCode, "c-1"},
      {"HTTP://LocalHost:8421/" + q, PasteVerdict::kCode, "c-1"},
      {"localhost:8421/" + q, PasteVerdict::kCode, "c-1"},
      {"http://localhost:8421/?state=" + kState + "&code=c-1#frag", PasteVerdict::kCode, "c-1"},
      {"http://localhost:8421/?code=c%2B1&state=" + kState, PasteVerdict::kCode, "c+1"},
      {"http://localhost:8421/?code=c-1&code=c-2&state=" + kState + "&state=x", PasteVerdict::kCode,
       "c-1"},
      // Not the callback's address.
      {"hello", PasteVerdict::kRefused, kNotTheAddress},
      {"c-1", PasteVerdict::kRefused, kNotTheAddress},
      {"https://localhost:8421/" + q, PasteVerdict::kRefused, kNotTheAddress},
      {"http://localhost/" + q, PasteVerdict::kRefused, kNotTheAddress},
      {"http://localhost:8422/" + q, PasteVerdict::kRefused, kNotTheAddress},
      {"http://example.com:8421/" + q, PasteVerdict::kRefused, kNotTheAddress},
      {"http://127.0.0.2:8421/" + q, PasteVerdict::kRefused, kNotTheAddress},
      {"http://user@localhost:8421/" + q, PasteVerdict::kRefused, kNotTheAddress},
      {"http://localhost:8421/favicon.ico" + q, PasteVerdict::kRefused, kNotTheAddress},
      {"http://localhost:8421/" + q + " " + std::string(kMaxPastedLine, 'x'),
       PasteVerdict::kRefused, kNotTheAddress},
      // The sign-in URL itself carries the state but is not the redirect.
      {"http://127.0.0.1:9000/oauth2/authorize?client_id=c&state=" + kState, PasteVerdict::kRefused,
       kNotTheAddress},
      // The state, before anything else the query says.
      {"http://localhost:8421/?code=c-1", PasteVerdict::kRefused, kNoState},
      {"http://localhost:8421/?code=c-1&state=", PasteVerdict::kRefused, kNoState},
      {"http://localhost:8421/", PasteVerdict::kRefused, kNoState},
      {"http://localhost:8421/?code=c-1&state=other", PasteVerdict::kRefused, kOtherLogin},
      {"http://localhost:8421/?code=c-1&state=" + kState.substr(0, 10), PasteVerdict::kRefused,
       kOtherLogin},
      {"http://localhost:8421/?error=access_denied&state=other", PasteVerdict::kRefused,
       kOtherLogin},
      // The provider's error ends the login as at the callback.
      {"http://localhost:8421/?error=access_denied&error_description=User+said+no&state=" + kState,
       PasteVerdict::kProviderError, "access_denied: User said no"},
      {"http://localhost:8421/?error=server_error%1B%5B2J&state=" + kState,
       PasteVerdict::kProviderError, "server_error\\x1b[2J: "},
      // The code.
      {"http://localhost:8421/?state=" + kState, PasteVerdict::kRefused, kNoCode},
      {"http://localhost:8421/?code=&state=" + kState, PasteVerdict::kRefused, kNoCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 200));
    PasteVerdict v = CheckPastedAddress(c.line, kState);
    ASSERT_EQ(v.kind, c.kind);
    switch (c.kind) {
      case PasteVerdict::kCode:
        EXPECT_EQ(v.code, c.code_or_text);
        break;
      case PasteVerdict::kProviderError:
        ASSERT_TRUE(v.error);
        EXPECT_EQ(v.error.Message(), c.code_or_text);
        break;
      case PasteVerdict::kRefused:
        EXPECT_EQ(v.reason, c.code_or_text);
        break;
    }
  }
}

// Lines come out whole as they arrive in pieces; an endless line is cut at
// the bound and the rest of it dropped; the end of the input is reported.
TEST(PastedAddressTest, LinesFromADescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto send = [&](const std::string& s) {
    ASSERT_EQ(write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  };
  PasteLines lines;
  send("http://local");
  ASSERT_TRUE(lines.ReadFrom(fds[0]));
  EXPECT_EQ(lines.Next(), std::nullopt);
  send("host:8421/\nsecond\n");
  ASSERT_TRUE(lines.ReadFrom(fds[0]));
  EXPECT_EQ(lines.Next(), "http://localhost:8421/");
  EXPECT_EQ(lines.Next(), "second");
  EXPECT_EQ(lines.Next(), std::nullopt);

  const std::string endless(kMaxPastedLine + 5000, 'x');
  for (size_t at = 0; at < endless.size(); at += 4096) {
    send(endless.substr(at, 4096));
    ASSERT_TRUE(lines.ReadFrom(fds[0]));
  }
  send("yy\nthird\n");
  std::vector<std::string> got;
  for (;;) {
    while (auto l = lines.Next()) got.push_back(*l);
    if (!got.empty() && got.back() == "third") break;
    ASSERT_TRUE(lines.ReadFrom(fds[0]));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::string(kMaxPastedLine + 1, 'x'));
  EXPECT_EQ(got[1], "third");

  close(fds[1]);
  EXPECT_FALSE(lines.ReadFrom(fds[0]));
  close(fds[0]);
}

}  // namespace
}  // namespace zelto::login
