// A child process of the built binary for the whole-binary tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
        const std::string& cwd) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
    std::vector<std::string> env = BuildEnv(home, extra);
    std::vector<std::string> a = {ZELTO_BINARY};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    reader_ = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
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

  void Signal(int sig) { kill(pid_, sig); }

  RunResult Wait() {
    if (reader_.joinable()) reader_.join();
    int status = 0;
    waitpid(pid_, &status, 0);
    std::lock_guard lock(mu_);
    result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result_;
  }

 private:
  bool WaitIn(std::string RunResult::*stream, const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitTimeout, [&] {
      return (result_.*stream).find(text) != std::string::npos || eof_;
    }) && (result_.*stream).find(text) != std::string::npos;
  }

  void Read(int o, int e) {
    pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
      if (poll(fds, 2, -1) < 0) continue;
      for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          open_fds--;
          continue;
        }
        std::lock_guard lock(mu_);
        (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  RunResult result_;
  bool eof_ = false;
};

}  // namespace zelto::e2e
