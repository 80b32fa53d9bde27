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

Result<OpenedFile> openLogFile(const std::string& path) {
  // Whatever else sits at the path (a link to another file, a FIFO, a
  // device) is refused, not written through.
  auto opened = osutils::OpenRegular(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!opened) return Fail(wrap("open log file " + quote(path), opened.error()));
  int fd = *opened;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(wrap("stat log file " + quote(path), path_error("stat", path, err)));
  }
  return OpenedFile{fd, static_cast<int64_t>(st.st_size)};
}

}  // namespace

Result<std::string> defaultLogPath(const std::string& name) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Fail(wrap("user home dir", Error::New("$HOME is not defined")));
  }
  const std::string agentDir = osutils::AgentDir(home);
  const std::string dir = agentDir + "/logs";
  for (const std::string& d : {agentDir.substr(0, agentDir.rfind('/')), agentDir, dir}) {
    if (Error e = osutils::MkdirPrivate(d)) return Fail(wrap("create log dir " + quote(dir), e));
  }
  return dir + "/" + name + ".log";
}

Result<std::unique_ptr<rotatingWriter>> newRotatingWriter(const std::string& path,
                                                          int64_t maxBytes) {
  auto f = openLogFile(path);
  if (!f) return Fail(f.error());
  std::unique_ptr<rotatingWriter> w(new rotatingWriter());
  w->path_ = path;
  w->maxBytes_ = maxBytes;
  w->file_ = f->fd;
  w->lastKnownSize_ = f->size;
  w->bytesSinceStat_ = 0;
  w->lastStat_ = std::chrono::steady_clock::now();
  return w;
}

rotatingWriter::~rotatingWriter() {
  if (file_ >= 0) ::close(file_);
}

std::pair<size_t, Error> rotatingWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  auto n = static_cast<int64_t>(bytes.size());
  if (staleCheckDue(n)) {
    if (Error e = syncWithPath()) return {0, e};
  }
  size_t written = 0;
  Error err;
  while (written < bytes.size()) {
    ssize_t w = ::write(file_, bytes.data() + written, bytes.size() - written);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = path_error("write", path_, errno);
      break;
    }
    written += static_cast<size_t>(w);
  }
  bytesSinceStat_ += static_cast<int64_t>(written);
  return {written, err};
}

Error rotatingWriter::Close() {
  std::lock_guard lock(mu_);
  if (file_ < 0) return path_error("close", path_, EINVAL);
  int rc = ::close(file_);
  file_ = -1;
  if (rc != 0) return path_error("close", path_, errno);
  return Error();
}

bool rotatingWriter::staleCheckDue(int64_t n) const {
  if (bytesSinceStat_ + n >= kStatEveryBytes) return true;
  if (lastKnownSize_ + bytesSinceStat_ + n >= maxBytes_) return true;
  return std::chrono::steady_clock::now() - lastStat_ >= std::chrono::seconds(1);
}

Error rotatingWriter::syncWithPath() {
  struct stat at_path;
  // lstat: a link planted at the path is another file, and reopening
  // refuses it.
  if (::lstat(path_.c_str(), &at_path) != 0) {
    if (errno == ENOENT) return reopen();
    return wrap("stat log file " + quote(path_), path_error("stat", path_, errno));
  }
  // A failed reopen left no file open: try again rather than fail for good.
  if (file_ < 0) return reopen();
  struct stat at_fd;
  if (::fstat(file_, &at_fd) != 0) {
    return wrap("stat log fd " + quote(path_), path_error("stat", path_, errno));
  }
  if (at_path.st_dev == at_fd.st_dev && at_path.st_ino == at_fd.st_ino) {
    if (at_path.st_size < maxBytes_) {
      lastKnownSize_ = at_path.st_size;
      bytesSinceStat_ = 0;
      lastStat_ = std::chrono::steady_clock::now();
      return Error();
    }
    if (Error e = rotate()) return e;
    return reopen();
  }
  return reopen();
}

Error rotatingWriter::rotate() {
  return osutils::WithLock(path_, [this]() -> Error {
    struct stat st;
    if (::lstat(path_.c_str(), &st) != 0) {
      if (errno == ENOENT) return Error();
      return wrap("stat log file " + quote(path_), path_error("stat", path_, errno));
    }
    // Re-tested under the lock: of several writers at the limit, one renames.
    if (st.st_size < maxBytes_) return Error();
    std::string backup = path_ + ".bak";
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      return wrap("rotate log file " + quote(path_), link_error("rename", path_, backup, errno));
    }
    return Error();
  });
}

Error rotatingWriter::reopen() {
  if (file_ >= 0) ::close(file_);
  file_ = -1;
  auto f = openLogFile(path_);
  if (!f) return f.error();
  file_ = f->fd;
  lastKnownSize_ = f->size;
  bytesSinceStat_ = 0;
  lastStat_ = std::chrono::steady_clock::now();
  return Error();
}

}  // namespace zelto::logutils
