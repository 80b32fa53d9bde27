// A scripted language adapter: spawns `zelto-service-agent run` with pipes on
// its standard input and output, answers each IPC request as the test's
// script says, and collects the agent's JSON log from its standard error.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/devplatform_fixture.h"
#include "e2e/harness.h"

namespace zelto::e2e {

using Json = nlohmann::json;

class ScriptedAdapter {
 public:
  // Given one request, returns the reply (without the newline) or nullopt
  // to leave the request unanswered. Runs on the adapter's reader thread.
  using Script = std::function<std::optional<std::string>(const Json& request)>;

  // close_output_after_hello: the adapter stops reading the agent's
  // standard output (and closes it) before it acknowledges the hello, and
  // keeps the agent's input open: every later request finds no reader.
  ScriptedAdapter(const std::vector<std::string>& args, const std::string& home, const Env& env,
                  Script script, bool close_output_after_hello = false)
      : script_(std::move(script)),
        close_output_after_hello_(close_output_after_hello),
        process_(AgentSpec(args, home, env)) {
    signal(SIGPIPE, SIG_IGN);  // a reply may find the agent gone
    if (!process_.Started()) return;
    in_ = process_.TakeIn();
    out_reader_ = std::thread([this, fd = process_.TakeOut()] { ReadLines(fd, true); });
    err_reader_ = std::thread([this, fd = process_.TakeErr()] { ReadLines(fd, false); });
  }

  ~ScriptedAdapter() {
    process_.Kill();
    CloseInput();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  ScriptedAdapter(const ScriptedAdapter&) = delete;
  ScriptedAdapter& operator=(const ScriptedAdapter&) = delete;

  bool Started() const { return process_.Started(); }

  void SignalAgent(int sig) { process_.Signal(sig); }

  // Closes the agent's standard input, as an adapter that goes away does.
  void CloseInput() {
    std::lock_guard lock(in_mu_);
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // The first log record (or IPC request) that satisfies pred, waiting for
  // it; nullopt when none came within kWaitTimeout or the agent ended first.
  std::optional<Json> WaitLog(const std::function<bool(const Json&)>& pred) {
    return WaitIn(logs_, err_eof_, pred);
  }
  std::optional<Json> WaitRequest(const std::function<bool(const Json&)>& pred) {
    return WaitIn(requests_, out_eof_, pred);
  }

  // Waits for the agent to end: its exit code, or -signal. Kills it and
  // returns nullopt when it is still running after `timeout`.
  std::optional<int> WaitExit(std::chrono::seconds timeout = kWaitTimeout) {
    if (!process_.Started()) return std::nullopt;
    std::unique_lock lock(mu_);
    bool ended = cv_.wait_for(lock, timeout, [&] { return out_eof_ && err_eof_; });
    lock.unlock();
    if (!ended) {
      process_.Kill();
      return std::nullopt;
    }
    return process_.Wait();
  }

  std::vector<Json> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // The last log record, or an empty object when there is none.
  Json LastLog() {
    std::lock_guard lock(mu_);
    return logs_.empty() ? Json::object() : logs_.back();
  }
  std::vector<Json> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The whole standard error, for failure messages.
  std::string StderrText() {
    std::lock_guard lock(mu_);
    return stderr_;
  }

 private:
  std::optional<Json> WaitIn(const std::vector<Json>& items, const bool& eof,
                             const std::function<bool(const Json&)>& pred) {
    std::unique_lock lock(mu_);
    size_t seen = 0;
    std::optional<Json> found;
    cv_.wait_for(lock, kWaitTimeout, [&] {
      for (; seen < items.size() && !found; seen++) {
        if (pred(items[seen])) found = items[seen];
      }
      return found.has_value() || eof;
    });
    return found;
  }

  void ReadLines(int fd, bool ipc) {
    std::string pending;
    char buf[65536];
    while (fd >= 0) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        ipc ? OnRequest(line, fd) : OnLog(line);
      }
    }
    if (fd >= 0) close(fd);
    std::lock_guard lock(mu_);
    (ipc ? out_eof_ : err_eof_) = true;
    cv_.notify_all();
  }

  // fd: the agent's output, closed here (and set to -1) when the adapter
  // goes half away after the hello.
  void OnRequest(const std::string& line, int& fd) {
    Json request = Json::parse(line, nullptr, false);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      cv_.notify_all();
    }
    std::optional<std::string> reply = script_(request);
    if (close_output_after_hello_ && fd >= 0 && request.is_object() &&
        request.value("type", "") == "hello") {
      close(fd);
      fd = -1;
    }
    if (!reply) return;
    *reply += '\n';
    std::lock_guard lock(in_mu_);
    if (in_ >= 0) (void)!write(in_, reply->data(), reply->size());
  }

  void OnLog(const std::string& line) {
    Json record = Json::parse(line, nullptr, false);
    if (!record.is_object()) record = Json{{"raw", line}};
    std::lock_guard lock(mu_);
    stderr_ += line + "\n";
    logs_.push_back(std::move(record));
    cv_.notify_all();
  }

  Script script_;
  const bool close_output_after_hello_;
  Process process_;
  std::thread out_reader_, err_reader_;
  std::mutex in_mu_;  // guards in_; never held with mu_
  int in_ = -1;
  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  bool out_eof_ = false, err_eof_ = false;
  std::vector<Json> requests_, logs_;
  std::string stderr_;
};

// A predicate on log records: the message.
inline std::function<bool(const Json&)> MsgIs(const std::string& msg) {
  return [msg](const Json& r) { return r.value("msg", "") == msg; };
}

}  // namespace zelto::e2e
