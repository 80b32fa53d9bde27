// A child process of the built binary for the whole-binary tests.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devplatform_fixture.h"
#include "e2e/harness.h"

namespace zelto::e2e {

// A child process of the binary whose output is read as it comes, so a test
// can wait for a line, signal the process and collect the rest at the end.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& home, const Env& extra,
        const std::string& cwd)
      : process_([&] {
          SpawnSpec spec = AgentSpec(args, home, extra, cwd);
          spec.in = Stream::kDevNull;
          return spec;
        }()) {
    if (!process_.Started()) return;
    reader_ = std::thread([this, o = process_.TakeOut(), e = process_.TakeErr()] {
      ReadUntilClosed(o, e, [this](int i, std::string_view chunk) {
        std::lock_guard lock(mu_);
        (i == 0 ? result_.out : result_.err).append(chunk);
        cv_.notify_all();
      });
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Child() {
    if (reader_.joinable()) Wait();
  }

  // Waits until standard output holds text; false when the process closed
  // its output first or kWaitTimeout passed.
  bool WaitFor(const std::string& text) { return WaitIn(&RunResult::out, text); }
  // The same for standard error.
  bool WaitForErr(const std::string& text) { return WaitIn(&RunResult::err, text); }
  // What standard error holds so far.
  std::string Err() {
    std::lock_guard lock(mu_);
    return result_.err;
  }

  void Signal(int sig) { process_.Signal(sig); }

  RunResult Wait() {
    if (reader_.joinable()) reader_.join();
    int code = process_.Wait();
    std::lock_guard lock(mu_);
    result_.exit_code = code;
    return result_;
  }

 private:
  bool WaitIn(std::string RunResult::*stream, const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitTimeout, [&] {
      return (result_.*stream).find(text) != std::string::npos || eof_;
    }) && (result_.*stream).find(text) != std::string::npos;
  }

  Process process_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  RunResult result_;
  bool eof_ = false;
};

}  // namespace zelto::e2e
