/*
 * Resolves the debug log path and implements a size-limited, append-only log writer that can be
 * shared across processes. Each Write may first run a stale check, which compares the path with
 * the open descriptor by lstat and fstat. The check then updates the size estimate, rotates the
 * file to .bak under a cross-process lock, or reopens whatever file now sits at the path. All
 * mutable state is guarded by the writer's mutex, and Rotate and Reopen run only from
 * SyncWithPath, inside Write.
 */
#include "app/logutils/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/osutils/flock.h"
#include "app/osutils/os.h"
#include "base/strings.h"
#include "base/syserror.h"

namespace zelto::logutils {

namespace {

struct OpenedFile {
  int fd;
  int64_t size;
};

// Opens the file for appending and returns its size at open, which seeds the writer's size
// estimate.
Result<OpenedFile> OpenLogFile(const std::string& path) {
  // Whatever else sits at the path (a link to another file, a FIFO, a
  // device) is refused, not written through.
  auto opened = osutils::OpenRegular(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!opened) return Fail(Wrap("open log file " + Quote(path), opened.error()));
  int fd = *opened;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // errno is saved before close can change it, and the descriptor is closed so a failed open
    // leaks nothing.
    int err = errno;
    ::close(fd);
    return Fail(Wrap("stat log file " + Quote(path), PathError("stat", path, err)));
  }
  return OpenedFile{fd, static_cast<int64_t>(st.st_size)};
}

}  // namespace

Result<std::string> DefaultLogPath(const std::string& name) {
  auto home = osutils::HomeDir();
  if (!home) return Fail(Wrap("user home dir", home.error()));
  const std::string agent_dir = osutils::AgentDir(*home);
  const std::string dir = agent_dir + "/logs";
  // Creates the agent directory's parent, then the agent directory, then logs, each one private.
  // Under the test's HOME, this yields .zelto/zelto-service-agent/logs with mode 0700.
  for (const std::string& d : {agent_dir.substr(0, agent_dir.rfind('/')), agent_dir, dir}) {
    if (Error e = osutils::MkdirPrivate(d)) return Fail(Wrap("create log dir " + Quote(dir), e));
  }
  return dir + "/" + name + ".log";
}

Result<std::unique_ptr<RotatingWriter>> NewRotatingWriter(const std::string& path,
                                                          int64_t max_bytes) {
  auto f = OpenLogFile(path);
  if (!f) return Fail(f.error());
  std::unique_ptr<RotatingWriter> w(new RotatingWriter());
  w->path_ = path;
  w->max_bytes_ = max_bytes;
  w->file_ = f->fd;
  w->last_known_size_ = f->size;
  w->bytes_since_stat_ = 0;
  w->last_stat_ = std::chrono::steady_clock::now();
  return w;
}

RotatingWriter::~RotatingWriter() {
  if (file_ >= 0) ::close(file_);
}

std::pair<size_t, Error> RotatingWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  auto n = static_cast<int64_t>(bytes.size());
  // A due check runs before any byte is written, and its error returns zero written.
  if (StaleCheckDue(n)) {
    if (Error e = SyncWithPath()) return {0, e};
  }
  size_t written = 0;
  Error err;
  // Partial writes and EINTR are retried. Any other failure returns the count written so far
  // together with the error.
  while (written < bytes.size()) {
    ssize_t w = ::write(file_, bytes.data() + written, bytes.size() - written);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = PathError("write", path_, errno);
      break;
    }
    written += static_cast<size_t>(w);
  }
  // Only bytes actually written are counted, so the next estimate stays close to the real size.
  bytes_since_stat_ += static_cast<int64_t>(written);
  return {written, err};
}

Error RotatingWriter::Close() {
  std::lock_guard lock(mu_);
  // Closing a second time reports EINVAL.
  if (file_ < 0) return PathError("close", path_, EINVAL);
  int rc = ::close(file_);
  file_ = -1;
  if (rc != 0) return PathError("close", path_, errno);
  return Error();
}

// Three things make a check due: enough bytes since the last stat, an estimated size at the limit,
// or one second elapsed. For example, with size 90, nothing written since, a limit of 100 and an
// 11-byte record, 90+0+11=101 ≥ 100, so a check runs.
bool RotatingWriter::StaleCheckDue(int64_t n) const {
  if (bytes_since_stat_ + n >= kStatEveryBytes) return true;
  if (last_known_size_ + bytes_since_stat_ + n >= max_bytes_) return true;
  return std::chrono::steady_clock::now() - last_stat_ >= std::chrono::seconds(1);
}

Error RotatingWriter::SyncWithPath() {
  struct stat at_path;
  // lstat: a link planted at the path is another file, and reopening
  // refuses it.
  if (::lstat(path_.c_str(), &at_path) != 0) {
    // The path is gone, for example deleted: reopening creates a new file.
    if (errno == ENOENT) return Reopen();
    return Wrap("stat log file " + Quote(path_), PathError("stat", path_, errno));
  }
  // A failed reopen left no file open: try again rather than fail for good.
  if (file_ < 0) return Reopen();
  struct stat at_fd;
  if (::fstat(file_, &at_fd) != 0) {
    return Wrap("stat log fd " + Quote(path_), PathError("stat", path_, errno));
  }
  // Matching device and inode mean the path still names the open file. Below the limit only the
  // counters are refreshed; at the limit the file is rotated and then reopened.
  if (at_path.st_dev == at_fd.st_dev && at_path.st_ino == at_fd.st_ino) {
    if (at_path.st_size < max_bytes_) {
      last_known_size_ = at_path.st_size;
      bytes_since_stat_ = 0;
      last_stat_ = std::chrono::steady_clock::now();
      return Error();
    }
    if (Error e = Rotate()) return e;
    return Reopen();
  }
  // The path now names a different file, renamed or replaced from outside, and the writer follows
  // it.
  return Reopen();
}

Error RotatingWriter::Rotate() {
  // The lock is shared across processes; the tests show it as a ".lock" file beside the log.
  return osutils::WithLock(path_, [this]() -> Error {
    struct stat st;
    if (::lstat(path_.c_str(), &st) != 0) {
      // Another writer has already renamed the file, so no rename is needed, and Reopen will
      // create a fresh one.
      if (errno == ENOENT) return Error();
      return Wrap("stat log file " + Quote(path_), PathError("stat", path_, errno));
    }
    // Re-tested under the lock: of several writers at the limit, one renames.
    if (st.st_size < max_bytes_) return Error();
    std::string backup = path_ + ".bak";
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      return Wrap("rotate log file " + Quote(path_), LinkError("rename", path_, backup, errno));
    }
    return Error();
  });
}

Error RotatingWriter::Reopen() {
  if (file_ >= 0) ::close(file_);
  // file_ is set to -1 before reopening, so a failed open leaves no stale descriptor, and the next
  // SyncWithPath tries again.
  file_ = -1;
  auto f = OpenLogFile(path_);
  if (!f) return f.error();
  file_ = f->fd;
  last_known_size_ = f->size;
  bytes_since_stat_ = 0;
  last_stat_ = std::chrono::steady_clock::now();
  return Error();
}

}  // namespace zelto::logutils
