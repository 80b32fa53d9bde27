// status: the agents of this user running on this machine, each asked on its
// own local socket. Exits 0 when every one listed is connected.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/cli/flags.h"
#include "app/status/runtime.h"
#include "base/json.h"
#include "base/strings.h"
#include "cmd/commands.h"

namespace zelto::cmd {

namespace {

using Json = nlohmann::json;

// How long one agent has to answer; its answering thread never waits on the loop.
constexpr std::chrono::milliseconds kAnswerTimeout{2000};

// Holds the flag set and the --output value, which defaults to "text".
struct StatusOptions {
  cli::FlagSet flags;
  std::string output;
};

// One agent record and what asking it gave. status is set only when the answer parsed as a JSON
// object; otherwise problem says why it did not answer.
struct Found {
  status::AgentRecord record;
  std::optional<Json> status;  // its answer
  std::string raw;             // the answer's text
  std::string problem;         // when it did not answer
};

void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// A missing key or a non-string value gives "", so an absent field prints as empty.
std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// A missing key or a non-integer value gives 0.
int64_t Int(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// An agent that did not answer counts as not connected.
bool Connected(const Found& f) { return f.status && f.status->value("connected", false); }

// The state as a phrase, with what keeps the agent from being connected.
std::string StatePhrase(const Json& s) {
  std::string state = Str(s, "state");
  bool connected = s.value("connected", false);
  std::string reason = Str(s, "not_ready_reason");
  // Backing off takes precedence over connection. For example, failures 3 with a next_try_at gives
  // "backing off after error 3, next try at …". Any state not named below reads "waiting for
  // work".
  if (state == "backing_off" && s.contains("backoff")) {
    const Json& b = s["backoff"];
    std::string phrase = "backing off after error " + std::to_string(Int(b, "failures"));
    std::string next = Str(b, "next_try_at");
    if (!next.empty()) phrase += ", next try at " + next;
    return phrase;
  }
  if (state == "stopping") return "stopping";
  std::string phrase;
  if (state == "handling") {
    phrase = "handling an execution";
  } else if (state == "claiming") {
    phrase = "claiming an execution";
  } else if (state == "starting") {
    phrase = "starting";
  } else {
    phrase = "waiting for work";
  }
  if (connected) return "connected, " + phrase;
  // The reason is appended even when it is empty.
  return phrase + ", not connected: " + reason;
}

std::string Text(const Found& f) {
  const auto& r = f.record;
  // For an agent that did not answer, the service and pid come from its record, not from an
  // answer.
  if (!f.status) {
    return r.service + "  pid " + std::to_string(r.pid) + "\n  state: not answering: " + f.problem +
           "\n";
  }
  const Json& s = *f.status;
  std::string out = Str(s, "service") + "  pid " + std::to_string(Int(s, "pid")) + "  up " +
                    FormatDuration(std::chrono::seconds(Int(s, "uptime_seconds"))) + "\n";
  out += "  state: " + StatePhrase(s) + "\n";
  // A missing executions object becomes an empty one, so its counts read 0.
  Json e = s.value("executions", Json::object());
  out += "  executions: " + std::to_string(Int(e, "served")) + " served, " +
         std::to_string(Int(e, "failed")) + " failed";
  std::string last = Str(e, "last_failure_at");
  if (!last.empty()) out += " (last failure " + last + ")";
  out += "\n";
  std::string err = Str(s, "last_error");
  if (!err.empty()) {
    // One line, whatever the error's text holds.
    out += "  last error: " + EscapeControl(err);
    std::string at = Str(s, "last_error_at");
    if (!at.empty()) out += " (" + at + ")";
    out += "\n";
  }
  return out;
}

int RunStatus(const StatusOptions& o) {
  if (Error e = o.flags.Check()) {
    PrintError(e.Message());
    return kExitFailure;
  }
  std::vector<status::AgentRecord> records;
  for (const auto& dir : status::RuntimeDirs()) {
    auto in_dir = status::ListRecords(dir);
    if (!in_dir) {
      PrintError("failed to list the running agents: " + in_dir.error().Message());
      return kExitFailure;
    }
    records.insert(records.end(), in_dir->begin(), in_dir->end());
  }

  std::vector<Found> found;
  for (const auto& r : records) {
    // A record whose process has gone, or whose socket nobody listens on
    // any more, was left by an agent that died without removing it.
    bool dead = kill(r.pid, 0) != 0 && errno == ESRCH;
    Found f{r, std::nullopt, "", ""};
    if (!dead) {
      auto answer = status::QueryStatus(r.socket, kAnswerTimeout);
      // An error marked gone means nobody listens on the socket any more, so the record is treated
      // as left by a dead agent.
      if (!answer && answer.error().gone) {
        dead = true;
      } else if (!answer) {
        f.problem = answer.error().error.Message();
      } else {
        // Parsing with exceptions off turns invalid text into a discarded value, and is_object
        // then rejects it.
        Json j = Json::parse(*answer, nullptr, false);
        if (j.is_object()) {
          f.status = std::move(j);
          f.raw = std::move(*answer);
        } else {
          f.problem = "its answer is not JSON";
        }
      }
    }
    // A dead agent's record is removed, noted on stderr, and left out of both the output and the
    // connected check.
    if (dead) {
      status::RemoveRecord(r);
      std::fprintf(stderr, "removed the record of agent %d (%s), which is no longer running\n",
                   r.pid, r.service.c_str());
      continue;
    }
    found.push_back(std::move(f));
  }

  // An empty list counts as not all connected, so finding no agents exits with kExitFailure.
  bool all_connected = !found.empty();
  for (const auto& f : found) all_connected = all_connected && Connected(f);

  if (o.output == "json") {
    JsonWriter w;
    w.BeginObject().Key("agents").BeginArray();
    for (const auto& f : found) {
      // An answer is re-emitted as its raw text so that every field passes through unchanged.
      // Agents without an answer get a built-up object with state not_answering.
      auto raw = f.status ? RawJson::Parse(f.raw) : Result<RawJson>(Fail(Error()));
      if (raw) {
        w.Raw(*raw);
        continue;
      }
      w.BeginObject();
      w.Key("pid").Integer(f.record.pid);
      w.Key("service").String(f.record.service);
      w.Key("state").String("not_answering");
      w.Key("connected").Boolean(false);
      w.Key("error").String(f.problem);
      w.EndObject();
    }
    w.EndArray().EndObject();
    Print(w.Str() + "\n");
  } else if (found.empty()) {
    Print("No agent is running for this user on this machine.\n");
  } else {
    // Agents are separated by a blank line.
    for (size_t i = 0; i < found.size(); i++) Print((i ? "\n" : "") + Text(found[i]));
  }
  return FinishStandardOutput(all_connected ? kExitOk : kExitFailure);
}

}  // namespace

Action SetupStatus(CLI::App* c) {
  auto o = std::make_shared<StatusOptions>();
  o->flags = cli::FlagSet(c);
  o->flags.AddWithDefault(cli::kOutputFlag, &o->output, "text");
  return [o] { return RunStatus(*o); };
}

}  // namespace zelto::cmd
