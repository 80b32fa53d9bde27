// One child process of a test: fork and exec with the standard streams a
// fixture asks for, a bounded wait, and a kill by PID when the fixture goes
// away. Every fixture of the whole-binary tests starts its programs here.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelto::e2e {

// What a child's standard stream is connected to.
enum class Stream {
  kPipe,      // a pipe whose other end the parent holds
  kDevNull,   // /dev/null
  kClosed,    // no descriptor at all
  kOut,       // (standard error only) the same pipe as standard output
  kInherit,   // the test's own
  kNoReader,  // (outputs only) a pipe whose reading end is closed before the child starts
  kDevFull,   // (outputs only) /dev/full: every write fails with ENOSPC
};

struct SpawnSpec {
  std::vector<std::string> argv;                // argv[0] is the program's path
  std::optional<std::vector<std::string>> env;  // "NAME=value"; nullopt: the test's own
  std::string cwd;                              // empty: the test's own
  Stream in = Stream::kPipe, out = Stream::kPipe, err = Stream::kPipe;
  // All three streams on one pseudo-terminal instead (in/out/err ignored).
  bool terminal = false;
};

class Process {
 public:
  explicit Process(SpawnSpec spec) {
    // Everything the child needs is built before the fork: between fork and
    // exec it may only make system calls (another thread may hold a lock).
    Argv argv(spec);
    if (spec.terminal) {
      pid_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
      if (pid_ == 0) Exec(spec, argv);
      return;
    }
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto piped = [](Stream s) { return s == Stream::kPipe || s == Stream::kNoReader; };
    if ((piped(spec.in) && pipe2(in, O_CLOEXEC) != 0) ||
        (piped(spec.out) && pipe2(out, O_CLOEXEC) != 0) ||
        (piped(spec.err) && pipe2(err, O_CLOEXEC) != 0)) {
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
        if (fd >= 0) close(fd);
      }
      return;
    }
    // Gone before the child exists, so that its first write finds no reader.
    if (spec.out == Stream::kNoReader) Close(&out[0]);
    if (spec.err == Stream::kNoReader) Close(&err[0]);
    pid_ = fork();
    if (pid_ == 0) {
      Attach(0, spec.in, in[0], -1);
      Attach(1, spec.out, out[1], -1);
      Attach(2, spec.err, err[1], out[1]);
      Exec(spec, argv);
    }
    for (int fd : {in[0], out[1], err[1]}) {
      if (fd >= 0) close(fd);
    }
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) {
      CloseIn();
      for (int* fd : {&out_, &err_}) Close(fd);
    }
  }

  ~Process() {
    Kill();
    CloseIn();
    for (int* fd : {&out_, &err_, &terminal_}) Close(fd);
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // The parent's ends (-1 when the stream is not a pipe or was taken).
  int In() const { return in_; }
  int Out() const { return out_; }
  int Err() const { return err_; }
  int Terminal() const { return terminal_; }
  // Hands an end over to the caller, who closes it.
  int TakeIn() { return std::exchange(in_, -1); }
  int TakeOut() { return std::exchange(out_, -1); }
  int TakeErr() { return std::exchange(err_, -1); }

  void CloseIn() { Close(&in_); }
  bool Signal(int sig) const { return pid_ > 0 && exited_ == std::nullopt && kill(pid_, sig) == 0; }

  // The exit code, or -signal; waits as long as it takes.
  int Wait() {
    if (!exited_ && pid_ > 0) {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      exited_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    return exited_.value_or(-1);
  }
  // The same within timeout; nullopt (the process still running) when it
  // has not ended by then.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_ && pid_ > 0) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      poll(nullptr, 0, 5);
    }
    return exited_;
  }
  // Kills the process if it still runs, and reaps it.
  void Kill() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

 private:
  struct Argv {
    explicit Argv(const SpawnSpec& spec)
        : args(spec.argv), env(spec.env.value_or(std::vector<std::string>{})) {
      for (auto& s : args) argv.push_back(s.data());
      argv.push_back(nullptr);
      for (auto& s : env) envp.push_back(s.data());
      envp.push_back(nullptr);
    }
    std::vector<std::string> args, env;
    std::vector<char*> argv, envp;
  };

  [[noreturn]] static void Exec(const SpawnSpec& spec, Argv& a) {
    // An ignored signal stays ignored through exec: the child gets SIGPIPE
    // back as a shell would start it, whatever this process does with it.
    signal(SIGPIPE, SIG_DFL);
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) _exit(127);
    if (spec.env) {
      execve(a.argv[0], a.argv.data(), a.envp.data());
    } else {
      execv(a.argv[0], a.argv.data());
    }
    _exit(127);
  }

  // In the child: makes descriptor fd what s says.
  static void Attach(int fd, Stream s, int pipe_end, int out_pipe) {
    switch (s) {
      case Stream::kPipe:
      case Stream::kNoReader:
        dup2(pipe_end, fd);
        break;
      case Stream::kDevNull:
      case Stream::kDevFull: {
        int dev =
            open(s == Stream::kDevNull ? "/dev/null" : "/dev/full", fd == 0 ? O_RDONLY : O_WRONLY);
        if (dev != fd) {
          dup2(dev, fd);
          close(dev);
        }
        break;
      }
      case Stream::kClosed:
        close(fd);
        break;
      case Stream::kOut:
        dup2(out_pipe, fd);
        break;
      case Stream::kInherit:
        break;
    }
  }

  static void Close(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1, terminal_ = -1;
  std::optional<int> exited_;
};

// Reads out and err (either may be -1) until both are closed by the other
// side or deadline passes, handing each chunk to sink (0: out, 1: err).
// Closes both. False when the deadline passed first.
inline bool ReadUntilClosed(
    int out, int err, const std::function<void(int, std::string_view)>& sink,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  bool in_time = true;
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        in_time = false;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    if (poll(fds, 2, wait_ms) < 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      sink(i, std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  return in_time;
}

// A conversation with a child on one descriptor it writes to (a pipe or a
// terminal) and one it reads from (often the same terminal): wait for what
// it shows, answer, read the rest.
class Conversation {
 public:
  Conversation(int read_fd, int write_fd, std::chrono::milliseconds wait)
      : read_fd_(read_fd), write_fd_(write_fd), wait_(wait) {}

  // Reads until what was shown ends with text; false when the child ends
  // or the wait runs out first.
  bool WaitFor(const std::string& text) {
    return WaitUntil([&](const std::string& shown) { return shown.ends_with(text); });
  }
  // The same for any condition on what was shown so far.
  bool WaitUntil(const std::function<bool(const std::string&)>& done) {
    while (!done(output_)) {
      if (!ReadSome()) return false;
    }
    return true;
  }
  bool Write(const std::string& text) const {
    return write(write_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Reads what is left, until the child closes its end (or a terminal
  // reports EIO once the child is gone).
  void ReadRest() {
    while (ReadSome()) {
    }
  }
  const std::string& Output() const { return output_; }

 private:
  bool ReadSome() {
    pollfd p{read_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait_.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(read_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int read_fd_, write_fd_;
  std::chrono::milliseconds wait_;
  std::string output_;
};

}  // namespace zelto::e2e
