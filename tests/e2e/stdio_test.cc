// The binary started with standard descriptors that are closed, or with a
// standard output whose reader is gone: it neither hangs, nor swallows
// signals, nor dies without a word.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "e2e/devplatform_fixture.h"
#include "e2e/harness.h"

namespace zelto::e2e {
namespace {

// What a standard descriptor of the child is.
enum class Stream {
  kPipe,      // a pipe the test feeds (input) or reads (output)
  kClosed,    // closed before exec
  kNoReader,  // output only: a pipe whose reading end is already closed
};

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
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (s.in == Stream::kPipe && pipe2(in, O_CLOEXEC) != 0) return {};
  for (auto [kind, fds] : {std::pair{s.out, out}, std::pair{s.err, err}}) {
    if (kind == Stream::kClosed) continue;
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    // Gone before the child exists, so that its first write finds no reader.
    if (kind == Stream::kNoReader) {
      close(fds[0]);
      fds[0] = -1;
    }
  }
  std::vector<std::string> env = BuildEnv(s.home, s.env);
  std::vector<std::string> a = {ZELTO_BINARY};
  a.insert(a.end(), s.args.begin(), s.args.end());
  std::vector<char*> argv, envp;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  for (auto& x : env) envp.push_back(x.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // As a shell starts it: this test process ignores SIGPIPE, and an
    // ignored signal would stay ignored through exec.
    signal(SIGPIPE, SIG_DFL);
    if (!s.cwd.empty() && chdir(s.cwd.c_str()) != 0) _exit(127);
    if (in[0] >= 0) dup2(in[0], 0);
    if (out[1] >= 0) dup2(out[1], 1);
    if (err[1] >= 0) dup2(err[1], 2);
    if (s.in == Stream::kClosed) close(0);
    if (s.out == Stream::kClosed) close(1);
    if (s.err == Stream::kClosed) close(2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  for (int fd : {in[0], out[1], err[1]}) {
    if (fd >= 0) close(fd);
  }
  signal(SIGPIPE, SIG_IGN);
  if (in[1] >= 0) {
    (void)!write(in[1], s.input.data(), s.input.size());
    close(in[1]);
  }

  Ended r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
  bool timed_out = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  // A child without piped outputs is waited for the same bounded time.
  int status = 0;
  while (!timed_out && waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      timed_out = true;
      break;
    }
    pollfd none{-1, 0, 0};
    poll(&none, 1, 10);
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  if (timed_out) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return r;
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return r;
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

}  // namespace
}  // namespace zelto::e2e
