// What a running agent knows about itself, for its status: the loop's state,
// its counts and timings, the recent executions, and what the gateway's
// answers say about the token. The loop writes it (as the loop's observer,
// and through the gateway transport below); the status servers read copies
// of it.
//
// Thread-safety: every method may be called from any thread; each holds the
// recorder's lock only to copy or add a few values, so a reader never keeps
// the loop waiting for more than that.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/agent/observer.h"
#include "base/context.h"
#include "sdk/httputils/http.h"

namespace zelto::status {

using SysTime = std::chrono::system_clock::time_point;

// The loop's state, as status shows it.
enum class State { kStarting, kWaiting, kClaiming, kHandling, kBackingOff, kStopping };

// "starting", "waiting", "claiming", "handling", "backing_off", "stopping".
const char* StateName(State s);

// How many recent executions are kept, and the most of a payload or a
// response kept with --status-bodies.
inline constexpr size_t kRecentExecutions = 200;
inline constexpr size_t kMaxKeptBodyBytes = 4096;

// Upper bounds of the latency histograms' buckets, in seconds.
inline constexpr std::array<double, 12> kLatencyBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                           0.1,   0.25,   0.5,   1,    2.5,   10};

struct Histogram {
  std::array<uint64_t, kLatencyBuckets.size()> buckets{};  // not cumulative
  uint64_t count = 0;
  double sum = 0;  // seconds
  void Observe(std::chrono::nanoseconds d);
};

// One handled execution.
struct ExecutionRecord {
  uint64_t seq = 0;  // 1 for the run's first
  std::string id;
  std::string route;
  std::string outcome;  // "handling", "succeeded", "failed", "unreported"
  SysTime claimed_at{};
  std::chrono::nanoseconds claim{}, adapter{}, mark{};
  size_t payload_bytes = 0;
  size_t response_bytes = 0;
  std::string error;  // credentials redacted
  // Only when bodies are kept: redacted and cut to kMaxKeptBodyBytes.
  std::optional<std::string> payload, response;
};

struct Counters {
  uint64_t succeeded = 0, failed = 0, unreported = 0;
  uint64_t waits_work = 0, waits_no_work = 0, waits_error = 0;
  uint64_t claims_execution = 0, claims_empty = 0, claims_error = 0;
  uint64_t errors_wait = 0, errors_claim = 0, errors_invoke = 0, errors_mark = 0;
  uint64_t token_exchanges_ok = 0, token_exchanges_failed = 0;
  uint64_t gateway_requests_ok = 0, gateway_requests_failed = 0;
  Histogram claim_to_mark, adapter_round_trip;
};

struct Snapshot {
  int pid = 0;
  std::string service;  // "namespace-name"
  std::string version;
  SysTime started{};
  SysTime now{};
  State state = State::kStarting;
  SysTime state_since{};
  int64_t failures = 0;  // consecutive failed cycles
  std::chrono::nanoseconds backoff{};
  SysTime next_try{};   // while backing off
  uint64_t served = 0;  // executions handled, whatever their outcome
  uint64_t failed = 0;
  std::optional<SysTime> last_failure;
  std::string last_error;  // redacted
  std::optional<SysTime> last_error_at;
  // What the gateway's answers say about the token: refused (401) or an
  // exchange failed; expired once past the last exchange's expiry.
  bool token_refused = false;
  std::string token_problem;
  std::optional<SysTime> token_expires;
  // The last request to the gateway failed, and no later one succeeded.
  bool gateway_failing = false;
  bool adapter_up = true;
  bool bodies = false;
  Counters counters;
  // The oldest first; the last one may be in progress ("handling"). Shared
  // so that a copy for a reader costs a pointer each.
  std::vector<std::shared_ptr<const ExecutionRecord>> recent;

  // Ready: the loop runs, the token is valid, the gateway's last answer was
  // good and the adapter is there. Empty when ready, else why not.
  std::string NotReadyReason() const;
  bool Connected() const { return NotReadyReason().empty(); }
};

class Recorder : public agent::Observer {
 public:
  // adapter: the run's context, which the adapter link cancels when the
  // adapter goes away; signals: the context a shutdown signal cancels (the
  // run's parent), after which the state is stopping.
  Recorder(std::string service, std::string version, bool keep_bodies, Context adapter,
           Context signals = Context::Background());

  // The loop's steps.
  void CycleStarted() override;
  void Waiting() override;
  void WaitEnded(const Error& err, bool work) override;
  void Claiming() override;
  void ClaimEnded(const models::Execution* exec, const Error& err) override;
  void Invoked(const models::Execution& exec, const std::string& route,
               const Result<RawJson>& response) override;
  void Marked(const models::Execution& exec, bool succeeded, const Error& mark_error) override;
  void BackingOff(const Error& err, int64_t failures, std::chrono::nanoseconds backoff) override;
  void Stopped() override;

  // What one request to the gateway came back with (see GatewayWatch).
  void GatewayAnswered(bool token_exchange, const Result<httputils::Response>& answer);

  // Keeping bodies can be turned off after start (the address turned out to
  // be reachable from the network).
  void KeepBodies(bool keep);

  Snapshot Take() const;
  // The same without the recent executions.
  Snapshot TakeSummary() const;

 private:
  void SetState(State s);
  void NoteError(const Error& e);
  void Finish();

  const std::string service_;
  const std::string version_;
  const SysTime started_;
  Context adapter_;
  Context signals_;
  mutable std::mutex mu_;
  bool keep_bodies_;
  State state_ = State::kStarting;
  SysTime state_since_;
  int64_t failures_ = 0;
  std::chrono::nanoseconds backoff_{};
  SysTime next_try_{};
  uint64_t served_ = 0, failed_ = 0, seq_ = 0;
  std::optional<SysTime> last_failure_, last_error_at_;
  std::string last_error_;
  bool token_refused_ = false;
  std::string token_problem_;
  std::optional<SysTime> token_expires_;
  bool gateway_failing_ = false;
  Counters counters_;
  std::deque<std::shared_ptr<const ExecutionRecord>> recent_;  // finished
  std::optional<ExecutionRecord> current_;
  // The steps' start times on the loop's clock.
  std::chrono::steady_clock::time_point claim_started_, claimed_, invoked_;
};

// A transport that tells the recorder what each gateway request came back
// with and otherwise passes everything to base unchanged. It sees the
// requests' credentials and keeps none of them.
class GatewayWatch : public httputils::Transport {
 public:
  GatewayWatch(std::shared_ptr<httputils::Transport> base, std::shared_ptr<Recorder> recorder)
      : base_(std::move(base)), recorder_(std::move(recorder)) {}
  [[nodiscard]] Result<httputils::Response> RoundTrip(const Context& ctx,
                                                      const httputils::Request& req) override;
  Error Prepare(const Context& ctx, const httputils::Request& req,
                httputils::Header* add) override {
    return base_->Prepare(ctx, req, add);
  }
  [[nodiscard]] Result<std::optional<httputils::Header>> Reconsider(
      const Context& ctx, const httputils::Request& sent,
      const httputils::Response& resp) override {
    return base_->Reconsider(ctx, sent, resp);
  }

 private:
  std::shared_ptr<httputils::Transport> base_;
  std::shared_ptr<Recorder> recorder_;
};

}  // namespace zelto::status
