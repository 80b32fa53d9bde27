#include "app/login/browser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/testutil/tempdir.h"

namespace zelto::login {
namespace {

using namespace std::chrono_literals;

// PATH set to one directory for the life of the object.
class SearchPath {
 public:
  explicit SearchPath(const std::string& dir) {
    const char* p = getenv("PATH");
    old_ = p ? p : "";
    setenv("PATH", dir.c_str(), 1);
  }
  ~SearchPath() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

std::string ReadAll(int fd) {
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 90'000) <= 0) break;
    char b[4096];
    ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) break;
    out.append(b, static_cast<size_t>(n));
  }
  return out;
}

TEST(OpenBrowserTest, RunsXdgOpenWithTheUrlAsItsOnlyArgument) {
  testutil::TempDir dir;
  const std::string report = dir.File("report");
  ASSERT_EQ(mkfifo(report.c_str(), 0600), 0);
  // What xdg-open was given and where its standard streams lead, then its pid.
  testutil::WriteFile(dir.File("xdg-open"),
                      "#!/bin/sh\n"
                      "o0=$(readlink /proc/$$/fd/0); o1=$(readlink /proc/$$/fd/1);"
                      " o2=$(readlink /proc/$$/fd/2)\n"
                      "{ echo \"argc=$#\"; printf 'arg=%s\\n' \"$1\"; echo \"0=$o0\";"
                      " echo \"1=$o1\"; echo \"2=$o2\"; echo \"pid=$$\"; } > " +
                          report + "\n");
  chmod(dir.File("xdg-open").c_str(), 0755);
  SearchPath path(dir.Path() + ":/usr/bin:/bin");

  // Read end first, so the script's open does not wait; it ends at the script's exit.
  int fd = open(report.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string url =
      "https://idp.example/authorize?a=1&b=two words;$(touch " + dir.File("pwned") + ")`id`|x";
  ASSERT_FALSE(OpenBrowser(url));
  std::string got = ReadAll(fd);
  close(fd);

  const std::string pid_line = got.substr(got.find("pid="));
  EXPECT_EQ(got, "argc=1\narg=" + url + "\n0=/dev/null\n1=/dev/null\n2=/dev/null\n" + pid_line);
  EXPECT_FALSE(std::filesystem::exists(dir.File("pwned")));

  // The program is not left behind as a zombie: it is reaped once it ends.
  const std::string proc = "/proc/" + pid_line.substr(4, pid_line.size() - 5);
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::filesystem::exists(proc) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(std::filesystem::exists(proc)) << testutil::ReadFile(proc + "/stat");
}

// The commands block SIGINT and SIGTERM in every thread but the signal
// watcher's, and a library may have set SIGPIPE to be ignored: the browser
// starts with neither, as if started from a shell.
TEST(OpenBrowserTest, StartsWithNoBlockedOrIgnoredSignals) {
  testutil::TempDir dir;
  const std::string report = dir.File("report");
  ASSERT_EQ(mkfifo(report.c_str(), 0600), 0);
  testutil::WriteFile(
      dir.File("xdg-open"),
      "#!/bin/sh\nexec grep -E '^Sig(Blk|Ign):' /proc/self/status > " + report + "\n");
  chmod(dir.File("xdg-open").c_str(), 0755);
  SearchPath path(dir.Path() + ":/usr/bin:/bin");

  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  int fd = open(report.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  Error err = fd >= 0 ? OpenBrowser("https://x") : Error::New("open report");
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_FALSE(err) << err.Message();
  std::string got = ReadAll(fd);
  close(fd);

  EXPECT_EQ(got, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(OpenBrowserTest, FailsOnlyWhenTheProgramCannotStart) {
  testutil::TempDir dir;
  {
    SearchPath path(dir.Path());
    EXPECT_EQ(OpenBrowser("https://x").Message(), "start \"xdg-open\": no such file or directory");
  }
  testutil::WriteFile(dir.File("xdg-open"), "#!/bin/sh\nexit 3\n");
  chmod(dir.File("xdg-open").c_str(), 0644);
  {
    SearchPath path(dir.Path());
    EXPECT_EQ(OpenBrowser("https://x").Message(), "start \"xdg-open\": permission denied");
  }
  // A program that starts and then fails is not an error: nobody waits for it.
  chmod(dir.File("xdg-open").c_str(), 0755);
  SearchPath path(dir.Path());
  EXPECT_FALSE(OpenBrowser("https://x"));
}

}  // namespace
}  // namespace zelto::login
