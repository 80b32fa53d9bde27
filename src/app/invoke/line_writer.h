// The agent's side of the adapter's streams: a buffered line writer, and
// the error text for a failed operation on one of the streams.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelto::invoke {

// An error of op ("read", "write", "poll") on fd, named as the standard
// stream it is when it is one; matchable by its errno (ErrnoOf).
Error StreamError(std::string_view op, int fd, int err);

// A 4096-byte buffered line writer over a descriptor. A line larger than the
// free space goes out in one writev with what is buffered, so a 1 MiB request
// is not copied. The first write error sticks.
//
// Not thread-safe: the link writes under its round-trip lock.
class LineWriter {
 public:
  static constexpr size_t kSize = 4096;
  explicit LineWriter(int fd) : fd_(fd) { buf_.reserve(kSize); }

  // Writes p and a newline: buffered when small, else in one system call
  // with whatever is buffered, so a large line is not copied on its way.
  Error WriteLine(std::string_view p) { return WriteLine({p}); }
  // The same for a line given in parts (at most four), written as one.
  Error WriteLine(std::initializer_list<std::string_view> parts);
  Error Flush();

 private:
  // Writes the parts in order (at most six) until all is written.
  Error WritevAll(std::span<const std::string_view> parts);

  int fd_;
  std::string buf_;
  Error err_;
};

}  // namespace zelto::invoke
