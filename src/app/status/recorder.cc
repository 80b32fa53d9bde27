/*
 * Keeps an agent's status behind one mutex. The loop, through the observer methods, moves the
 * state and fills the counters. For each claimed execution, ClaimEnded opens a record as current_,
 * Invoked and Marked complete it, and Finish moves it into a history of at most kRecentExecutions.
 * GatewayAnswered, which GatewayWatch calls after each gateway request, tracks whether the gateway
 * answers and whether it accepts the token. Take and TakeSummary copy all of this into a Snapshot,
 * whose NotReadyReason works out readiness from that copy alone.
 */
#include "app/status/recorder.h"

#include <unistd.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "base/redact.h"
#include "base/strings.h"

namespace zelto::status {

namespace {

using Steady = std::chrono::steady_clock;

// The most of an error's text kept; the log has it whole.
constexpr size_t kMaxErrorBytes = 1024;

// Gives the execution's HTTP method upper-cased, then its path: for example, "post" and "/orders"
// give "POST /orders".
std::string Route(const models::Execution& exec) {
  const auto& req = exec.execution_event.http_request;
  if (!req) return " ";
  std::string method = req->method;
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return method + " " + req->path;
}

std::string Kept(std::string_view body) { return RedactSecrets(body, kMaxKeptBodyBytes); }

}  // namespace

const char* StateName(State s) {
  switch (s) {
    case State::kStarting:
      return "starting";
    case State::kWaiting:
      return "waiting";
    case State::kClaiming:
      return "claiming";
    case State::kHandling:
      return "handling";
    case State::kBackingOff:
      return "backing_off";
    case State::kStopping:
      return "stopping";
  }
  return "";
}

// Counts d only in the first bucket whose upper bound it does not exceed, so the buckets stay
// non-cumulative: 3 ms lands in the 0.005 bucket alone. A duration past the last bound, such as 12
// s, lands in no bucket but still adds to count and sum, so the overflow equals count minus the
// buckets' total.
void Histogram::Observe(std::chrono::nanoseconds d) {
  double s = std::chrono::duration<double>(d).count();
  for (size_t i = 0; i < kLatencyBuckets.size(); i++) {
    if (s <= kLatencyBuckets[i]) {
      buckets[i]++;
      break;
    }
  }
  count++;
  sum += s;
}

// Checks the causes in a fixed order and names only the first one found: a stopping agent hides a
// down adapter, and a refused token hides an expired one or a failing gateway. When everything
// else is fine, a run that has not yet had a 2xx from the gateway is still not ready.
std::string Snapshot::NotReadyReason() const {
  if (state == State::kStopping) return "the agent is stopping";
  if (!adapter_up) return "the adapter link is down";
  if (token_refused) return token_problem;
  if (token_expires && now >= *token_expires) return "the gateway token has expired";
  if (state == State::kBackingOff) {
    return "backing off after error " + std::to_string(failures) + ": " + last_error;
  }
  if (gateway_failing) return "the last request to the gateway failed: " + last_error;
  if (counters.gateway_requests_ok == 0) return "no answer from the gateway yet";
  return "";
}

Recorder::Recorder(std::string service, std::string version, bool keep_bodies, Context adapter,
                   Context signals)
    : service_(std::move(service)),
      version_(std::move(version)),
      started_(std::chrono::system_clock::now()),
      adapter_(std::move(adapter)),
      signals_(std::move(signals)),
      keep_bodies_(keep_bodies),
      state_since_(started_) {}

// state_since_ moves only on a real change, so repeated Waiting calls keep the time at which the
// wait began.
void Recorder::SetState(State s) {
  if (state_ == s) return;
  state_ = s;
  state_since_ = std::chrono::system_clock::now();
}

void Recorder::NoteError(const Error& e) {
  last_error_ = RedactSecrets(e.Message(), kMaxErrorBytes);
  last_error_at_ = std::chrono::system_clock::now();
}

// Moves the open record into the history and drops the oldest records beyond kRecentExecutions;
// callers already hold mu_.
void Recorder::Finish() {
  if (!current_) return;
  recent_.push_back(std::make_shared<const ExecutionRecord>(std::move(*current_)));
  current_.reset();
  while (recent_.size() > kRecentExecutions) recent_.pop_front();
}

void Recorder::CycleStarted() {
  std::lock_guard lock(mu_);
  if (state_ != State::kStopping) SetState(State::kWaiting);
}

void Recorder::Waiting() {
  std::lock_guard lock(mu_);
  SetState(State::kWaiting);
}

void Recorder::WaitEnded(const Error& err, bool work) {
  std::lock_guard lock(mu_);
  if (err) {
    counters_.waits_error++;
    counters_.errors_wait++;
  } else if (work) {
    counters_.waits_work++;
  } else {
    counters_.waits_no_work++;
  }
}

void Recorder::Claiming() {
  auto now = Steady::now();
  std::lock_guard lock(mu_);
  claim_started_ = now;
  SetState(State::kClaiming);
}

// Steady time is read before taking the lock, so time spent waiting on a reader does not count
// toward the claim's duration. An execution with an empty id is counted as an empty claim and
// opens no record.
void Recorder::ClaimEnded(const models::Execution* exec, const Error& err) {
  auto now = Steady::now();
  std::lock_guard lock(mu_);
  if (exec == nullptr || err) {
    counters_.claims_error++;
    counters_.errors_claim++;
    return;
  }
  if (exec->id.empty()) {
    counters_.claims_empty++;
    SetState(State::kWaiting);
    return;
  }
  counters_.claims_execution++;
  claimed_ = now;
  ExecutionRecord r;
  r.seq = ++seq_;
  r.id = exec->id;
  r.route = Route(*exec);
  r.outcome = "handling";
  r.claimed_at = std::chrono::system_clock::now();
  r.claim = now - claim_started_;
  const std::string& payload = exec->execution_event.payload.Text();
  r.payload_bytes = payload.size();
  if (keep_bodies_) r.payload = Kept(payload);
  // A record still open from an earlier claim, such as one whose mark never came, is archived as
  // it stands before the new record takes its place.
  Finish();
  current_ = std::move(r);
  SetState(State::kHandling);
}

// The adapter's time is measured from the end of the claim, and the round trip is observed even
// when no record is open.
void Recorder::Invoked(const models::Execution&, const std::string&,
                       const Result<RawJson>& response) {
  auto now = Steady::now();
  std::lock_guard lock(mu_);
  invoked_ = now;
  counters_.adapter_round_trip.Observe(now - claimed_);
  if (!response) counters_.errors_invoke++;
  ExecutionRecord* r = current_ ? &*current_ : nullptr;
  if (r == nullptr) return;
  r->adapter = now - claimed_;
  if (response) {
    r->response_bytes = response->Text().size();
    if (keep_bodies_) r->response = Kept(response->Text());
  } else {
    r->error = RedactSecrets(response.error().Message(), kMaxErrorBytes);
  }
}

void Recorder::Marked(const models::Execution&, bool succeeded, const Error& mark_error) {
  auto now = Steady::now();
  auto wall = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  counters_.claim_to_mark.Observe(now - claimed_);
  served_++;
  ExecutionRecord* r = current_ ? &*current_ : nullptr;
  // The invoke error is copied first because a mark error is appended to it below: an invoke error
  // A and a mark error B give "A; B".
  std::string invoke_error = r ? r->error : "";
  if (r) r->mark = now - invoked_;
  // A failed mark means the gateway was never told the outcome, so the execution counts as failed
  // whatever the adapter returned, and its record reads "unreported".
  if (mark_error) {
    counters_.unreported++;
    counters_.errors_mark++;
    failed_++;
    last_failure_ = wall;
    NoteError(Wrap(succeeded ? "mark succeeded" : "mark failed", mark_error));
    if (r) {
      r->outcome = "unreported";
      std::string text = RedactSecrets(mark_error.Message(), kMaxErrorBytes);
      r->error = invoke_error.empty() ? text : invoke_error + "; " + text;
    }
  } else if (succeeded) {
    counters_.succeeded++;
    if (r) r->outcome = "succeeded";
  } else {
    counters_.failed++;
    failed_++;
    last_failure_ = wall;
    last_error_ = "invoke: " + invoke_error;
    last_error_at_ = wall;
    if (r) r->outcome = "failed";
  }
  Finish();
  SetState(State::kWaiting);
}

void Recorder::BackingOff(const Error& err, int64_t failures, std::chrono::nanoseconds backoff) {
  std::lock_guard lock(mu_);
  NoteError(err);
  failures_ = failures;
  backoff_ = backoff;
  next_try_ = std::chrono::system_clock::now() +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(backoff);
  SetState(State::kBackingOff);
}

void Recorder::Stopped() {
  std::lock_guard lock(mu_);
  SetState(State::kStopping);
}

void Recorder::GatewayAnswered(bool token_exchange, const Result<httputils::Response>& answer) {
  // A request the run's end cut short says nothing about the gateway.
  if (!answer && (Is(answer.error(), kErrCanceled) || adapter_.Done())) return;
  std::optional<SysTime> expires;
  // The body is parsed before taking the lock, so the lock is held only while values are copied; a
  // missing or malformed expires_at leaves expires empty, which clears token_expires_ on a
  // successful exchange.
  if (token_exchange && answer && answer->status_code / 100 == 2) {
    // Only the expiry is read; the token itself is not kept.
    auto doc = nlohmann::json::parse(answer->body, nullptr, false);
    if (doc.is_object() && doc.contains("expires_at") && doc["expires_at"].is_string()) {
      if (auto t = models::Time::Parse(doc["expires_at"].get<std::string>())) {
        expires = t->TimePoint();
      }
    }
  }
  std::lock_guard lock(mu_);
  if (!answer) {
    counters_.gateway_requests_failed++;
    gateway_failing_ = true;
    // No answer says nothing of the token: the loop's back-off names the cause.
    if (token_exchange) counters_.token_exchanges_failed++;
    return;
  }
  int code = answer->status_code;
  // Any 2xx clears both failure flags, so one good answer after a refusal makes the token look
  // valid again.
  if (code / 100 == 2) {
    counters_.gateway_requests_ok++;
    gateway_failing_ = false;
    token_refused_ = false;
    token_problem_.clear();
    if (token_exchange) {
      counters_.token_exchanges_ok++;
      token_expires_ = expires;
    }
    return;
  }
  counters_.gateway_requests_failed++;
  gateway_failing_ = true;
  if (token_exchange) {
    counters_.token_exchanges_failed++;
    token_refused_ = true;
    token_problem_ = "the token exchange was refused: " + answer->status;
  } else if (code == 401) {
    token_refused_ = true;
    token_problem_ = "the gateway refused the token: " + answer->status;
  }
}

void Recorder::KeepBodies(bool keep) {
  std::lock_guard lock(mu_);
  keep_bodies_ = keep;
}

// The contexts are read before the lock is taken, and a cancelled signals context shows as
// stopping even before the loop calls Stopped. failures and backoff are zero unless the loop is
// backing off.
Snapshot Recorder::TakeSummary() const {
  Snapshot s;
  s.pid = static_cast<int>(getpid());
  s.service = service_;
  s.version = version_;
  s.started = started_;
  s.now = std::chrono::system_clock::now();
  s.adapter_up = !adapter_.Done();
  const bool signalled = signals_.Done();
  std::lock_guard lock(mu_);
  s.state = signalled ? State::kStopping : state_;
  s.state_since = state_since_;
  s.failures = state_ == State::kBackingOff ? failures_ : 0;
  s.backoff = state_ == State::kBackingOff ? backoff_ : std::chrono::nanoseconds{};
  s.next_try = next_try_;
  s.served = served_;
  s.failed = failed_;
  s.last_failure = last_failure_;
  s.last_error = last_error_;
  s.last_error_at = last_error_at_;
  s.token_refused = token_refused_;
  s.token_problem = token_problem_;
  s.token_expires = token_expires_;
  s.gateway_failing = gateway_failing_;
  s.bodies = keep_bodies_;
  s.counters = counters_;
  return s;
}

// The recent list is copied under a second hold of the lock, so it may include an execution that
// finished after the summary's counters were taken. Finished records are shared by pointer, while
// the open record is copied because the loop still writes to it.
Snapshot Recorder::Take() const {
  Snapshot s = TakeSummary();
  std::lock_guard lock(mu_);
  s.recent.reserve(recent_.size() + 1);
  s.recent.assign(recent_.begin(), recent_.end());
  if (current_) s.recent.push_back(std::make_shared<const ExecutionRecord>(*current_));
  return s;
}

Result<httputils::Response> GatewayWatch::RoundTrip(const Context& ctx,
                                                    const httputils::Request& req) {
  auto answer = base_->RoundTrip(ctx, req);
  // The exchange is the one POST to the gateway's /token.
  std::string_view url = req.url;
  if (size_t q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  // The query string is dropped before matching, so "/token?x=1" still counts as the exchange;
  // every answer, failed or not, reaches the recorder before the caller sees it.
  bool exchange = req.method == "POST" && url.ends_with("/token");
  recorder_->GatewayAnswered(exchange, answer);
  return answer;
}

}  // namespace zelto::status
