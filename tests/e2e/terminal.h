// The built program on the slave side of a real pseudo-terminal, for tests
// of what it does when a person is at the keyboard.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/devplatform_fixture.h"
#include "e2e/harness.h"

namespace zelto::e2e {

// The program on the slave side of a real pseudo-terminal.
class OnTerminal {
 public:
  OnTerminal(const std::vector<std::string>& args, const std::string& home, const Env& env,
             const std::string& cwd) {
    std::vector<std::string> envs = BuildEnv(home, env);
    std::string bin = ZELTO_BINARY;
    std::vector<std::string> a = args;
    std::vector<char*> argv = {bin.data()}, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(127);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~OnTerminal() {
    if (master_ >= 0) close(master_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0 && master_ >= 0; }

  // Reads what the terminal shows until it ends with text (false when the
  // program ends or the wait runs out first).
  bool WaitFor(const std::string& text) {
    while (!output_.ends_with(text)) {
      if (!ReadSome()) return false;
    }
    return true;
  }
  void Type(const std::string& text) {
    EXPECT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Reads the rest of what is shown and returns the exit code.
  int Finish() {
    while (ReadSome()) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  const std::string& Output() const { return output_; }

 private:
  bool ReadSome() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitTimeout).count();
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(ms)) <= 0) return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);  // EIO once the program has ended
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
};

}  // namespace zelto::e2e
