#include "app/osutils/flock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/syserror.h"

namespace zelto::osutils {

const Error ErrLockHeld = Error::New("lock is held by another process");

Error withLock(const std::string& path, const LockedFn& fn, bool wait) {
  std::string lock_path = path + ".lock";
  // O_CLOEXEC: a spawned child must not keep the lock after we exit.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return wrap("open lock file", path_error("open", lock_path, errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    if (!wait && err == EWOULDBLOCK) return ErrLockHeld;
    return wrap("acquire lock", errno_error(err));
  }
  Error result = fn();
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return result;
}

}  // namespace zelto::osutils
