#include "app/osutils/os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/strings.h"
#include "base/syserror.h"

namespace zelto::osutils {

namespace {

std::string dir_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Error MkdirAll(const std::string& dir, unsigned mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return path_error("mkdir", dir, ENOTDIR);
  }
  // Parents first.
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(trimmed.substr(0, slash), mode)) return e;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int err = errno;
    // Lost a race with another creator: fine if it is a directory now.
    if (err == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return path_error("mkdir", trimmed, err);
  }
  return Error();
}

Error AtomicWrite(std::string_view data, const std::string& path) {
  std::string dir = dir_of(path);
  if (Error e = MkdirAll(dir)) return wrap("create directory " + quote(dir), e);

  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; attempt++) {
    tmp = (dir == "." && path.find('/') == std::string::npos ? std::string() : dir + "/") +
          base_of(path) + ".tmp-" + std::to_string(rng() % 10000000000ULL);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return wrap("create tmp file", path_error("open", tmp, errno));

  struct Cleanup {
    std::string name;
    ~Cleanup() { ::unlink(name.c_str()); }
  } cleanup{tmp};

  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return wrap("write tmp file", path_error("write", tmp, err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return wrap("close tmp file", path_error("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return wrap("rename tmp file", link_error("rename", tmp, path, errno));
  }
  return Error();
}

Error WriteJson(const std::string& path, const RawJson& value) {
  return AtomicWrite(indent_json(value.empty() ? "null" : value.text()), path);
}

}  // namespace zelto::osutils
