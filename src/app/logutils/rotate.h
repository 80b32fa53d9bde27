// The size-rotated debug log file, shared by several processes.
//
// Every writer appends with its own descriptor; at most once a second, once
// per MiB, or near the size limit it compares its descriptor with the path,
// so it follows a rotation or deletion done elsewhere. Rotation (a rename to
// the single ".bak" backup) runs under the file lock shared between
// processes, and re-checks the size there so that exactly one of several
// writers renames.
//
// Thread-safety: all operations are serialised by mu_.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelto::logutils {

// ~/.zelto/zelto-service-agent/logs/<name>.log, creating the directory 0700.
[[nodiscard]] Result<std::string> DefaultLogPath(const std::string& name);

class RotatingWriter {
 public:
  ~RotatingWriter();
  // Size of a write after which the path is checked again, whatever the time.
  static constexpr int64_t kStatEveryBytes = 1 << 20;

  // Returns the bytes written and the error, as one write call does.
  std::pair<size_t, Error> Write(std::string_view bytes);
  Error Close();

  const std::string& Path() const { return path_; }

 private:
  friend Result<std::unique_ptr<RotatingWriter>> NewRotatingWriter(const std::string& path,
                                                                   int64_t max_bytes);
  RotatingWriter() = default;

  bool StaleCheckDue(int64_t n) const;
  Error SyncWithPath();
  Error Rotate();
  Error Reopen();

  std::mutex mu_;
  std::string path_;
  int64_t max_bytes_ = 0;
  int file_ = -1;
  int64_t last_known_size_ = 0;
  int64_t bytes_since_stat_ = 0;
  std::chrono::steady_clock::time_point last_stat_;
};

[[nodiscard]] Result<std::unique_ptr<RotatingWriter>> NewRotatingWriter(const std::string& path,
                                                                        int64_t max_bytes);

}  // namespace zelto::logutils
