// A byte buffer that reads from a file descriptor into its free room.
// Unlike growing a std::string before each read, which zero-fills the whole
// chunk every time (a 1 MiB memset per read for a 1 MiB chunk), the room is
// only written by the read itself; growth is geometric.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

namespace zelto::bench {

class ReadBuffer {
 public:
  std::string_view View() const { return {data_.get(), len_}; }
  const char* data() const { return data_.get(); }
  size_t size() const { return len_; }
  // Bytes allocated: what may be read from data() onwards, past size() too.
  size_t Capacity() const { return cap_; }
  void Clear() { len_ = 0; }
  void EraseFront(size_t n) {
    std::memmove(data_.get(), data_.get() + n, len_ - n);
    len_ -= n;
  }
  // One read(2) of at most `want` bytes appended at the end; its result.
  ssize_t ReadFrom(int fd, size_t want) {
    if (cap_ - len_ < want) {
      size_t cap = std::max(cap_ * 2, len_ + want);
      auto grown = std::make_unique_for_overwrite<char[]>(cap);
      if (len_ > 0) std::memcpy(grown.get(), data_.get(), len_);
      data_ = std::move(grown);
      cap_ = cap;
    }
    ssize_t n = ::read(fd, data_.get() + len_, want);
    if (n > 0) len_ += static_cast<size_t>(n);
    return n;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t len_ = 0, cap_ = 0;
};

}  // namespace zelto::bench
