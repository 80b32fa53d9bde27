/*
 * Implements the control plane's runner routes: creating a runner, reading one and attaching a
 * service to it. Route wraps each handler with AsUser, which hands it a user name. Every lookup
 * checks created_by against that user and answers 404 otherwise, so other users' runners look
 * absent. Changes happen under the state mutex and are persisted with Save before the runner is
 * sent back as RunnerText.
 */
#include "control_plane.h"

#include <nlohmann/json.hpp>

#include "http_answers.h"
#include "platform_api.h"
#include "wire.h"

namespace zelto::devplatform {

namespace {

// The path's segments after the control plane's three; nullopt for others.
std::optional<std::vector<std::string>> RunnerSegments(const httplib::Request& q) {
  // With the control plane's three base segments dropped,
  // "/service/zelto/service-manager/runners/abc" gives {"runners","abc"}.
  auto seg = PathSegments(q);
  if (!seg || seg->size() < 4) return std::nullopt;
  return std::vector<std::string>(seg->begin() + 3, seg->end());
}

// A string member, "" when absent; false when present but not a string.
bool StringMember(const nlohmann::json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  // A null member counts as absent, and out keeps whatever value it had.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

}  // namespace

void ControlPlane::Route(httplib::Server& s) {
  std::string base = kControlPlanePath;
  s.Post(base + "/runners", AsUser(st_, idp_, [this](const auto& q, auto& r, const auto& u) {
           CreateRunner(q, r, u);
         }));
  // The pattern also lets deeper paths reach GetRunner, where the two-segment check answers 404.
  s.Get(base + "/runners/.*",
        AsUser(st_, idp_, [this](const auto& q, auto& r, const auto& u) { GetRunner(q, r, u); }));
  s.Post(base + "/runners/.+/services",
         AsUser(st_, idp_, [this](const auto& q, auto& r, const auto& u) { AddService(q, r, u); }));
}

void ControlPlane::CreateRunner(const httplib::Request& q, httplib::Response& r,
                                const std::string& user) {
  auto body = nlohmann::json::parse(q.body, nullptr, false);
  if (!body.is_object()) return SendMessage(r, 400, "the body must be a JSON object");
  models::Runner runner;
  if (!StringMember(body, "name", &runner.name) ||
      !StringMember(body, "description", &runner.description)) {
    return SendMessage(r, 400, "name and description must be strings");
  }
  // Only the name is required; the description may stay empty.
  if (runner.name.empty()) return SendMessage(r, 400, "name required");
  // When enabled is absent or null, the runner's default is kept.
  if (auto e = body.find("enabled"); e != body.end() && !e->is_null()) {
    if (!e->is_boolean()) return SendMessage(r, 400, "enabled must be a boolean");
    runner.enabled = e->get<bool>();
  }
  runner.id = NewId();
  runner.type = models::kRunnerTypeAgent;
  // Set to an empty list rather than left unset, because Gateway::Serves treats an unset list as
  // serving nothing.
  runner.services = std::vector<models::Service>{};
  runner.created_by = user;
  runner.created_at = runner.updated_at = models::Time::FromTimePoint(Clock::now());
  std::lock_guard lock(st_.mu);
  st_.runners.push_back({runner});
  if (Error e = st_.Save()) return SendMessage(r, 500, e.Message());
  SendJson(r, 201, RunnerText(runner));
}

void ControlPlane::GetRunner(const httplib::Request& q, httplib::Response& r,
                             const std::string& user) {
  auto seg = RunnerSegments(q);
  if (!seg || seg->size() != 2) return SendMessage(r, 404, "not found");
  std::lock_guard lock(st_.mu);
  const RunnerRec* rec = st_.FindRunner((*seg)[1]);
  // An unknown runner and another user's runner get the same 404.
  if (!rec || rec->runner.created_by != user) return SendMessage(r, 404, "runner not found");
  SendJson(r, 200, RunnerText(rec->runner));
}

void ControlPlane::AddService(const httplib::Request& q, httplib::Response& r,
                              const std::string& user) {
  auto seg = RunnerSegments(q);
  if (!seg || seg->size() != 3 || (*seg)[2] != "services") {
    return SendMessage(r, 404, "not found");
  }
  auto body = nlohmann::json::parse(q.body, nullptr, false);
  if (!body.is_object()) return SendMessage(r, 400, "the body must be a JSON object");
  std::string service_id, ns, name;
  if (!StringMember(body, "service_id", &service_id) || !StringMember(body, "namespace", &ns) ||
      !StringMember(body, "service_name", &name)) {
    return SendMessage(r, 400, "service_id, namespace and service_name must be strings");
  }
  // Namespace and service name may be omitted, but they must then equal the service's own values,
  // checked below.
  if (service_id.empty()) return SendMessage(r, 400, "service_id required");
  std::lock_guard lock(st_.mu);
  RunnerRec* rec = st_.FindRunner((*seg)[1]);
  if (!rec || rec->runner.created_by != user) return SendMessage(r, 404, "runner not found");
  const ServiceRec* s = st_.FindService(service_id);
  // A service the user does not own is reported as not found, like a missing one.
  if (!s || !st_.Owns(user, *s)) return SendMessage(r, 404, "service not found");
  if (s->ns != ns || s->name != name) {
    return SendMessage(r, 400, "namespace and service_name do not match the service");
  }
  auto& list = rec->runner.services;
  // A runner without a service list gets one before the append.
  if (!list) list.emplace();
  bool attached = false;
  // Attaching the same service twice changes nothing: no append, no updated_at and no Save, yet
  // the answer is still 200 with the runner.
  for (const auto& e : *list) attached = attached || e.id == s->id;
  if (!attached) {
    list->push_back({s->id, s->FullName()});
    rec->runner.updated_at = models::Time::FromTimePoint(Clock::now());
    if (Error e = st_.Save()) return SendMessage(r, 500, e.Message());
  }
  SendJson(r, 200, RunnerText(rec->runner));
}

}  // namespace zelto::devplatform
