/*
 * Turns an HTTP call on /invoke or /call/<name>/<name> into an execution, queues it for a runner
 * of the service, and blocks until an outcome is recorded or the timeout passes. The request's
 * method, path, headers and URL query become the execution's HTTP request, and a JSON body becomes
 * its payload. The entry goes into st_.executions and its text onto st_.queues; notify_all wakes
 * threads waiting on st_.cv, and this call then waits on the same variable for the outcome. A
 * documentation page returned as a JSON string is served as HTML when the Accept header ranks
 * text/html above application/json.
 */
#include "invoke.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "http_answers.h"
#include "sdk/httputils/url.h"
#include "sdk/models/execution.h"
#include "wire.h"

namespace zelto::devplatform {

namespace {

// q-values of the entries matching html and json, by the most specific
// range that names each.
struct Ranks {
  double html = 0, json = 0;
};

Ranks RankAccept(const std::string& accept) {
  // Specificity: 0 none, 1 "*/*", 2 "type/*", 3 exact.
  int html_specificity = 0, json_specificity = 0;
  Ranks out;
  std::string_view rest = accept;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::string range;
    double q = 1;
    // The i == 0 condition runs the loop once even for an empty entry, which then yields an empty
    // range.
    for (size_t i = 0; !item.empty() || i == 0; i++) {
      size_t semi = item.find(';');
      std::string part = TrimSpace(item.substr(0, semi));
      item = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
      if (i == 0) {
        range = ToLower(part);
      } else if (part.starts_with("q=") || part.starts_with("Q=")) {
        char* end = nullptr;
        q = std::strtod(part.c_str() + 2, &end);
        if (end == part.c_str() + 2) q = 0;
      }
    }
    auto apply = [&](const std::string& type, int* best, double* rank) {
      int s = range == type                                    ? 3
              : range == type.substr(0, type.find('/')) + "/*" ? 2
              : range == "*/*"                                 ? 1
                                                               : 0;
      // Only a strictly more specific range replaces the rank, so among equally specific entries
      // the first one counts.
      if (s > *best) {
        *best = s;
        *rank = q;
      }
    };
    apply("text/html", &html_specificity, &out.html);
    apply("application/json", &json_specificity, &out.json);
  }
  return out;
}

}  // namespace

bool PrefersHtml(const std::string& accept) {
  Ranks r = RankAccept(accept);
  return r.html > 0 && r.html > r.json;
}

void InvokeEndpoint::Route(httplib::Server& s) {
  AnyMethod(s, R"(/invoke(/.*)?)", [this](const httplib::Request& q, httplib::Response& r) {
    // /invoke targets the configured service, and a missing path suffix becomes "/".
    Invoke(q, r, st_.opt.service_id, q.matches[1].length() ? std::string(q.matches[1]) : "/");
  });
  AnyMethod(s, R"(/call/([^/]+)/([^/]+)(/.*)?)",
            [this](const httplib::Request& q, httplib::Response& r) {
              std::string service_id;
              {
                std::lock_guard lock(st_.mu);
                // The service id is resolved under the lock, and the lock is released before
                // Invoke takes it again.
                const ServiceRec* svc = st_.FindService(q.matches[1], q.matches[2]);
                if (!svc) return SendError(r, 404, "service not found");
                service_id = svc->id;
              }
              Invoke(q, r, service_id, q.matches[3].length() ? std::string(q.matches[3]) : "/");
            });
}

void InvokeEndpoint::Invoke(const httplib::Request& q, httplib::Response& r,
                            const std::string& service_id, const std::string& path) {
  models::ExecutionHttpRequest call;
  call.method = q.method;
  call.path = path;
  for (const auto& [k, v] : q.headers) {
    // cpp-httplib lists the connection's addresses among the headers.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    call.headers[k] = v;
    call.multi_value_headers[k].push_back(v);
  }
  // From the URL only: cpp-httplib would mix in the fields of a form body.
  size_t qmark = q.target.find('?');
  if (qmark != std::string::npos) {
    // A repeated key keeps all its values in the multi-value map and only the last one in the
    // single-value map.
    for (const auto& [k, vs] : httputils::ParseQuery(q.target.substr(qmark + 1))) {
      call.query_string_parameters[k] = vs.back();
      call.multi_value_query_string_parameters[k] = vs;
    }
  }
  RawJson payload;
  // A blank body leaves the payload empty; anything else must parse as JSON, or the call is
  // refused with 400.
  if (!TrimSpace(q.body).empty()) {
    auto p = RawJson::Parse(q.body);
    if (!p) return SendError(r, 400, "body is not JSON: " + p.error().Message());
    payload = *p;
  }
  std::unique_lock lock(st_.mu);
  // /invoke reaches here without any earlier lookup, so the id is checked here under the lock.
  const ServiceRec* svc = st_.FindService(service_id);
  if (!svc) return SendError(r, 404, "service not found");
  std::string runner_id;
  for (const auto& rec : st_.runners) {
    // The first runner whose services list contains this id is chosen; runners with no services
    // list are skipped.
    if (!runner_id.empty() || !rec.runner.services) continue;
    for (const auto& s : *rec.runner.services) {
      if (s.id == service_id) runner_id = rec.runner.id;
    }
  }
  if (runner_id.empty()) return SendError(r, 503, "no runner serves this service");
  // The id is "exe_" followed by the state's counter after it has been incremented.
  std::string id = "exe_" + std::to_string(++st_.next_execution);
  models::Execution e;
  e.id = id;
  e.execution_event.execution_id = id;
  e.execution_event.service = models::Service{svc->id, svc->FullName()};
  e.execution_event.executed_by = "devplatform";
  e.execution_event.http_request = call;
  e.execution_event.payload = payload;
  e.runner_id = runner_id;
  e.status = models::kStatusRunning;
  e.accepted_at = models::Time::FromTimePoint(Clock::now());
  st_.executions[id] = ExecutionEntry{e, service_id, std::nullopt};
  st_.queues[service_id].push_back(ExecutionText(e));
  st_.cv.notify_all();
  // wait_for releases the lock while waiting and rechecks the predicate on each wakeup; stopping
  // ends the wait early.
  bool done = st_.cv.wait_for(lock, std::chrono::seconds(st_.opt.invoke_timeout_seconds), [&] {
    return st_.stopping || st_.executions[id].outcome.has_value();
  });
  // A timeout and a shutdown with no outcome both answer 504.
  if (!done || !st_.executions[id].outcome) {
    return SendError(r, 504, "the execution was not completed in time");
  }
  const Outcome o = *st_.executions[id].outcome;
  lock.unlock();
  // A failure reported by the agent becomes a 502 carrying its message.
  if (!o.succeeded) return SendError(r, 502, o.message);
  // The agent answers documentation requests with the page as a JSON
  // string; a browser is shown the page.
  if (q.method == "GET" && (path == "/" || path == "/docs") && !o.response.empty() &&
      o.response.front() == '"' && PrefersHtml(q.get_header_value("Accept"))) {
    // Parsed without exceptions; a response that starts with a quote but is not a valid JSON
    // string falls through to the JSON answer.
    auto page = nlohmann::json::parse(o.response, nullptr, false);
    if (page.is_string()) {
      r.status = 200;
      r.set_header("X-Content-Type-Options", "nosniff");
      r.set_content(page.get<std::string>(), "text/html; charset=utf-8");
      return;
    }
  }
  // An empty response is sent as the JSON literal null.
  SendJson(r, 200, o.response.empty() ? "null" : o.response);
}

}  // namespace zelto::devplatform
