/*
 * Lets each running agent announce itself in a runtime directory, and lets the status command find
 * and query it. Announcement::Start listens on a per-process unix socket served by SocketHandler,
 * then writes a JSON record naming that socket, so a record appears only once its socket accepts
 * connections; the destructor removes both. ListRecords reads the records back, QueryStatus sends
 * one HTTP GET over a socket and returns the body, and RemoveRecord deletes the files of a process
 * that no longer answers.
 */
#include "app/status/runtime.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/osutils/os.h"
#include "app/status/endpoints.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/syserror.h"

namespace zelto::status {

namespace {

// A record is a few hundred bytes; anything larger is not ours.
constexpr size_t kMaxRecordBytes = 16 << 10;
// The most of an answer the status command reads.
constexpr size_t kMaxAnswerBytes = 1 << 20;

}  // namespace

// XDG_RUNTIME_DIR is used only when it is an absolute path; otherwise HOME decides, and if neither
// is set the result is empty.
std::string RuntimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/zelto-service-agent";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return "";
  return osutils::AgentDir(home) + "/run";
}

// Lists every directory a record could be in, the preferred one first. With
// XDG_RUNTIME_DIR=/run/user/1000 and HOME set, both directories are listed; with only HOME set,
// its directory appears once.
std::vector<std::string> RuntimeDirs() {
  std::vector<std::string> dirs;
  if (std::string d = RuntimeDir(); !d.empty()) dirs.push_back(d);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    std::string d = osutils::AgentDir(home) + "/run";
    if (dirs.empty() || dirs.front() != d) dirs.push_back(d);
  }
  return dirs;
}

Result<std::unique_ptr<Announcement>> Announcement::Start(const std::string& dir,
                                                          std::shared_ptr<Recorder> recorder) {
  if (dir.empty())
    return Fail(Error::New("no runtime directory: neither XDG_RUNTIME_DIR nor HOME is set"));
  if (Error e = osutils::MkdirPrivate(dir)) return Fail(e);
  std::unique_ptr<Announcement> a(new Announcement());
  const std::string pid = std::to_string(getpid());
  // Both names come from the process ID, and ListRecords relies on this: it accepts a record only
  // when its socket is <dir>/<pid>.sock.
  a->socket_ = dir + "/" + pid + ".sock";
  a->record_ = dir + "/" + pid + ".json";
  // A socket left by an earlier process with this ID is dead (this process
  // has the ID now).
  unlink(a->socket_.c_str());
  httpserver::Options opts;
  opts.max_connections = 4;
  opts.idle_timeout = std::chrono::milliseconds(2000);
  auto server = httpserver::Server::ListenUnix(a->socket_, SocketHandler(recorder), opts);
  if (!server) return Fail(server.error());
  a->server_ = std::move(*server);

  Snapshot s = recorder->TakeSummary();
  JsonWriter w;
  w.BeginObject();
  w.Key("pid").Integer(s.pid);
  w.Key("service").String(s.service);
  w.Key("started_at").String(FormatRfc3339Nano(s.started, true));
  w.Key("socket").String(a->socket_);
  w.EndObject();
  if (Error e = osutils::AtomicWrite(w.Str() + "\n", a->record_)) {
    // Clearing the path stops the destructor, which runs when a is dropped on this return, from
    // removing a record file this process failed to write; the destructor still shuts the server
    // down and removes the socket.
    a->record_.clear();
    return Fail(e);
  }
  return a;
}

Announcement::~Announcement() {
  if (server_) server_->Shutdown(std::chrono::milliseconds(100));
  if (!record_.empty()) unlink(record_.c_str());
  if (!socket_.empty()) unlink(socket_.c_str());
}

Result<std::vector<AgentRecord>> ListRecords(const std::string& dir) {
  std::vector<AgentRecord> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return Fail(Wrap("open " + dir, ErrnoError(errno)));
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // A name must be longer than ".json" itself. Names are gathered first so that the directory is
    // closed before any file is read.
    if (name.ends_with(".json") && name.size() > 5) names.push_back(name);
  }
  closedir(d);
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    auto text = osutils::ReadSmallFile(path, kMaxRecordBytes);
    // A record that cannot be read, has vanished or is not a JSON object is skipped rather than
    // failing the whole listing.
    if (!text || !*text) continue;
    auto doc = nlohmann::json::parse(**text, nullptr, false);
    if (!doc.is_object()) continue;
    AgentRecord r;
    r.path = path;
    if (doc.contains("pid") && doc["pid"].is_number_integer()) r.pid = doc["pid"].get<int>();
    if (doc.contains("service") && doc["service"].is_string()) r.service = doc["service"];
    if (doc.contains("started_at") && doc["started_at"].is_string())
      r.started_at = doc["started_at"];
    if (doc.contains("socket") && doc["socket"].is_string()) r.socket = doc["socket"];
    // Only a socket in this directory is asked: a record cannot point the
    // status command anywhere else.
    if (r.pid <= 0 || r.socket != dir + "/" + std::to_string(r.pid) + ".sock") continue;
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(),
            [](const AgentRecord& a, const AgentRecord& b) { return a.pid < b.pid; });
  return out;
}

std::expected<std::string, QueryError> QueryStatus(const std::string& socket,
                                                   std::chrono::milliseconds timeout) {
  auto fail = [&](bool gone, const std::string& what, int err) {
    return std::unexpected(QueryError{gone, Wrap(what + " " + socket, ErrnoError(err))});
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, which the zeroed addr supplies, so a path as long
  // as sun_path is refused.
  if (socket.size() >= sizeof addr.sun_path) {
    return std::unexpected(QueryError{false, Error::New("socket path too long: " + socket)});
  }
  socket.copy(addr.sun_path, socket.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(false, "socket", errno);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd);
    // Nothing listens: the socket's process has ended.
    return fail(err == ECONNREFUSED || err == ENOENT, "connect", err);
  }
  const std::string req = "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a peer that closed early into an error return instead of a SIGPIPE.
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    int err = errno;
    close(fd);
    return fail(false, "write", err);
  }
  std::string in;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The remaining time is recomputed on each pass, so interrupted polls and partial reads share
    // one deadline: with a 2000 ms timeout and a first read after 1500 ms, the next poll waits at
    // most 500 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      close(fd);
      return std::unexpected(QueryError{
          false, Error::New("no answer from " + socket + " within " + FormatDuration(timeout))});
    }
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return fail(false, "poll", err);
    }
    if (n == 0) continue;
    char buf[8192];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int err = errno;
      close(fd);
      return fail(false, "read", err);
    }
    // The request asks the server to close after answering, so end of stream marks the whole
    // answer. Once more than kMaxAnswerBytes have arrived, reading stops and what has arrived is
    // parsed.
    if (got == 0) break;
    in.append(buf, static_cast<size_t>(got));
    if (in.size() > kMaxAnswerBytes) break;
  }
  close(fd);
  size_t body = in.find("\r\n\r\n");
  // Only a 200 with a complete header block is accepted; the body is everything after the first
  // blank line.
  if (!in.starts_with("HTTP/1.1 200") || body == std::string::npos) {
    return std::unexpected(QueryError{false, Error::New("unexpected answer from " + socket)});
  }
  return in.substr(body + 4);
}

void RemoveRecord(const AgentRecord& r) {
  unlink(r.socket.c_str());
  unlink(r.path.c_str());
}

}  // namespace zelto::status
