#include "app/osutils/flock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "app/osutils/os.h"
#include "base/syserror.h"

namespace zelto::osutils {

const Error kErrLockHeld = Error::New("lock is held by another process");

Error WithLock(const std::string& path, const LockedFn& fn, bool wait) {
  std::string lock_path = path + ".lock";
  // Close-on-exec (OpenRegular adds it): a spawned child must not keep the
  // lock after we exit. A link or FIFO planted at the path is refused.
  auto opened = OpenRegular(lock_path, O_RDWR | O_CREAT);
  if (!opened) return Wrap("open lock file", opened.error());
  int fd = *opened;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    if (!wait && err == EWOULDBLOCK) return kErrLockHeld;
    return Wrap("acquire lock", ErrnoError(err));
  }
  Error result = fn();
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return result;
}

Error WithLock(const std::string& path, const LockedFn& fn, const LockWait& wait) {
  if (wait.ctx == nullptr) return WithLock(path, fn, true);
  bool said = false;
  for (;;) {
    Error e = WithLock(path, fn, false);
    if (!Is(e, kErrLockHeld)) return e;
    if (!said && wait.on_wait) wait.on_wait();
    said = true;
    if (wait.ctx->Wait(wait.interval)) return Wrap("wait for the lock", wait.ctx->Err());
  }
}

}  // namespace zelto::osutils
