/*
 * Turns the recorder's snapshots into HTTP answers: SnapshotJson writes a snapshot as JSON,
 * HttpHandler routes the status address and SocketHandler routes the local socket. Each answer is
 * built by Answer or Text, which add a content type, nosniff and no-store. Handlers hold the
 * recorder by shared pointer and take a fresh snapshot for each request, so nothing is kept
 * between requests. Most routes use TakeSummary and the execution list uses Take.
 */
#include "app/status/endpoints.h"

#include <fmt/format.h>

#include "app/httpserver/host.h"
#include "app/status/metrics.h"
#include "app/status/page.h"
#include "base/json.h"
#include "base/strings.h"

namespace zelto::status {

namespace {

using httpserver::HostAllowed;

// Every timestamp in the JSON goes through here.
std::string Time(SysTime t) { return FormatRfc3339Nano(t, true); }

std::string Millis(std::chrono::nanoseconds d) {
  // Gives milliseconds with three decimals, so 1,234,567 ns becomes "1.235". Callers write it
  // unquoted with RawText, so the JSON holds a number.
  return fmt::format("{:.3f}", std::chrono::duration<double, std::milli>(d).count());
}

httpserver::Answer Answer(int status, std::string content_type, std::string body) {
  return {status,
          {{"Content-Type", std::move(content_type)},
           {"X-Content-Type-Options", "nosniff"},
           {"Cache-Control", "no-store"}},
          std::move(body),
          nullptr};
}

httpserver::Answer Text(int status, std::string body) {
  // A line feed is appended, so "ok" goes out as "ok\n".
  return Answer(status, "text/plain; charset=utf-8", std::move(body) + "\n");
}

void WriteRecord(JsonWriter& w, const ExecutionRecord& r) {
  w.BeginObject();
  w.Key("seq").Integer(static_cast<int64_t>(r.seq));
  w.Key("id").String(r.id);
  w.Key("route").String(r.route);
  w.Key("outcome").String(r.outcome);
  w.Key("claimed_at").String(Time(r.claimed_at));
  w.Key("claim_ms").RawText(Millis(r.claim));
  w.Key("adapter_ms").RawText(Millis(r.adapter));
  w.Key("mark_ms").RawText(Millis(r.mark));
  w.Key("payload_bytes").Integer(static_cast<int64_t>(r.payload_bytes));
  w.Key("response_bytes").Integer(static_cast<int64_t>(r.response_bytes));
  // error, payload and response are left out when they are empty or absent, so a record without
  // bodies carries only sizes.
  if (!r.error.empty()) w.Key("error").String(r.error);
  if (r.payload) w.Key("payload").String(*r.payload);
  if (r.response) w.Key("response").String(*r.response);
  w.EndObject();
}

// A request's path, without its query.
std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

std::string SnapshotJson(const Snapshot& s, bool with_recent) {
  JsonWriter w;
  w.BeginObject();
  w.Key("pid").Integer(s.pid);
  w.Key("service").String(s.service);
  w.Key("version").String(s.version);
  w.Key("started_at").String(Time(s.started));
  w.Key("uptime_seconds")
      .Integer(std::chrono::duration_cast<std::chrono::seconds>(s.now - s.started).count());
  w.Key("state").String(StateName(s.state));
  w.Key("state_since").String(Time(s.state_since));
  std::string reason = s.NotReadyReason();
  // connected is true exactly when there is no not-ready reason, and the reason is written only
  // when it is false.
  w.Key("connected").Boolean(reason.empty());
  if (!reason.empty()) w.Key("not_ready_reason").String(reason);
  // The backoff object appears only while the loop is backing off.
  if (s.state == State::kBackingOff) {
    w.Key("backoff").BeginObject();
    w.Key("failures").Integer(s.failures);
    w.Key("seconds").RawText(
        fmt::format("{:.3f}", std::chrono::duration<double>(s.backoff).count()));
    w.Key("next_try_at").String(Time(s.next_try));
    w.EndObject();
  }
  w.Key("executions").BeginObject();
  w.Key("served").Integer(static_cast<int64_t>(s.served));
  w.Key("failed").Integer(static_cast<int64_t>(s.failed));
  if (s.last_failure) w.Key("last_failure_at").String(Time(*s.last_failure));
  w.EndObject();
  if (!s.last_error.empty()) {
    w.Key("last_error").String(s.last_error);
    // last_error_at is written only alongside a last error.
    if (s.last_error_at) w.Key("last_error_at").String(Time(*s.last_error_at));
  }
  if (with_recent) {
    w.Key("bodies").Boolean(s.bodies);
    w.Key("recent").BeginArray();
    // Walks recent from its end, which reverses its stored order.
    for (auto it = s.recent.rbegin(); it != s.recent.rend(); ++it) WriteRecord(w, **it);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

httpserver::Server::Handler HttpHandler(std::shared_ptr<Recorder> recorder,
                                        std::shared_ptr<const std::atomic<int>> port) {
  // The port is loaded on each request, so the check follows whatever port the shared atomic holds
  // at that moment.
  return [recorder, port](const httpserver::Request& req) -> httpserver::Answer {
    // A page elsewhere that a browser was made to send here under a name that
    // resolves to this machine (DNS rebinding) names a host of its own.
    if (!HostAllowed(req.host, port->load())) return Text(403, "403 Forbidden: host not allowed");
    // Other methods get 405 with an Allow header naming the two methods that are served.
    if (req.method != "GET" && req.method != "HEAD") {
      httpserver::Answer a = Text(405, "405 Method Not Allowed");
      a.headers.emplace_back("Allow", "GET, HEAD");
      return a;
    }
    // Routing ignores the query, so "/readyz?x=1" matches /readyz.
    std::string path = PathOf(req.target);
    if (path == "/healthz") {
      Snapshot s = recorder->TakeSummary();
      // Liveness fails only while stopping. A snapshot that is not ready still gets 200.
      if (s.state == State::kStopping) return Text(503, "stopping");
      return Text(200, "ok");
    }
    if (path == "/readyz") {
      std::string reason = recorder->TakeSummary().NotReadyReason();
      if (reason.empty()) return Text(200, "ready");
      return Text(503, "not ready: " + reason);
    }
    if (path == "/metrics")
      return Answer(200, kMetricsContentType, RenderMetrics(recorder->TakeSummary()));
    if (path == "/executions.json") {
      // The only route here that uses Take and writes the recent executions.
      return Answer(200, "application/json", SnapshotJson(recorder->Take(), true));
    }
    if (path == "/") {
      httpserver::Answer a = Answer(200, "text/html; charset=utf-8", std::string(kPage));
      // Only the page gets a content security policy and headers that refuse framing and
      // referrers.
      a.headers.emplace_back("Content-Security-Policy", PageSecurityPolicy());
      a.headers.emplace_back("X-Frame-Options", "DENY");
      a.headers.emplace_back("Referrer-Policy", "no-referrer");
      return a;
    }
    return Text(404, "404 Not Found");
  };
}

httpserver::Server::Handler SocketHandler(std::shared_ptr<Recorder> recorder) {
  return [recorder](const httpserver::Request& req) -> httpserver::Answer {
    // The socket serves GET only, with no Host check. Its JSON leaves out the recent executions.
    if (req.method == "GET" && PathOf(req.target) == "/status") {
      return Answer(200, "application/json", SnapshotJson(recorder->TakeSummary(), false));
    }
    return Text(404, "404 Not Found");
  };
}

}  // namespace zelto::status
