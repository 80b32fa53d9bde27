#include "app/invoke/line_writer.h"

#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/syserror.h"

namespace zelto::invoke {

Error StreamError(std::string_view op, int fd, int err) {
  std::string name = fd == STDOUT_FILENO  ? "/dev/stdout"
                     : fd == STDIN_FILENO ? "/dev/stdin"
                                          : fmt::format("fd {}", fd);
  return Error::Typed(fmt::format("{} {}: {}", op, name, std::strerror(err)), SysError(err));
}

Error LineWriter::WriteLine(std::string_view p) {
  if (err_) return err_;
  if (p.size() + 1 <= kSize - buf_.size()) {
    buf_.append(p);
    buf_ += '\n';
    return Error();
  }
  Error e = WritevAll({buf_, p, std::string_view("\n")});
  buf_.clear();
  return e;
}

Error LineWriter::Flush() {
  if (err_) return err_;
  Error e = WritevAll({buf_});
  buf_.clear();
  return e;
}

Error LineWriter::WritevAll(std::initializer_list<std::string_view> parts) {
  std::array<iovec, 3> iov{};
  size_t n = 0;
  for (auto part : parts) {
    if (!part.empty()) iov[n++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  size_t first = 0;
  while (first < n) {
    ssize_t w = ::writev(fd_, iov.data() + first, static_cast<int>(n - first));
    if (w < 0) {
      if (errno == EINTR) continue;
      err_ = StreamError("write", fd_, errno);
      return err_;
    }
    // Skip what was written, possibly part of an element.
    auto left = static_cast<size_t>(w);
    while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return Error();
}

}  // namespace zelto::invoke
