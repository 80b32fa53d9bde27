/*
 * Serves the endpoints that scripts and tests use to drive and inspect the development platform.
 * Route wraps every handler in a peer-address check before it runs. The handlers then either call
 * into the identity provider (sessions, revocation, token errors) or read and change the shared
 * State under its mutex (queues, executions, marks, request logs, counters and faults). Enqueue
 * notifies the state's condition variable so that waiting gateway requests see new work. Faults
 * replaces the whole fault table and reseeds the generator that the gateway draws faults from.
 */
#include "control.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "http_answers.h"

namespace zelto::devplatform {

void Control::Route(httplib::Server& s) {
  // Everything here is for this machine's scripts and tests only.
  auto local = [](auto h) {
    // The wrapper copies the handler into each route's lambda, so every route owns its own copy
    // and the check runs before the handler on every request.
    return [h](const httplib::Request& q, httplib::Response& r) {
      // A peer on this machine: loopback, or the address the platform was
      // told to listen on when that is not loopback.
      if (q.remote_addr != "127.0.0.1" && q.remote_addr != q.local_addr) {
        return SendError(r, 403, "loopback peers only");
      }
      h(q, r);
    };
  };
  s.Post("/_dev/session", local([this](const auto& q, auto& r) { Session(q, r); }));
  s.Post("/_control/revoke-session",
         local([this](const auto& q, auto& r) { RevokeSession(q, r); }));
  s.Post("/_control/token-error", local([this](const auto& q, auto& r) { TokenError(q, r); }));
  s.Post("/_control/executions", local([this](const auto& q, auto& r) { Enqueue(q, r); }));
  s.Get("/_control/marks", local([this](const auto&, auto& r) { Marks(r); }));
  s.Get("/_control/requests",
        local([this](const auto&, auto& r) { Requests(r, st_.gateway_requests); }));
  s.Get("/_control/platform-requests",
        local([this](const auto&, auto& r) { Requests(r, st_.platform_requests); }));
  s.Get("/_control/stats", local([this](const auto&, auto& r) { Stats(r); }));
  s.Post("/_control/faults", local([this](const auto& q, auto& r) { Faults(q, r); }));
}

void Control::Session(const httplib::Request& q, httplib::Response& r) {
  // With no callback and exceptions off, malformed text parses to a discarded value, which is not
  // an object, so bad JSON and non-object bodies both get the same 400.
  auto body = nlohmann::json::parse(q.body, nullptr, false);
  if (!body.is_object()) return SendError(r, 400, "the body must be a JSON object");
  auto user = body.find("user");
  if (user == body.end() || !user->is_string() || !ValidUserName(user->get<std::string>())) {
    return SendError(r, 400, "user must be 1 to 64 letters, digits, dots, hyphens or underscores");
  }
  // There is no range check: 0 or a negative ttl_seconds goes to IssueSession as it is.
  int64_t ttl = st_.opt.session_ttl_seconds;
  if (auto t = body.find("ttl_seconds"); t != body.end()) {
    if (!t->is_number_integer()) return SendError(r, 400, "ttl_seconds must be an integer");
    ttl = t->get<int64_t>();
  }
  auto token = idp_.IssueSession(user->get<std::string>(), std::chrono::seconds(ttl));
  if (!token) return SendError(r, 500, token.error().Message());
  JsonWriter w;
  w.BeginObject().Key("token").String(*token).EndObject();
  SendJson(r, 200, w.Str());
}

void Control::RevokeSession(const httplib::Request& q, httplib::Response& r) {
  auto body = nlohmann::json::parse(q.body, nullptr, false);
  if (!body.is_object() || !body.contains("token") || !body["token"].is_string()) {
    return SendError(r, 400, "the body must be a JSON object with a string token");
  }
  // Any string is handed to Revoke, known or not, so a well-formed body always gets 204.
  idp_.Revoke(body["token"].get<std::string>());
  r.status = 204;
}

void Control::TokenError(const httplib::Request& q, httplib::Response& r) {
  auto body = nlohmann::json::parse(q.body, nullptr, false);
  if (!body.is_object()) return SendError(r, 400, "the body must be a JSON object");
  // An empty object {} clears the injected error. Any other object sets one, and missing members
  // default to 400, "invalid_request" and "". When a member is present with the wrong type,
  // value() throws, and the catch turns that into a 400.
  if (body.empty()) {
    idp_.FailTokenRequests(std::nullopt);
  } else {
    IdentityProvider::TokenError e;
    try {
      e.status = body.value("status", 400);
      e.error = body.value("error", "invalid_request");
      e.description = body.value("error_description", "");
    } catch (const std::exception&) {
      return SendError(r, 400, "status must be an integer, error and error_description strings");
    }
    idp_.FailTokenRequests(e);
  }
  r.status = 204;
}

void Control::Enqueue(const httplib::Request& q, httplib::Response& r) {
  std::string id;
  // The id is read leniently: an unparsable body or a non-string id leaves id empty, yet the body
  // is still queued below.
  if (auto members = ScanObject(q.body)) {
    for (const auto& m : *members) {
      if (m.key == "id") {
        auto v = nlohmann::json::parse(m.value);
        if (v.is_string()) id = v.get<std::string>();
      }
    }
  }
  std::lock_guard lock(st_.mu);
  // Kept verbatim, malformed or not: tests use this to feed odd executions.
  st_.queues[st_.opt.service_id].push_back(q.body);
  // Only a non-empty id gets an execution record, and MarkDone answers 404 for ids without one. An
  // existing id reuses its entry through operator[], keeping any earlier outcome, so marking it
  // again gets 409.
  if (!id.empty()) {
    auto& entry = st_.executions[id];
    entry.execution.id = id;
    entry.service_id = st_.opt.service_id;
  }
  // Wakes every Gateway::Wait blocked on the condition variable so it can see the new queue entry.
  st_.cv.notify_all();
  JsonWriter w;
  w.BeginObject().Key("id").String(id).EndObject();
  SendJson(r, 201, w.Str());
}

void Control::Marks(httplib::Response& r) {
  std::lock_guard lock(st_.mu);
  JsonWriter w;
  w.BeginArray();
  for (const auto& m : st_.marks) {
    w.BeginObject().Key("id").String(m.id).Key("outcome").String(m.outcome);
    // MarkDone stores the response as compacted JSON, so it is inserted raw rather than as a
    // string.
    if (!m.response.empty()) w.Key("execution_response").RawText(m.response);
    if (!m.message.empty()) w.Key("message").String(m.message);
    w.EndObject();
  }
  w.EndArray();
  SendJson(r, 200, w.Str());
}

// One handler serves both logs. A status of 0 marks a request that Guard logged but has not yet
// answered.
void Control::Requests(httplib::Response& r, const std::vector<LoggedRequest>& log) {
  std::lock_guard lock(st_.mu);
  JsonWriter w;
  w.BeginArray();
  for (const auto& q : log) {
    w.BeginObject()
        .Key("method")
        .String(q.method)
        .Key("path")
        .String(q.path)
        .Key("body")
        .String(q.body)
        .Key("status")
        .Integer(q.status)
        .EndObject();
  }
  w.EndArray();
  SendJson(r, 200, w.Str());
}

void Control::Stats(httplib::Response& r) {
  std::lock_guard lock(st_.mu);
  size_t queued = 0;
  // Sums the queues of every service, not only the preconfigured one.
  for (const auto& [id, q] : st_.queues) queued += q.size();
  JsonWriter w;
  w.BeginObject()
      .Key("token_exchanges")
      .Integer(static_cast<int64_t>(st_.exchanges))
      .Key("waits")
      .Integer(st_.waits)
      .Key("claims")
      .Integer(st_.claims)
      .Key("marks")
      .Integer(static_cast<int64_t>(st_.marks.size()))
      .Key("queued")
      .Integer(static_cast<int64_t>(queued))
      .Key("faults_injected")
      .Integer(st_.faults_injected)
      .EndObject();
  SendJson(r, 200, w.Str());
}

void Control::Faults(const httplib::Request& q, httplib::Response& r) {
  nlohmann::json f;
  try {
    f = nlohmann::json::parse(q.body);
  } catch (const std::exception& e) {
    return SendError(r, 400, e.what());
  }
  if (!f.is_object()) return SendError(r, 400, "expected an object");
  std::lock_guard lock(st_.mu);
  // Each POST replaces all kinds at once, so a body that names no kind turns faults off.
  st_.faults.clear();
  // The top-level status is the default for every kind's entries.
  int status = f.value("status", 503);
  for (const char* kind : {"wait", "claim", "mark"}) {
    if (!f.contains(kind)) continue;
    nlohmann::json k = f[kind];
    // A lone number or object is wrapped in a list, so all three forms are handled by one loop.
    // Elements that are neither numbers nor objects are skipped.
    if (!k.is_array()) k = nlohmann::json::array({k});
    for (const auto& e : k) {
      // Shares form consecutive intervals of one draw. For
      // {"wait":[0.2,{"share":0.1,"status":500}]}, a draw below 0.2 answers 503, one in [0.2, 0.3)
      // answers 500, and the rest pass.
      if (e.is_number()) st_.faults[kind].push_back(Fault{e.get<double>(), status});
      if (e.is_object()) {
        st_.faults[kind].push_back(Fault{e.value("share", 0.0), e.value("status", status)});
      }
    }
  }
  // Reseeded on every POST, with 1 by default, so the same body replays the same sequence of
  // draws.
  st_.rng.seed(f.value("seed", 1u));
  r.status = 204;
}

}  // namespace zelto::devplatform
