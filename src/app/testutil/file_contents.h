// What a test's file descriptor holds from its start, read with pread(2) so
// that the descriptor's own offset (where the code under test writes) is
// left where it is.
#pragma once

#include <unistd.h>

#include <string>

namespace zelto::testutil {

inline std::string ContentsFromStart(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  off_t off = 0;
  while ((n = ::pread(fd, buf, sizeof buf, off)) > 0) {
    s.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return s;
}

}  // namespace zelto::testutil
