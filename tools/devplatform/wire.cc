/*
 * Writes runners and executions as compact JSON and reads a runner back from parsed JSON. Object
 * member order is the order of insertion, so the text follows the order the code writes.
 * ExecutionText builds its output by splicing text rather than through one JSON value, so the raw
 * payload and response are copied in exactly as stored. RunnerFromJson turns JSON type errors and
 * bad times into a failed Result instead of throwing.
 */
#include "wire.h"

namespace zelto::devplatform {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Indent -1 gives compact text; invalid UTF-8 is replaced rather than raising an exception.
std::string Dump(const OrderedJson& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

OrderedJson ServiceJson(const models::Service& s) {
  return {{"service_id", s.id}, {"service_name", s.name}};
}

OrderedJson HttpRequestJson(const models::ExecutionHttpRequest& h) {
  OrderedJson j = {{"path", h.path}, {"http_method", h.method}};
  if (!h.headers.empty()) j["headers"] = h.headers;
  if (!h.multi_value_headers.empty()) j["multi_value_headers"] = h.multi_value_headers;
  if (!h.query_string_parameters.empty()) j["query_string_parameters"] = h.query_string_parameters;
  if (!h.multi_value_query_string_parameters.empty()) {
    j["multi_value_query_string_parameters"] = h.multi_value_query_string_parameters;
  }
  return j;
}

// An object's text without its closing brace, ready for more members.
std::string Open(const OrderedJson& j) {
  std::string s = Dump(j);
  // Only for objects: their dump always ends in '}', e.g. {"id":"a"} becomes {"id":"a".
  s.pop_back();
  return s;
}

// An empty raw value is written as null, so the output stays valid JSON.
std::string RawText(const RawJson& v) { return v.empty() ? "null" : std::string(v.Text()); }

std::string StringOr(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // A missing or null member reads as ""; a non-string value throws, which RunnerFromJson catches.
  return it == j.end() || it->is_null() ? "" : it->get<std::string>();
}

}  // namespace

OrderedJson RunnerJson(const models::Runner& r) {
  OrderedJson j = {{"id", r.id}, {"name", r.name}};
  if (!r.description.empty()) j["description"] = r.description;
  j["runner_type"] = r.type.Str();
  // A runner with no service list writes null, which is distinct from an empty array.
  if (r.services) {
    j["services"] = OrderedJson::array();
    for (const auto& s : *r.services) j["services"].push_back(ServiceJson(s));
  } else {
    j["services"] = nullptr;
  }
  j["enabled"] = r.enabled;
  j["created_by"] = r.created_by;
  j["created_at"] = r.created_at.Format();
  j["updated_at"] = r.updated_at.Format();
  return j;
}

std::string RunnerText(const models::Runner& r) { return Dump(RunnerJson(r)); }

Result<models::Runner> RunnerFromJson(const nlohmann::json& j) {
  try {
    models::Runner r;
    r.id = StringOr(j, "id");
    r.name = StringOr(j, "name");
    r.description = StringOr(j, "description");
    r.type = models::RunnerType(StringOr(j, "runner_type"));
    if (auto s = j.find("services"); s != j.end() && !s->is_null()) {
      r.services.emplace();
      for (const auto& e : *s) {
        r.services->push_back({StringOr(e, "service_id"), StringOr(e, "service_name")});
      }
    }
    // A missing "enabled" reads as false.
    r.enabled = j.value("enabled", false);
    for (auto [key, out] :
         {std::pair{"created_at", &r.created_at}, {"updated_at", &r.updated_at}}) {
      auto t = models::Time::Parse(StringOr(j, key));
      // The key names which timestamp failed to parse.
      if (!t) return Fail(Wrap(key, t.error()));
      *out = *t;
    }
    r.created_by = StringOr(j, "created_by");
    return r;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

std::string ExecutionText(const models::Execution& e) {
  const models::ExecutionEvent& ev = e.execution_event;
  OrderedJson event = {{"execution_id", ev.execution_id}};
  event["service"] = ev.service ? ServiceJson(*ev.service) : OrderedJson(nullptr);
  event["executed_by"] = ev.executed_by;
  event["http_request"] =
      ev.http_request ? HttpRequestJson(*ev.http_request) : OrderedJson(nullptr);
  // For id "e1" this gives {"id":"e1", and the execution event follows as a further member.
  std::string out = Open(OrderedJson{{"id", e.id}});
  out += ",\"execution_event\":" + Open(event) + ",\"payload\":" + RawText(ev.payload) + "}";
  OrderedJson rest = OrderedJson::object();
  if (!e.runner_id.empty()) rest["runner_id"] = e.runner_id;
  rest["status"] = e.status.Str();
  if (!e.error.empty()) rest["error"] = e.error;
  rest["accepted_at"] = e.accepted_at.Format();
  if (e.queued_at) rest["queued_at"] = e.queued_at->Format();
  if (e.started_at) rest["started_at"] = e.started_at->Format();
  if (e.ended_at) rest["ended_at"] = e.ended_at->Format();
  std::string members = Dump(rest);
  out += ',';
  // Strips rest's outer braces: {"status":"done"} becomes "status":"done". Rest always holds
  // status and accepted_at, so it is never empty.
  out.append(members, 1, members.size() - 2);
  // The response member is left out entirely when there is no response text.
  if (!e.execution_response.empty()) {
    out += ",\"execution_response\":" + std::string(e.execution_response.Text());
  }
  out += "}";
  return out;
}

}  // namespace zelto::devplatform
