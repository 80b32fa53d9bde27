/*
 * Holds the file helpers the program uses for its own data: reading $HOME, creating directory
 * trees, opening paths only when they are regular files, reading small files under a size cap, and
 * replacing files atomically. AtomicWrite creates the parent directory, has a TempFile write the
 * data into an exclusively created sibling, then renames it over the target. TempFile owns the
 * temporary name until the rename succeeds, and its destructor unlinks whatever name it still
 * holds, so a failed write or rename leaves nothing behind. ProbeAtomicWrite runs only the write
 * step and lets the destructor remove the file.
 */
#include "app/osutils/os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>

#include "base/strings.h"
#include "base/syserror.h"

namespace zelto::osutils {

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail(Error::New("$HOME is not defined"));
  return std::string(home);
}

namespace {

// Examples: "a/b/f" gives "a/b", "f" gives "." and "/f" gives "/".
std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Recurses from the deepest missing directory up to one that exists, then creates them on the way
// back down. mkdir(2) applies the umask to mode, and directories that already exist keep their
// mode.
Error MkdirAll(const std::string& dir, unsigned mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", dir, ENOTDIR);
  }
  // Parents first.
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // The check slash > 0 stops "/x" from recursing on an empty string. Trailing slashes were
  // trimmed first, so "a/b/" still finds the parent "a".
  auto slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(trimmed.substr(0, slash), mode)) return e;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int err = errno;
    // Lost a race with another creator: fine if it is a directory now.
    if (err == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", trimmed, err);
  }
  return Error();
}

Error MkdirPrivate(const std::string& dir) {
  if (Error e = MkdirAll(dir, 0700)) return e;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return PathError("stat", dir, errno);
  // Someone else able to list or enter it could watch or swap our files.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return PathError("chmod", dir, errno);
  }
  return Error();
}

Result<int> OpenRegular(const std::string& path, int flags) {
  // O_NONBLOCK keeps a FIFO with no peer from blocking the open, and O_NOFOLLOW refuses a link at
  // the last element. The mode 0600 matters only with O_CREAT.
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    // ELOOP: a symbolic link; ENXIO: a FIFO nobody reads (for writing);
    // EISDIR: a directory.
    if (err == ELOOP || err == ENXIO || err == EISDIR) {
      return Fail(Error::New("open " + path + ": not a regular file"));
    }
    return Fail(PathError("open", path, err));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(PathError("stat", path, err));
  }
  // fstat checks the object that was actually opened. A device opens without error but is refused
  // here.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error::New("open " + path + ": not a regular file"));
  }
  return fd;
}

Result<std::optional<std::string>> ReadSmallFile(const std::string& path, size_t max_bytes) {
  auto fd = OpenRegular(path, O_RDONLY);
  if (!fd) {
    // A missing file is reported as an empty optional, not as an error.
    if (ErrnoOf(fd.error()) == ENOENT) return std::optional<std::string>();
    return Fail(fd.error());
  }
  auto too_large = [&] {
    return Error::New("read " + path + ": larger than " + std::to_string(max_bytes) + " bytes");
  };
  struct stat st;
  // If fstat fails, the read loop still enforces the cap. With max_bytes 1048576, a file of
  // 1048577 bytes is refused before any read.
  if (::fstat(*fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(*fd);
    return Fail(too_large());
  }
  // Read up to one byte past the cap, in case the file grew since.
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(*fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The cap is checked after every chunk, so at most max_bytes plus one buffer is held in
    // memory.
    if (data.size() > max_bytes) {
      ::close(*fd);
      return Fail(too_large());
    }
  }
  ::close(*fd);
  return std::optional<std::string>(std::move(data));
}

namespace {

// A temporary file beside path, created exclusively (0600), holding data and
// closed again; removed when it goes out of scope unless it was renamed.
class TempFile {
 public:
  ~TempFile() {
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  Error Write(const std::string& path, std::string_view data) {
    std::string dir = DirOf(path);
    // Each thread has its own generator, so names come from separate state without any locking.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    int fd = -1;
    std::string tmp;
    // Only EEXIST leads to another name. Any other open error ends the loop at once.
    for (int attempt = 0; attempt < 10000; attempt++) {
      // "f.json" gives "f.json.tmp-N" in the current directory, and "a/f.json" gives
      // "a/f.json.tmp-N".
      tmp = (dir == "." && path.find('/') == std::string::npos ? std::string() : dir + "/") +
            BaseOf(path) + ".tmp-" + std::to_string(rng() % 10000000000ULL);
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return Wrap("create tmp file", PathError("open", tmp, errno));
    // The name is recorded only once this call has created the file. From here on, any failure
    // leaves the destructor to unlink it.
    name_ = tmp;

    const char* p = data.data();
    size_t left = data.size();
    // Loops until everything is written, because write(2) can accept fewer bytes than asked.
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return Wrap("write tmp file", PathError("write", tmp, err));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    // A failed close also fails the write.
    if (::close(fd) != 0) return Wrap("close tmp file", PathError("close", tmp, errno));
    return Error();
  }

  // Moves the file to path; it is no longer removed.
  Error RenameTo(const std::string& path) {
    if (::rename(name_.c_str(), path.c_str()) != 0) {
      return Wrap("rename tmp file", LinkError("rename", name_, path, errno));
    }
    // Cleared so the destructor no longer unlinks a name that is now free for anyone to reuse.
    name_.clear();
    return Error();
  }

 private:
  std::string name_;
};

}  // namespace

Error AtomicWrite(std::string_view data, const std::string& path) {
  std::string dir = DirOf(path);
  if (Error e = MkdirAll(dir)) return Wrap("create directory " + Quote(dir), e);
  TempFile tmp;
  if (Error e = tmp.Write(path, data)) return e;
  return tmp.RenameTo(path);
}

Error ProbeAtomicWrite(const std::string& path, size_t bytes) {
  TempFile tmp;
  // Writes the requested number of zero bytes. The destructor then removes the file, and since no
  // rename is done, path stays as it was.
  return tmp.Write(path, std::string(bytes, '\0'));
}

Error WriteJson(const std::string& path, const RawJson& value) {
  // An empty RawJson is written as the text null.
  return AtomicWrite(IndentJson(value.empty() ? "null" : value.Text()), path);
}

}  // namespace zelto::osutils
