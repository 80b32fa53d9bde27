// The binary started with standard descriptors that are closed, or with a
// standard output whose reader is gone: it neither hangs, nor swallows
// signals, nor dies without a word.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "e2e/devplatform_fixture.h"
#include "e2e/harness.h"

namespace zelto::e2e {
namespace {

// Every member has an initialiser, so that a case naming only some of them
// draws no missing-initialiser warning.
struct Started {
  std::vector<std::string> args = {};
  std::string home = {};
  Env env = {};
  std::string cwd = {};
  std::string input = {};  // fed to a piped standard input, which is then closed
  Stream in = Stream::kPipe, out = Stream::kPipe, err = Stream::kPipe;
};

struct Ended {
  std::optional<int> exit_code;  // -signal when killed by one; nullopt: still running
  std::string out, err;
};

// Runs the binary as `s` says and waits for it to end, at most kWaitTimeout;
// one still running then is killed and reported with no exit code.
Ended RunWith(const Started& s) {
  SpawnSpec spec = AgentSpec(s.args, s.home, s.env, s.cwd);
  spec.in = s.in;
  spec.out = s.out;
  spec.err = s.err;
  Process p(spec);
  if (!p.Started()) return {};
  signal(SIGPIPE, SIG_IGN);
  if (p.In() >= 0) {
    (void)!write(p.In(), s.input.data(), s.input.size());
    p.CloseIn();
  }
  Ended r;
  const auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
  bool in_time = ReadUntilClosed(
      p.TakeOut(), p.TakeErr(),
      [&](int i, std::string_view chunk) { (i == 0 ? r.out : r.err).append(chunk); }, deadline);
  // A child without piped outputs is waited for the same bounded time.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (in_time) r.exit_code = p.WaitFor(std::max(left, std::chrono::milliseconds(0)));
  return r;  // one still running is killed when p goes
}

class StandardStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform_.Ok()); }

  // init for a user who owns the namespace "acme", with a session token.
  Started Init(const std::string& input) {
    std::string token = platform_.Session("carol");
    httplib::Client c("127.0.0.1",
                      std::stoi(platform_.Url().substr(platform_.Url().rfind(':') + 1)));
    c.set_bearer_token_auth(token);
    c.Post("/service/reserve/acme");
    std::string url = platform_.Url();
    return Started{
        {"init", "--zelto-url", url, "--control-plane-url", url + "/service/zelto/service-manager",
         "--gateway-url", url, "--no-browser", "--no-keychain"},
        home_.Path(),
        {{"ZELTO_SESSION_TOKEN", token}},
        project_.Path(),
        input};
  }

  bool ConfigWritten() const {
    return std::filesystem::exists(project_.File("zelto.service.json"));
  }

  DevPlatform platform_{{}};
  testutil::TempDir home_;
  testutil::TempDir project_;
};

const std::string kAsked =
    "\nSelect a namespace:\n  1. acme\n  2. Create a new namespace\n\nEnter a number (1-2): ";

// A closed standard descriptor is /dev/null to the program: a closed input
// is the end of the input at the first prompt, and nothing the program opens
// (its signal watcher first) takes the descriptor's place.
TEST_F(StandardStreamsTest, ClosedDescriptorsAreEmptyNotBorrowed) {
  struct Case {
    std::string name;
    Stream in, out, err;
    std::string input;
    int exit_code;
    std::string out_text;  // when standard output is piped
  } cases[] = {
      {"standard input closed", Stream::kClosed, Stream::kPipe, Stream::kPipe, "", 1,
       kAsked + "error: init failed  err=select namespace: EOF\n"},
      {"all three closed", Stream::kClosed, Stream::kClosed, Stream::kClosed, "", 1, ""},
      {"standard output closed", Stream::kPipe, Stream::kClosed, Stream::kPipe, "1\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(project_.File("zelto.service.json"));
    Started s = Init(c.input);
    s.in = c.in;
    s.out = c.out;
    s.err = c.err;
    Ended r = RunWith(s);
    ASSERT_TRUE(r.exit_code.has_value()) << "still running after " << kWaitTimeout.count() << " s\n"
                                         << r.out << r.err;
    EXPECT_EQ(*r.exit_code, c.exit_code) << r.out << r.err;
    if (c.out == Stream::kPipe) {
      EXPECT_EQ(r.out, c.out_text);
    }
    if (c.err == Stream::kPipe) {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(ConfigWritten(), c.exit_code == 0);
  }
}

// A standard output whose reader is gone is a write error like any other:
// the command fails with exit code 1 and says so on standard error, where
// its records go once standard output is gone, instead of being killed by
// SIGPIPE without a word.
TEST_F(StandardStreamsTest, ADeadStandardOutputIsAnErrorOnStandardError) {
  struct Case {
    std::string name;
    std::function<Started()> start;
    std::string err;  // standard error, exactly, or what it must contain
    bool exact;
  } cases[] = {
      {"init at its first prompt", [&] { return Init("1\n"); },
       "error: init failed  err=select namespace: write /dev/stdout: broken pipe\n", true},
      {"version",
       [&] {
         return Started{{"version"}, home_.Path()};
       },
       "error: write /dev/stdout: broken pipe\n", true},
      {"export",
       [&] {
         return Started{{"export", "--id", "svc-1", "--namespace", "acme", "--name", "billing"},
                        home_.Path(),
                        {{"ZELTO_SERVICE_API_TOKEN", "tok-1"}, {"ZELTO_SERVICE_RUNNER_ID", "r-1"}}};
       },
       "error: write /dev/stdout: broken pipe\n", true},
      {"enroll at its summary",
       [&] {
         std::string url = platform_.Url();
         return Started{
             {"enroll", "--zelto-url", url, "--control-plane-url",
              url + "/service/zelto/service-manager", "--gateway-url", url, "--namespace", "dev",
              "--name", "billing", "--invoker", "pyzelto", "--no-browser", "--no-keychain"},
             home_.Path(),
             {{"ZELTO_SESSION_TOKEN", platform_.Session("developer")}},
             project_.Path()};
       },
       "error: enrollment failed  component=enroll  err=print summary: write /dev/stdout: broken "
       "pipe\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Started s = c.start();
    s.out = Stream::kNoReader;
    Ended r = RunWith(s);
    ASSERT_TRUE(r.exit_code.has_value()) << r.err;
    EXPECT_EQ(*r.exit_code, 1) << r.err;
    if (c.exact) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    }
  }
}

// A full standard output: every way to print the version or help says why
// the write failed, `--version` as `version` does.
TEST_F(StandardStreamsTest, AFullStandardOutputSaysWhy) {
  const std::vector<std::vector<std::string>> cases = {
      {"--version"}, {"version"}, {"version", "--output", "json"}, {"--help"}, {"help", "run"},
  };
  for (const auto& args : cases) {
    for (Stream out : {Stream::kDevFull, Stream::kNoReader}) {
      SCOPED_TRACE(args[0] + (out == Stream::kDevFull ? " > /dev/full" : " | (no reader)"));
      Started s{args, home_.Path()};
      s.out = out;
      Ended r = RunWith(s);
      ASSERT_TRUE(r.exit_code.has_value()) << r.err;
      EXPECT_EQ(*r.exit_code, 1);
      EXPECT_EQ(r.err, out == Stream::kDevFull
                           ? "error: write /dev/stdout: no space left on device\n"
                           : "error: write /dev/stdout: broken pipe\n");
    }
  }
}

}  // namespace
}  // namespace zelto::e2e
