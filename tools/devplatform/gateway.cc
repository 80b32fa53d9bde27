/*
 * Serves the agent gateway: it exchanges an API token for a signed gateway token, long-polls for
 * work, claims the next queued execution and marks it succeeded or failed. Every route except the
 * exchange goes through Guard, which logs the request, resolves the bearer token to a service ID,
 * may inject a fault, then runs the endpoint and records its final status. Wait sleeps on the
 * condition variable that enqueues and marks notify. Claim pops from the service's queue, and
 * MarkDone records the outcome on the execution record that Control::Enqueue created.
 */
#include "gateway.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "http_answers.h"
#include "wire.h"

namespace zelto::devplatform {

namespace {

// The password of "Basic" credentials for the user "__token__", or "".
std::string ApiTokenOf(const httplib::Request& q) {
  std::string auth = q.get_header_value("Authorization");
  if (!auth.starts_with("Basic ")) return "";
  // Standard Base64 read through the URL-safe decoder.
  std::string b64 = auth.substr(6);
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  auto plain = DecodeBase64Url(b64);
  const std::string user = "__token__:";
  // Only the user "__token__" is accepted, and everything after its colon is the secret, so
  // "__token__:abc" gives "abc".
  if (!plain || !plain->starts_with(user)) return "";
  return plain->substr(user.size());
}

}  // namespace

void Gateway::Route(httplib::Server& s) {
  s.Post("/token", [this](const auto& q, auto& r) { Exchange(q, r); });
  s.Get(R"(/agent/connect/([^/]+))",
        [this](const auto& q, auto& r) { Guard(q, r, &Gateway::Wait, "wait"); });
  s.Post("/agent/executions/claim-next",
         [this](const auto& q, auto& r) { Guard(q, r, &Gateway::Claim, "claim"); });
  s.Post(R"(/agent/executions/([^/]+)/(succeeded|failed))",
         [this](const auto& q, auto& r) { Guard(q, r, &Gateway::MarkDone, "mark"); });
}

void Gateway::Exchange(const httplib::Request& q, httplib::Response& r) {
  std::string secret = ApiTokenOf(q);
  std::lock_guard lock(st_.mu);
  auto now = Clock::now();
  ApiTokenRec* t = st_.FindApiTokenBySecret(secret, now);
  if (!t) return SendError(r, 401, "invalid api token");
  // The gateway token lives token_ttl_seconds from now.
  auto exp = now + std::chrono::seconds(st_.opt.token_ttl_seconds);
  nlohmann::json claims = {{"sub", t->service_id},
                           {"aud", t->service_id},
                           {"iat", UnixSeconds(now)},
                           {"exp", UnixSeconds(exp)},
                           {"jti", "tok-" + std::to_string(++st_.exchanges)},
                           {"token_use", "gateway"}};
  std::string token = st_.gateway_signer.Sign(claims);
  // last_used is truncated to whole seconds and persisted by the Save below. A Save failure
  // answers 500 after the token was already signed.
  t->last_used =
      models::Time::FromTimePoint(std::chrono::time_point_cast<std::chrono::seconds>(now)).Format();
  if (Error e = st_.Save()) return SendError(r, 500, e.Message());
  JsonWriter w;
  w.BeginObject()
      .Key("token")
      .String(token)
      .Key("expires_at")
      .String(FormatRfc3339Nano(exp, true))
      .EndObject();
  SendJson(r, 200, w.Str());
}

// Called with the mutex held. A token that verifies but is not a gateway token, or has no string
// aud, is rejected without trying the API-token path. Only a token that fails verification falls
// back to matching a raw API token, and only under no_auth.
std::optional<std::string> Gateway::ServiceOf(const std::string& bearer) {
  if (bearer.empty()) return std::nullopt;
  if (auto claims = st_.gateway_signer.Verify(bearer, Clock::now())) {
    auto use = claims->find("token_use");
    auto aud = claims->find("aud");
    if (use != claims->end() && *use == "gateway" && aud != claims->end() && aud->is_string()) {
      return aud->get<std::string>();
    }
    return std::nullopt;
  }
  if (st_.opt.no_auth) {
    if (ApiTokenRec* t = st_.FindApiTokenBySecret(bearer, Clock::now())) return t->service_id;
  }
  return std::nullopt;
}

bool Gateway::Serves(const std::string& runner_id, const std::string& service_id) {
  const RunnerRec* rec = st_.FindRunner(runner_id);
  // Caller holds the mutex. A runner without a service list serves nothing.
  if (!rec || !rec->runner.services) return false;
  for (const auto& s : *rec->runner.services) {
    if (s.id == service_id) return true;
  }
  return false;
}

void Gateway::Guard(const httplib::Request& q, httplib::Response& r, Endpoint e, const char* kind) {
  size_t index = 0;
  std::string service_id;
  {
    std::lock_guard lock(st_.mu);
    index = st_.gateway_requests.size();
    // The request is logged with status 0 before authentication, so rejected requests also appear
    // in the log. The index is kept because the lock is released while the endpoint runs, and
    // entries are only ever appended.
    st_.gateway_requests.push_back({q.method, q.target, q.body, 0});
    auto service = ServiceOf(BearerToken(q));
    if (!service) {
      st_.gateway_requests[index].status = 401;
      return SendError(r, 401, "invalid or expired token");
    }
    service_id = *service;
    if (int status = DrawFault(kind)) {
      st_.faults_injected++;
      st_.gateway_requests[index].status = status;
      // An injected 204 is answered as a normal empty response, with no error body.
      if (status == 204) {
        r.status = 204;
        return;
      }
      return SendError(r, status, "injected fault");
    }
  }
  (this->*e)(q, r, service_id);
  std::lock_guard lock(st_.mu);
  st_.gateway_requests[index].status = r.status;
}

int Gateway::DrawFault(const std::string& kind) {
  auto f = st_.faults.find(kind);
  if (f == st_.faults.end()) return 0;
  // One uniform draw in [0,1) is walked through consecutive shares. With shares 0.3 and 0.5, u=0.6
  // passes the first (0.6-0.3=0.3) and falls inside the second. A sum of 1 or more faults every
  // request.
  double u = std::uniform_real_distribution<>(0, 1)(st_.rng);
  for (const Fault& fault : f->second) {
    if (u < fault.share) return fault.status;
    u -= fault.share;
  }
  return 0;
}

void Gateway::Wait(const httplib::Request& q, httplib::Response& r, const std::string& service_id) {
  std::unique_lock lock(st_.mu);
  // The runner ID comes from the route's capture and must be attached to the token's service.
  if (!Serves(q.matches[1], service_id)) return SendError(r, 404, "unknown runner");
  st_.waits++;
  auto& queue = st_.queues[service_id];
  // wait_for releases the mutex while sleeping and returns on stop, on queued work, or after
  // poll_seconds.
  bool work = st_.cv.wait_for(lock, std::chrono::seconds(st_.opt.poll_seconds),
                              [&] { return st_.stopping || !queue.empty(); });
  // 200 only tells the agent there is work to claim. A timeout, or a stop with an empty queue,
  // gives 204.
  r.status = work && !queue.empty() ? 200 : 204;
}

void Gateway::Claim(const httplib::Request& q, httplib::Response& r,
                    const std::string& service_id) {
  auto members = ScanObject(q.body);
  if (!members) return SendError(r, 400, "invalid body: " + members.error().Message());
  std::string runner;
  for (const auto& m : *members) {
    if (m.key == "runner_id") {
      auto v = nlohmann::json::parse(m.value);
      if (v.is_string()) runner = v.get<std::string>();
    }
  }
  std::lock_guard lock(st_.mu);
  // The runner comes only from a string runner_id in the body. Any other body keeps runner empty,
  // and the request is answered 404 unless that still names a runner serving this service.
  if (!Serves(runner, service_id)) return SendError(r, 404, "unknown runner");
  st_.claims++;
  auto& queue = st_.queues[service_id];
  if (queue.empty()) {
    r.status = 204;
    return;
  }
  // Bodies leave in the order Enqueue queued them and are returned verbatim as the response.
  std::string text = std::move(queue.front());
  queue.pop_front();
  SendJson(r, 200, text);
}

void Gateway::MarkDone(const httplib::Request& q, httplib::Response& r,
                       const std::string& service_id) {
  std::string id = q.matches[1];
  bool succeeded = q.matches[2] == "succeeded";
  auto members = ScanObject(q.body);
  if (!members) return SendError(r, 400, "invalid body: " + members.error().Message());
  Mark m{id, succeeded ? "succeeded" : "failed", "", ""};
  for (const auto& mem : *members) {
    // execution_response is read only on success and message only on failure; other members are
    // ignored.
    if (succeeded && mem.key == "execution_response") m.response = *CompactJson(mem.value);
    if (!succeeded && mem.key == "message") {
      auto v = nlohmann::json::parse(mem.value);
      if (!v.is_string()) return SendError(r, 400, "message must be a string");
      m.message = v.get<std::string>();
    }
  }
  std::lock_guard lock(st_.mu);
  auto it = st_.executions.find(id);
  // An execution belonging to another service is answered 404, the same as an unknown one.
  if (it == st_.executions.end() || it->second.service_id != service_id) {
    return SendError(r, 404, "unknown execution");
  }
  // Only the first mark counts; later ones get 409 and are not added to marks.
  if (it->second.outcome) {
    return SendError(r, 409,
                     std::string("execution already ") +
                         (it->second.outcome->succeeded ? "succeeded" : "failed"));
  }
  st_.marks.push_back(m);
  it->second.outcome = Outcome{succeeded, m.response, m.message};
  models::Execution& e = it->second.execution;
  e.status = succeeded ? models::kStatusSucceeded : models::kStatusFailed;
  e.error = m.message;
  e.ended_at = models::Time::FromTimePoint(Clock::now());
  if (!m.response.empty()) e.execution_response = RawJson::Trusted(m.response);
  // Wakes every thread waiting on the state's condition variable so it can see the outcome.
  st_.cv.notify_all();
  SendJson(r, 200, ExecutionText(e));
}

}  // namespace zelto::devplatform
