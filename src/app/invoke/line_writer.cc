/*
 * Buffers newline-terminated lines for one descriptor, up to kSize bytes. A line too large for the
 * room left is sent with the buffered bytes in a single writev and is never copied into the
 * buffer. WritevAll loops over partial writes and retries EINTR. The first write failure is kept
 * in err_ and returned by every later WriteLine and Flush.
 */
#include "app/invoke/line_writer.h"

#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>

#include "base/syserror.h"

namespace zelto::invoke {

Error StreamError(std::string_view op, int fd, int err) {
  // For example, descriptor 1 is named "/dev/stdout" and descriptor 7 is named "fd 7".
  std::string name = fd == STDOUT_FILENO  ? "/dev/stdout"
                     : fd == STDIN_FILENO ? "/dev/stdin"
                                          : fmt::format("fd {}", fd);
  return PathError(op, name, err);
}

Error LineWriter::WriteLine(std::initializer_list<std::string_view> parts) {
  if (err_) return err_;
  size_t size = 0;
  for (auto p : parts) size += p.size();
  // The extra byte is the newline. The buffer only grows when a line fits, so buf_.size() never
  // exceeds kSize and the subtraction cannot wrap. With 4000 bytes buffered, a 95-byte line fits
  // and a 96-byte one does not.
  if (size + 1 <= kSize - buf_.size()) {
    for (auto p : parts) buf_.append(p);
    buf_ += '\n';
    return Error();
  }
  std::array<std::string_view, 6> all{};
  // The array holds the buffer, the parts and the newline, so at most four parts fit.
  if (parts.size() + 2 > all.size()) return Error::New("write line: too many parts");
  size_t n = 0;
  all[n++] = buf_;
  for (auto p : parts) all[n++] = p;
  all[n++] = "\n";
  Error e = WritevAll(std::span(all.data(), n));
  // The buffer is emptied even on failure; the error is already kept in err_.
  buf_.clear();
  return e;
}

Error LineWriter::Flush() {
  if (err_) return err_;
  // With an empty buffer, WritevAll skips the empty part and makes no system call.
  std::string_view all[1] = {buf_};
  Error e = WritevAll(all);
  buf_.clear();
  return e;
}

Error LineWriter::WritevAll(std::span<const std::string_view> parts) {
  std::array<iovec, 6> iov{};
  size_t n = 0;
  for (auto part : parts) {
    // Empty parts are left out, so no zero-length iovec is passed.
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
