// Standard output of the commands when its reader may be gone: SIGPIPE is
// ignored (see main), so a write to it fails with EPIPE, and this is where
// such a failure becomes what the user sees.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "app/osutils/stdio.h"
#include "base/syserror.h"
#include "cmd/commands.h"

namespace zelto::cmd {

namespace {

Error WriteAll(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError(errno);
    line.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

log::Sink ConsoleSink() {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  return [gone](std::string_view line) -> Error {
    if (!gone->load()) {
      Error e = WriteAll(STDOUT_FILENO, line);
      if (ErrnoOf(e) != EPIPE) return e;
      gone->store(true);
    }
    return WriteAll(STDERR_FILENO, line);
  };
}

int FinishStandardOutput(int code) {
  // std::cout writes through stdout's buffer (it is synchronised with stdio),
  // so this one flush sends both, and its errno is the cause.
  errno = 0;
  bool failed = std::fflush(stdout) != 0;
  int err = failed ? errno : 0;
  failed = failed || std::ferror(stdout) != 0;
  // A command that failed has said why already.
  if (!failed || code != kExitOk) return code;
  // An earlier flush that failed leaves only the stream's error flag.
  PrintError(err != 0 ? osutils::StdoutWriteError(err).Message() : "write /dev/stdout failed");
  return kExitFailure;
}

}  // namespace zelto::cmd
