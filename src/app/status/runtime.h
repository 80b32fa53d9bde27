// How a running agent is found from another terminal: each run writes a
// small record (<pid>.json) beside a Unix socket (<pid>.sock) in the user's
// runtime directory and answers `GET /status` on that socket from a thread
// of its own. The directory is its owner's alone (0700), the files 0600.
//
// The runtime directory: $XDG_RUNTIME_DIR/zelto-service-agent when that
// variable holds an absolute path, else ~/.zelto/zelto-service-agent/run.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/httpserver/server.h"
#include "app/status/recorder.h"
#include "base/error.h"

namespace zelto::status {

// The runtime directory; "" when neither variable gives one.
std::string RuntimeDir();
// Where status looks: the runtime directory, and the one under HOME too when
// XDG_RUNTIME_DIR chose the first, so that an agent started without that
// variable (by cron, say) is found from a terminal that has it.
std::vector<std::string> RuntimeDirs();

// A run's presence: the record and the socket, removed when it goes.
class Announcement {
 public:
  // Creates the directory (0700, narrowed when wider), listens on the socket
  // and then writes the record, so that a record always has its listener.
  [[nodiscard]] static Result<std::unique_ptr<Announcement>> Start(
      const std::string& dir, std::shared_ptr<Recorder> recorder);
  ~Announcement();
  Announcement(const Announcement&) = delete;
  Announcement& operator=(const Announcement&) = delete;

  const std::string& SocketPath() const { return socket_; }

 private:
  Announcement() = default;
  std::unique_ptr<httpserver::Server> server_;
  std::string record_, socket_;
};

// One record found in the runtime directory.
struct AgentRecord {
  int pid = 0;
  std::string service;
  std::string started_at;
  std::string socket;
  std::string path;  // of the record itself
};

// The records in dir, by process ID; a record that does not decode is left
// out. A missing directory has none.
[[nodiscard]] Result<std::vector<AgentRecord>> ListRecords(const std::string& dir);

// Asks the agent behind socket for its status (the JSON of its snapshot),
// within timeout. Errors say whether nothing listens ("connect: ...").
struct QueryError {
  bool gone = false;  // nothing listens there: the agent is not running
  Error error;
};
[[nodiscard]] std::expected<std::string, QueryError> QueryStatus(const std::string& socket,
                                                                 std::chrono::milliseconds timeout);

// Removes a record and its socket.
void RemoveRecord(const AgentRecord& r);

}  // namespace zelto::status
