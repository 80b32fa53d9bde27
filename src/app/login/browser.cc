#include "app/login/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "base/syserror.h"

extern char** environ;

namespace zelto::login {

namespace {

// Every signal but SIGKILL and SIGSTOP. sigfillset and sigaddset leave out
// the two signals glibc keeps for itself (32 and 33), and its posix_spawn
// leaves those ignored in the child unless they are in the set of signals
// to reset, so their bits are set here directly.
sigset_t AllCatchableSignals() {
  sigset_t set;
  sigemptyset(&set);
  constexpr size_t kWordBits = 8 * sizeof(unsigned long);
  static_assert(sizeof(set.__val) * 8 >= NSIG - 1);
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    const auto bit = static_cast<size_t>(sig - 1);
    set.__val[bit / kWordBits] |= 1UL << (bit % kWordBits);
  }
  return set;
}

}  // namespace

Error OpenBrowser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  // The commands block SIGINT and SIGTERM in this thread for their signal
  // watcher, and SIGPIPE may be ignored: the browser inherits neither, or it
  // could not be interrupted and would not stop on a closed pipe.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t catchable = AllCatchableSignals();
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &catchable);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Wrap("start \"xdg-open\"", ErrnoError(rc));
  // Not waited for: the browser may outlive the login. Reaped when it ends,
  // so no zombie stays behind.
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Error();
}

}  // namespace zelto::login
