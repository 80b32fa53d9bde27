// The start-up of the standard descriptors, in forked children so that the
// test process keeps its own.
#include "app/osutils/stdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace zelto::osutils {
namespace {

// Runs body in a forked child and returns its exit status as waitpid gives
// it. body returns the child's exit code.
int InChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// In a child: the descriptors in `closed` are closed, the others are left as
// they were; after OpenClosedStandardDescriptors each closed one must be
// /dev/null, readable only (0) or writable only (1, 2), inherited by exec,
// and each other one must still be what it was. The exit code names the
// first descriptor that is wrong (10 + fd), 0 when all are right.
TEST(StandardDescriptors, ClosedOnesAreOpenedOnDevNullAndOpenOnesKept) {
  struct stat null_st {};
  ASSERT_EQ(::stat("/dev/null", &null_st), 0);
  const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    std::string name;
    for (int fd : closed) name += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + name);
    int status = InChild([&] {
      // Each standard descriptor that stays open is a pipe of its own, so
      // that "kept" can be told from "replaced".
      struct stat before[3] = {};
      for (int fd = 0; fd <= 2; fd++) {
        int p[2];
        if (::pipe(p) != 0 || ::dup2(fd == 0 ? p[0] : p[1], fd) < 0) return 2;
        ::close(p[0]);
        ::close(p[1]);
        ::fstat(fd, &before[fd]);
      }
      for (int fd : closed) ::close(fd);
      if (OpenClosedStandardDescriptors()) return 3;
      for (int fd = 0; fd <= 2; fd++) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return 10 + fd;
        bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
        if (!was_closed) {
          if (st.st_ino != before[fd].st_ino || st.st_dev != before[fd].st_dev) return 10 + fd;
          continue;
        }
        int want = fd == 0 ? O_RDONLY : O_WRONLY;
        if (!S_ISCHR(st.st_mode) || st.st_rdev != null_st.st_rdev) return 10 + fd;
        if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != want) return 10 + fd;
        if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) return 10 + fd;
      }
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + n: descriptor n is wrong";
  }
}

// After IgnoreBrokenPipes a write to a pipe without a reader is an EPIPE
// error the writer sees, and the process goes on.
TEST(StandardDescriptors, ABrokenPipeIsAnErrorNotTheEnd) {
  int status = InChild([] {
    // As a process starts, whatever this test process does with SIGPIPE.
    ::signal(SIGPIPE, SIG_DFL);
    IgnoreBrokenPipes();
    int p[2];
    if (::pipe(p) != 0) return 2;
    ::close(p[0]);
    errno = 0;
    ssize_t n = ::write(p[1], "x", 1);
    return n == -1 && errno == EPIPE ? 0 : 4;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zelto::osutils
