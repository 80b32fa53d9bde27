// Serialises the tests that need the login's fixed callback port 8421.
//
// Every test that runs a browser login, in any test binary and any build
// tree on this machine, holds this lock for as long as it may listen on the
// port: take it with a CallbackPortLock at the start of the test (a fixture
// member is simplest). The lock is "port8421", an flock(2) on
// /tmp/zelto-service-agent-port8421.lock, released when the process ends.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace zelto::testutil {

inline constexpr const char* kCallbackPortLockFile = "/tmp/zelto-service-agent-port8421.lock";

class CallbackPortLock {
 public:
  CallbackPortLock() {
    fd_ = ::open(kCallbackPortLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~CallbackPortLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  CallbackPortLock(const CallbackPortLock&) = delete;
  CallbackPortLock& operator=(const CallbackPortLock&) = delete;

  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace zelto::testutil
