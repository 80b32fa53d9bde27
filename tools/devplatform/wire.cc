#include "wire.h"

namespace zelto::devplatform {

namespace {

using ordered_json = nlohmann::ordered_json;

std::string Dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ordered_json ServiceJson(const models::Service& s) {
  return {{"service_id", s.ID}, {"service_name", s.Name}};
}

ordered_json HTTPRequestJson(const models::ExecutionHTTPRequest& h) {
  ordered_json j = {{"path", h.Path}, {"http_method", h.Method}};
  if (!h.Headers.empty()) j["headers"] = h.Headers;
  if (!h.MultiValueHeaders.empty()) j["multi_value_headers"] = h.MultiValueHeaders;
  if (!h.QueryStringParameters.empty()) j["query_string_parameters"] = h.QueryStringParameters;
  if (!h.MultiValueQueryStringParameters.empty()) {
    j["multi_value_query_string_parameters"] = h.MultiValueQueryStringParameters;
  }
  return j;
}

// An object's text without its closing brace, ready for more members.
std::string Open(const ordered_json& j) {
  std::string s = Dump(j);
  s.pop_back();
  return s;
}

std::string RawText(const RawJson& v) { return v.empty() ? "null" : std::string(v.Text()); }

std::string StringOr(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? "" : it->get<std::string>();
}

}  // namespace

ordered_json RunnerJson(const models::Runner& r) {
  ordered_json j = {{"id", r.ID}, {"name", r.Name}};
  if (!r.Description.empty()) j["description"] = r.Description;
  j["runner_type"] = r.Type.Str();
  if (r.Services) {
    j["services"] = ordered_json::array();
    for (const auto& s : *r.Services) j["services"].push_back(ServiceJson(s));
  } else {
    j["services"] = nullptr;
  }
  j["enabled"] = r.Enabled;
  j["created_by"] = r.CreatedBy;
  j["created_at"] = r.CreatedAt.Format();
  j["updated_at"] = r.UpdatedAt.Format();
  return j;
}

std::string RunnerText(const models::Runner& r) { return Dump(RunnerJson(r)); }

Result<models::Runner> RunnerFromJson(const nlohmann::json& j) {
  try {
    models::Runner r;
    r.ID = StringOr(j, "id");
    r.Name = StringOr(j, "name");
    r.Description = StringOr(j, "description");
    r.Type = models::RunnerType(StringOr(j, "runner_type"));
    if (auto s = j.find("services"); s != j.end() && !s->is_null()) {
      r.Services.emplace();
      for (const auto& e : *s) {
        r.Services->push_back({StringOr(e, "service_id"), StringOr(e, "service_name")});
      }
    }
    r.Enabled = j.value("enabled", false);
    for (auto [key, out] : {std::pair{"created_at", &r.CreatedAt}, {"updated_at", &r.UpdatedAt}}) {
      auto t = models::Time::Parse(StringOr(j, key));
      if (!t) return Fail(Wrap(key, t.error()));
      *out = *t;
    }
    r.CreatedBy = StringOr(j, "created_by");
    return r;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

std::string ExecutionText(const models::Execution& e) {
  const models::ExecutionEvent& ev = e.ExecutionEvent;
  ordered_json event = {{"execution_id", ev.ExecutionID}};
  event["service"] = ev.Service ? ServiceJson(*ev.Service) : ordered_json(nullptr);
  event["executed_by"] = ev.ExecutedBy;
  event["http_request"] = ev.HTTPRequest ? HTTPRequestJson(*ev.HTTPRequest) : ordered_json(nullptr);
  std::string out = Open(ordered_json{{"id", e.ID}});
  out += ",\"execution_event\":" + Open(event) + ",\"payload\":" + RawText(ev.Payload) + "}";
  ordered_json rest = ordered_json::object();
  if (!e.RunnerID.empty()) rest["runner_id"] = e.RunnerID;
  rest["status"] = e.Status.Str();
  if (!e.Error.empty()) rest["error"] = e.Error;
  rest["accepted_at"] = e.AcceptedAt.Format();
  if (e.QueuedAt) rest["queued_at"] = e.QueuedAt->Format();
  if (e.StartedAt) rest["started_at"] = e.StartedAt->Format();
  if (e.EndedAt) rest["ended_at"] = e.EndedAt->Format();
  std::string members = Dump(rest);
  out += "," + members.substr(1, members.size() - 2);
  if (!e.ExecutionResponse.empty()) {
    out += ",\"execution_response\":" + std::string(e.ExecutionResponse.Text());
  }
  out += "}";
  return out;
}

}  // namespace zelto::devplatform
