// Test helper: a private D-Bus session bus with an unlocked
// gnome-keyring-daemon on it, so that keyring tests run against a real
// Secret Service without touching the user's. Header-only; tests only.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelto::keychain::testenv {

struct Output {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs argv with the current environment plus `extra`, feeding `input` on
// standard input; waits for it and returns what it printed.
inline Output Run(const std::vector<std::string>& args, const std::string& input = "",
                  const std::map<std::string, std::string>& extra = {}) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {};
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [k, v] : extra) setenv(k.c_str(), v.c_str(), 1);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  Output r;
  // Small outputs: read one stream to its end, then the other.
  char buf[4096];
  for (auto [fd, dst] : {std::pair{out[0], &r.out}, std::pair{err[0], &r.err}}) {
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) dst->append(buf, static_cast<size_t>(n));
    close(fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// GLib keeps one session-bus connection per process, and a keyring call may
// leave it referenced for a while after it returns; once its bus is gone the
// process cannot reach another. So one process talks to one bus: the keyring
// tests share SharedSecretService(), and a test that needs another address
// (none at all, a silent peer) runs itself in a fresh process with
// RunIsolated().

// A bus and keyring of our own under a temporary directory. Start() points
// DBUS_SESSION_BUS_ADDRESS of this process at the bus; the destructor stops
// both daemons and points it at a socket that does not exist.
class PrivateSecretService {
 public:
  // Empty on success, else what went wrong.
  std::string Start() {
    char tmpl[] = "/tmp/zelto-keyring-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return "mkdtemp failed";
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/home");
    std::filesystem::create_directories(dir_ + "/run");
    std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
    // No service directories: nothing is activated behind our back, the only
    // Secret Service is the daemon started below.
    std::ofstream(dir_ + "/bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus "
                                         "Bus Configuration 1.0//EN\" "
                                         "\"http://www.freedesktop.org/standards/dbus/1.0/"
                                         "busconfig.dtd\">\n<busconfig><type>session</type>"
                                      << "<listen>unix:dir=" << dir_ << "</listen>"
                                      << "<auth>EXTERNAL</auth><policy context=\"default\">"
                                         "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                         "</policy></busconfig>\n";

    int addr[2];
    if (pipe(addr) != 0) return "pipe failed";
    bus_ = Spawn({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile",
                  "--print-address=" + std::to_string(addr[1])},
                 -1, addr[1]);
    close(addr[1]);
    std::string address;
    char c;
    while (read(addr[0], &c, 1) == 1 && c != '\n') address += c;
    close(addr[0]);
    if (address.empty()) return "dbus-daemon printed no address";
    address_ = address;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

    int pw[2];
    if (pipe2(pw, O_CLOEXEC) != 0) return "pipe failed";
    keyring_ = Spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                     pw[0], -1);
    close(pw[0]);
    (void)!write(pw[1], "pw", 2);
    close(pw[1]);
    return WaitForName("org.freedesktop.secrets");
  }

  ~PrivateSecretService() {
    for (pid_t pid : {keyring_, bus_}) {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
    if (!dir_.empty()) {
      setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_ + "/gone").c_str(), 1);
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  const std::string& Address() const { return address_; }

  // The secret as another client reads it (secret-tool), or nullopt.
  static std::optional<std::string> Lookup(const std::string& service, const std::string& user) {
    Output r = Run({"secret-tool", "lookup", "service", service, "username", user});
    if (r.exit_code != 0) return std::nullopt;
    return r.out;
  }

  // Stores an item as another client does (secret-tool, default collection).
  static bool Store(const std::string& service, const std::string& user, const std::string& label,
                    const std::string& secret) {
    return Run({"secret-tool", "store", "--label=" + label, "service", service, "username", user},
               secret)
               .exit_code == 0;
  }

  // The object paths of the login collection's items with both attributes,
  // as gdbus prints them.
  static std::string LoginItems(const std::string& service, const std::string& user) {
    return Run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                "/org/freedesktop/secrets/collection/login", "--method",
                "org.freedesktop.Secret.Collection.SearchItems",
                "{'service': '" + service + "', 'username': '" + user + "'}"})
        .out;
  }

  // Locks the login collection, as a screen lock or a new login session
  // leaves it. Nothing can unlock it again: the bus has no prompter, as a
  // session without a display has none.
  static bool LockLogin() {
    return Run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                "['/org/freedesktop/secrets/collection/login']"})
               .exit_code == 0;
  }

  // Removes every item with both attributes.
  static void Clear(const std::string& service, const std::string& user) {
    Run({"secret-tool", "clear", "service", service, "username", user});
  }

  // What secret-tool prints for every item with both attributes (object
  // paths, labels, attributes).
  static std::string Search(const std::string& service, const std::string& user) {
    Output r = Run({"secret-tool", "search", "--all", "service", service, "username", user});
    return r.out + r.err;
  }

 private:
  pid_t Spawn(const std::vector<std::string>& args, int stdin_fd, int keep_fd) {
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string home = dir_ + "/home", run = dir_ + "/run";
    pid_t pid = fork();
    if (pid == 0) {
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
      int null = open("/dev/null", O_RDWR);
      dup2(stdin_fd >= 0 ? stdin_fd : null, 0);
      dup2(null, 1);
      dup2(null, 2);
      (void)keep_fd;  // inherited as is: dbus-daemon writes its address there
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  // Waits until a connection owns name on the bus.
  std::string WaitForName(const char* name) {
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn == nullptr) {
      std::string msg = err ? err->message : "connect failed";
      g_clear_error(&err);
      return msg;
    }
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    struct State {
      bool appeared = false;
      bool gave_up = false;
    } state;
    guint watch = g_bus_watch_name_on_connection(
        conn, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer p) {
          static_cast<State*>(p)->appeared = true;
        },
        nullptr, &state, nullptr);
    // A daemon that never comes up must fail the test, not hang it.
    GSource* limit = g_timeout_source_new_seconds(30);
    g_source_set_callback(
        limit,
        [](gpointer p) -> gboolean {
          static_cast<State*>(p)->gave_up = true;
          return G_SOURCE_REMOVE;
        },
        &state, nullptr);
    g_source_attach(limit, ctx);
    while (!state.appeared && !state.gave_up) g_main_context_iteration(ctx, TRUE);
    g_source_destroy(limit);
    g_source_unref(limit);
    g_bus_unwatch_name(watch);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    return state.appeared ? "" : std::string(name) + " never appeared on the bus";
  }

  std::string dir_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

// A listening Unix socket that never answers: a D-Bus address whose every
// connection attempt stays visible in the socket's backlog.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~SilentSocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  std::string Address() const { return "unix:path=" + path_; }
  // True when a client has connected (the connection waits, unaccepted).
  bool Connected() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The process's private Secret Service, started on first use and stopped at
// exit. *error is empty when it runs.
inline PrivateSecretService& SharedSecretService(std::string* error) {
  static PrivateSecretService service;
  static std::string start_error = service.Start();
  *error = start_error;
  return service;
}

constexpr const char* kIsolatedEnv = "ZELTO_KEYCHAIN_TEST_ISOLATED";

// True inside the fresh process RunIsolated() started.
inline bool InIsolatedProcess() { return std::getenv(kIsolatedEnv) != nullptr; }

// Runs the current test again, alone, in a new process of this test binary
// and returns its exit code (0 when it passed). Its output goes where ours does.
inline int RunIsolated() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  pid_t pid = fork();
  if (pid == 0) {
    setenv(kIsolatedEnv, "1", 1);
    execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zelto::keychain::testenv
