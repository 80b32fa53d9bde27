#include "app/osutils/stdio.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/syserror.h"

namespace zelto::osutils {

Error OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so open(2) hands out fd itself. No
    // close-on-exec: a standard descriptor is meant to be inherited.
    if (::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) < 0) {
      return PathError("open", "/dev/null", errno);
    }
  }
  return Error();
}

void IgnoreBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

Error StdoutWriteError(int code) { return PathError("write", "/dev/stdout", code); }

}  // namespace zelto::osutils
