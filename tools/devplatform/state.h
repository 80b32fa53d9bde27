// The platform's state, shared by every role: users, namespaces, services,
// runners and API tokens (kept in a file when one is given), and the work
// in flight (executions, their outcomes, the request logs), kept in memory.
//
// Thread-safety: every member below `mu` is guarded by it; `cv` is notified
// whenever work is queued, an execution is marked or the platform stops.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "options.h"
#include "sdk/models/execution.h"
#include "sdk/models/runner.h"
#include "tokens.h"

namespace zelto::devplatform {

struct User {
  std::string id;  // the "sub" of the user's tokens
  std::string name;
  std::string email;
};

struct NamespaceRec {
  std::string id, name, owner;  // owner: a user name
};

struct ServiceRec {
  std::string id, ns, name, base_url;
  // namespace "-" name, as executions name the service.
  std::string FullName() const { return ns + "-" + name; }
};

struct RunnerRec {
  models::Runner runner;  // created_by is the owner's user name
};

struct ApiTokenRec {
  std::string service_id, name;
  std::string digest;  // Sha256Hex of the secret; the secret itself is never kept
  std::vector<std::string> allowed_endpoints;
  std::string expires;  // as the creator wrote it
  Clock::time_point expires_at;
  std::string last_used;
};

struct Outcome {
  bool succeeded = false;
  std::string response;  // raw JSON, for a success
  std::string message;   // for a failure
};

struct Mark {
  std::string id, outcome, response, message;
};

struct ExecutionEntry {
  models::Execution execution;
  std::string service_id;
  std::optional<Outcome> outcome;
};

struct LoggedRequest {
  std::string method, path, body;
  int status = 0;  // 0 while unanswered
};

struct Fault {
  double share;
  int status;
};

class State {
 public:
  // Fresh signing keys, and the preconfigured user, namespace, service,
  // runner and API token of the options.
  explicit State(const Options& o);

  // Reads the state file when it exists (keys and records), adds what the
  // options preconfigure and is missing, and writes the file back. Without
  // a state file, nothing happens.
  Error Open();

  // Writes the records and keys to the state file, atomically; nothing
  // without one. Call with mu held, after every change of a record.
  Error Save();

  const Options opt;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;

  Signer idp_signer;      // ID and access tokens of the users
  Signer gateway_signer;  // gateway tokens of the agents

  std::vector<User> users;
  std::vector<NamespaceRec> namespaces;
  std::vector<ServiceRec> services;
  std::vector<RunnerRec> runners;
  std::vector<ApiTokenRec> api_tokens;

  // Lookups; null when absent.
  User* FindUser(const std::string& name);
  // The user of that name, created when new.
  User& EnsureUser(const std::string& name);
  NamespaceRec* FindNamespace(const std::string& name);
  ServiceRec* FindService(const std::string& id);
  ServiceRec* FindService(const std::string& ns, const std::string& name);
  RunnerRec* FindRunner(const std::string& id);
  ApiTokenRec* FindApiToken(const std::string& service_id, const std::string& name);
  // The unexpired API token whose secret this is.
  ApiTokenRec* FindApiTokenBySecret(const std::string& secret, Clock::time_point now);
  // Whether the user owns the service's namespace.
  bool Owns(const std::string& user, const ServiceRec& s);

  // Work in flight.
  std::map<std::string, std::deque<std::string>> queues;  // by service ID, as sent on claim
  std::map<std::string, ExecutionEntry> executions;
  std::vector<Mark> marks;
  std::vector<LoggedRequest> gateway_requests;   // agent gateway, as before
  std::vector<LoggedRequest> platform_requests;  // platform API and control plane
  uint64_t exchanges = 0;
  int64_t waits = 0, claims = 0, faults_injected = 0;
  uint64_t next_execution = 0;
  std::map<std::string, std::vector<Fault>> faults;  // by kind: wait, claim, mark
  std::mt19937 rng{1};

 private:
  void Preconfigure();
};

}  // namespace zelto::devplatform
