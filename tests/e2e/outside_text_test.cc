// Text from outside through the built binary: names the platform returns
// reach a real terminal escaped and are refused as the project's namespace;
// endless input at a prompt ends at the line cap.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "base/base64.h"
#include "e2e/devplatform_fixture.h"
#include "e2e/harness.h"
#include "e2e/terminal.h"

namespace zelto::e2e {
namespace {

// A namespace name that would retitle the window, clear the screen and
// draw a fake menu line if written raw; a C1 control sequence introducer
// at its end.
const std::string kHostile =
    "evil\x1b]0;pwned\x07\x1b[2J\n  9. fake\xc2\x9b"
    "31m";
const std::string kHostileShown = R"(evil\x1b]0;pwned\x07\x1b[2J\n  9. fake\u009b31m)";

std::string RandomKey() {
  std::random_device rd;
  std::string key(32, '\0');
  for (auto& c : key) c = static_cast<char>(rd());
  return EncodeBase64Url(key);
}

class OutsideTextTest : public ::testing::Test {
 protected:
  // The platform starts from a state file in which the user mallory owns
  // acme and a namespace with a hostile name (the platform API itself only
  // creates plain names).
  void SetUp() override {
    nlohmann::json state = {
        {"version", 1},
        {"keys", {{"idp", RandomKey()}, {"gateway", RandomKey()}}},
        {"users", nlohmann::json::array()},
        {"namespaces",
         {{{"id", "ns-acme"}, {"name", "acme"}, {"owner", "mallory"}},
          {{"id", "ns-evil"}, {"name", kHostile}, {"owner", "mallory"}}}},
        {"services", nlohmann::json::array()},
        {"runners", nlohmann::json::array()},
        {"api_tokens", nlohmann::json::array()},
    };
    testutil::WriteFile(state_.File("state.json"), state.dump());
    platform_ = std::make_unique<DevPlatform>(
        std::vector<std::string>{"--state", state_.File("state.json")});
    ASSERT_TRUE(platform_->Ok());
    token_ = platform_->Session("mallory");
    ASSERT_FALSE(token_.empty());
  }

  std::vector<std::string> Args() const {
    std::string url = platform_->Url();
    return {"init",
            "--zelto-url",
            url,
            "--control-plane-url",
            platform_->ControlPlaneUrl(),
            "--gateway-url",
            url,
            "--no-browser",
            "--no-keychain"};
  }
  Env SessionEnv() const { return {{"ZELTO_SESSION_TOKEN", token_}}; }
  bool ConfigWritten() const {
    return std::filesystem::exists(project_.File("zelto.service.json"));
  }

  testutil::TempDir state_;
  testutil::TempDir home_;
  testutil::TempDir project_;
  std::unique_ptr<DevPlatform> platform_;
  std::string token_;
};

TEST_F(OutsideTextTest, HostileNamespaceNameOnARealTerminal) {
  OnTerminal term(Args(), home_.Path(), SessionEnv(), project_.Path());
  ASSERT_TRUE(term.Started());
  ASSERT_TRUE(term.WaitFor("Enter a number (1-3): ")) << term.Output();
  term.Type("2\n");  // the hostile one
  int code = term.Finish();
  const std::string& shown = term.Output();
  EXPECT_EQ(code, 1) << shown;
  // The terminal turns each line feed into CR LF.
  EXPECT_NE(
      shown.find("\r\n  1. acme\r\n  2. " + kHostileShown + "\r\n  3. Create a new namespace\r\n"),
      std::string::npos)
      << shown;
  // Refused by the configuration, which names it lower-cased as it stores it.
  EXPECT_NE(shown.find("error: init failed  err=create service config: invalid service config: "
                       "namespace name contains control characters or invalid UTF-8: "
                       R"("evil\x1b]0;pwned\a\x1b[2j\n  9. fake\u009b31m")"
                       "\r\n"),
            std::string::npos)
      << shown;
  // Nothing the platform sent drove the terminal.
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_EQ(shown.find('\x07'), std::string::npos);
  EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(shown.find("\n  9. fake"), std::string::npos);
  EXPECT_FALSE(ConfigWritten());
}

// An answer without end (a pipe fed more than the cap, no line feed) ends
// the prompt at 64 KiB instead of growing the process.
TEST_F(OutsideTextTest, EndlessAnswerEndsAtTheLineCap) {
  std::string endless(32 << 20, '\0');
  RunResult r = RunBinary(Args(), home_.Path(), SessionEnv(), endless, project_.Path());
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "\nSelect a namespace:\n  1. acme\n  2. " + kHostileShown +
                       "\n  3. Create a new namespace\n\nEnter a number (1-3): "
                       "error: init failed  err=select namespace: read /dev/stdin: line longer "
                       "than 65536 bytes\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(ConfigWritten());
}

}  // namespace
}  // namespace zelto::e2e
