// The local development platform: the agent gateway's REST interface on a
// loopback port, backed by an in-memory queue of executions for one service
// and one runner, plus an invoke endpoint that turns an HTTP call into an
// execution and answers with its outcome, and control endpoints for tests.
//
// Gateway (what the agent speaks):
//   POST /token                               Basic "__token__":<api token> ->
//   {"token","expires_at"} GET  /agent/connect/<runner>              long poll: 200 work waiting,
//   204 none POST /agent/executions/claim-next         {"runner_id"} -> 200 execution, 204 empty
//   queue POST /agent/executions/<id>/succeeded     {"execution_response"} -> 200 execution POST
//   /agent/executions/<id>/failed        {"message"} -> 200 execution
// Gateway requests need "Authorization: Bearer <issued token>" (or the API
// token itself with --no-auth).
//
// Invoke: any method on /invoke/<path...> becomes an execution; the answer
// is 200 with the service's raw JSON response, 502 {"error": message} when it
// failed, 504 when nobody marked it in time.
//
// Control (for tests, no auth):
//   POST /_control/executions   enqueue the body verbatim as an execution; -> {"id"}
//   GET  /_control/marks        the marks received, in order
//   GET  /_control/requests     the gateway requests received (method, path, body) and
//                               the status each was answered with
//   GET  /_control/stats        counters: token exchanges, waits, claims, marks, queued
//   POST /_control/faults       {"seed","wait","claim","mark","status"}: answer that
//                               share of those requests with status (default 503); a
//                               kind may also be {"share","status"} with a status of its
//                               own, or a list of those; a 204 is answered without a body
//
// The first line on standard output is "listening on 127.0.0.1:<port>".
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/signals.h"
#include "base/strings.h"
#include "sdk/httputils/url.h"
#include "sdk/models/execution.h"

namespace zelto::devplatform {

namespace {

using Clock = std::chrono::system_clock;

struct Options {
  int port = 0;
  std::string service_id = "svc_dev";
  std::string ns = "dev";
  std::string service_name = "service";
  std::string runner_id = "runner_dev";
  std::string api_token = "dev-api-token";
  int token_ttl_seconds = 3600;
  bool no_auth = false;
  int poll_seconds = 20;
  int invoke_timeout_seconds = 60;
};

std::string base64(std::string_view in, bool url) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  if (url) {
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

struct Outcome {
  bool succeeded = false;
  std::string response;  // raw JSON, for a success
  std::string message;   // for a failure
};

struct Mark {
  std::string id, outcome, response, message;
};

class Platform {
 public:
  explicit Platform(Options o) : opt_(std::move(o)) {
    secret_.resize(32);
    RAND_bytes(reinterpret_cast<unsigned char*>(secret_.data()), 32);
  }

  void route(httplib::Server& s) {
    s.Post("/token", [this](const auto& q, auto& r) { token(q, r); });
    s.Get(R"(/agent/connect/([^/]+))",
          [this](const auto& q, auto& r) { gateway(q, r, &Platform::wait); });
    s.Post("/agent/executions/claim-next",
           [this](const auto& q, auto& r) { gateway(q, r, &Platform::claim); });
    s.Post(R"(/agent/executions/([^/]+)/(succeeded|failed))",
           [this](const auto& q, auto& r) { gateway(q, r, &Platform::mark); });
    auto inv = [this](const httplib::Request& q, httplib::Response& r) { invoke(q, r); };
    const char* invoke_path = R"(/invoke(/.*)?)";
    s.Get(invoke_path, inv).Post(invoke_path, inv).Put(invoke_path, inv);
    s.Patch(invoke_path, inv).Delete(invoke_path, inv).Options(invoke_path, inv);
    s.Post("/_control/executions", [this](const auto& q, auto& r) { enqueue_raw(q, r); });
    s.Get("/_control/marks", [this](const auto&, auto& r) { marks(r); });
    s.Get("/_control/requests", [this](const auto&, auto& r) { requests(r); });
    s.Get("/_control/stats", [this](const auto&, auto& r) { stats(r); });
    s.Post("/_control/faults", [this](const auto& q, auto& r) { faults(q, r); });
  }

  // Ends every long poll and every waiting invocation.
  void shutdown() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

 private:
  using Handler = void (Platform::*)(const httplib::Request&, httplib::Response&);

  static void json(httplib::Response& r, int status, const std::string& body) {
    r.status = status;
    r.set_content(body, "application/json");
  }
  static void error(httplib::Response& r, int status, const std::string& msg) {
    JsonWriter w;
    w.begin_object().key("error").string(msg).end_object();
    json(r, status, w.str());
  }

  std::string issue_token(Clock::time_point exp) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch());
    auto e = std::chrono::duration_cast<std::chrono::seconds>(exp.time_since_epoch());
    JsonWriter p;
    p.begin_object()
        .key("sub")
        .string(opt_.runner_id)
        .key("aud")
        .string(opt_.service_id)
        .key("iat")
        .integer(now.count())
        .key("exp")
        .integer(e.count())
        .key("jti")
        .string("tok-" + std::to_string(++exchanges_))
        .end_object();
    std::string signing =
        base64(R"({"alg":"HS256","typ":"JWT"})", true) + "." + base64(p.str(), true);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
         reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &mac_len);
    return signing + "." + base64(std::string_view(reinterpret_cast<char*>(mac), mac_len), true);
  }

  void token(const httplib::Request& q, httplib::Response& r) {
    std::string want = "Basic " + base64("__token__:" + opt_.api_token, false);
    if (q.get_header_value("Authorization") != want) return error(r, 401, "invalid api token");
    auto exp = Clock::now() + std::chrono::seconds(opt_.token_ttl_seconds);
    std::lock_guard lock(mu_);
    std::string t = issue_token(exp);
    tokens_[t] = exp;
    JsonWriter w;
    w.begin_object()
        .key("token")
        .string(t)
        .key("expires_at")
        .string(format_rfc3339_nano(exp, true))
        .end_object();
    json(r, 200, w.str());
  }

  // Checks the bearer token, records the request, injects faults, then
  // hands over to the endpoint.
  void gateway(const httplib::Request& q, httplib::Response& r, Handler h) {
    std::string auth = q.get_header_value("Authorization");
    std::string bearer = auth.starts_with("Bearer ") ? auth.substr(7) : "";
    std::string kind = h == &Platform::wait ? "wait" : h == &Platform::claim ? "claim" : "mark";
    size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = requests_.size();
      requests_.push_back({q.method, q.target, q.body, 0});
      auto it = tokens_.find(bearer);
      bool ok = (it != tokens_.end() && it->second > Clock::now()) ||
                (opt_.no_auth && bearer == opt_.api_token);
      if (!ok) {
        requests_[index].status = 401;
        return error(r, 401, "invalid or expired token");
      }
      if (int status = draw_fault(kind)) {
        faults_injected_++;
        requests_[index].status = status;
        if (status == 204) {
          r.status = 204;
          return;
        }
        return error(r, status, "injected fault");
      }
    }
    (this->*h)(q, r);
    std::lock_guard lock(mu_);
    requests_[index].status = r.status;
  }

  // The status of a fault to inject for a request of this kind, or 0.
  int draw_fault(const std::string& kind) {
    auto f = faults_.find(kind);
    if (f == faults_.end()) return 0;
    double u = std::uniform_real_distribution<>(0, 1)(rng_);
    for (const Fault& fault : f->second) {
      if (u < fault.share) return fault.status;
      u -= fault.share;
    }
    return 0;
  }

  void wait(const httplib::Request& q, httplib::Response& r) {
    if (q.matches[1] != opt_.runner_id) return error(r, 404, "unknown runner");
    std::unique_lock lock(mu_);
    waits_++;
    bool work = cv_.wait_for(lock, std::chrono::seconds(opt_.poll_seconds),
                             [&] { return stopping_ || !queue_.empty(); });
    r.status = work && !queue_.empty() ? 200 : 204;
  }

  void claim(const httplib::Request& q, httplib::Response& r) {
    auto members = scan_object(q.body);
    if (!members) return error(r, 400, "invalid body: " + members.error().message());
    std::string runner;
    for (const auto& m : *members) {
      if (m.key == "runner_id") runner = nlohmann::json::parse(m.value).get<std::string>();
    }
    if (runner != opt_.runner_id) return error(r, 404, "unknown runner");
    std::lock_guard lock(mu_);
    claims_++;
    if (queue_.empty()) {
      r.status = 204;
      return;
    }
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    json(r, 200, text);
  }

  void mark(const httplib::Request& q, httplib::Response& r) {
    std::string id = q.matches[1];
    bool succeeded = q.matches[2] == "succeeded";
    auto members = scan_object(q.body);
    if (!members) return error(r, 400, "invalid body: " + members.error().message());
    Mark m{id, succeeded ? "succeeded" : "failed", "", ""};
    for (const auto& mem : *members) {
      if (succeeded && mem.key == "execution_response") m.response = *compact_json(mem.value);
      if (!succeeded && mem.key == "message") {
        auto v = nlohmann::json::parse(mem.value);
        if (!v.is_string()) return error(r, 400, "message must be a string");
        m.message = v.get<std::string>();
      }
    }
    std::lock_guard lock(mu_);
    auto it = executions_.find(id);
    if (it == executions_.end()) return error(r, 404, "unknown execution");
    if (it->second.outcome)
      return error(r, 409, "execution already " + marks_text(*it->second.outcome));
    marks_.push_back(m);
    it->second.outcome = Outcome{succeeded, m.response, m.message};
    models::Execution& e = it->second.execution;
    e.Status = succeeded ? models::StatusSucceeded : models::StatusFailed;
    e.Error = m.message;
    e.EndedAt = models::Time::from_time_point(Clock::now());
    if (!m.response.empty()) e.ExecutionResponse = RawJson::trusted(m.response);
    cv_.notify_all();
    json(r, 200, models::EncodeExecution(e));
  }

  static std::string marks_text(const Outcome& o) { return o.succeeded ? "succeeded" : "failed"; }

  void invoke(const httplib::Request& q, httplib::Response& r) {
    models::ExecutionHTTPRequest call;
    call.Method = q.method;
    call.Path = q.matches[1].length() ? std::string(q.matches[1]) : "/";
    for (const auto& [k, v] : q.headers) {
      // cpp-httplib lists the connection's addresses among the headers.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      call.Headers[k] = v;
      call.MultiValueHeaders[k].push_back(v);
    }
    // From the URL only: cpp-httplib would mix in the fields of a form body.
    size_t qmark = q.target.find('?');
    if (qmark != std::string::npos) {
      for (const auto& [k, vs] : httputils::ParseQuery(q.target.substr(qmark + 1))) {
        call.QueryStringParameters[k] = vs.back();
        call.MultiValueQueryStringParameters[k] = vs;
      }
    }
    RawJson payload;
    if (!trim_space(q.body).empty()) {
      auto p = RawJson::parse(q.body);
      if (!p) return error(r, 400, "body is not JSON: " + p.error().message());
      payload = *p;
    }
    std::unique_lock lock(mu_);
    std::string id = "exe_" + std::to_string(++next_id_);
    models::Execution e;
    e.ID = id;
    e.ExecutionEvent.ExecutionID = id;
    e.ExecutionEvent.Service = models::Service{opt_.service_id, opt_.ns + "-" + opt_.service_name};
    e.ExecutionEvent.ExecutedBy = "devplatform";
    e.ExecutionEvent.HTTPRequest = call;
    e.ExecutionEvent.Payload = payload;
    e.RunnerID = opt_.runner_id;
    e.Status = models::StatusRunning;
    e.AcceptedAt = models::Time::from_time_point(Clock::now());
    executions_[id].execution = e;
    queue_.push_back(models::EncodeExecution(e));
    cv_.notify_all();
    bool done = cv_.wait_for(lock, std::chrono::seconds(opt_.invoke_timeout_seconds),
                             [&] { return stopping_ || executions_[id].outcome.has_value(); });
    if (!done || !executions_[id].outcome)
      return error(r, 504, "the execution was not completed in time");
    const Outcome& o = *executions_[id].outcome;
    if (!o.succeeded) return error(r, 502, o.message);
    json(r, 200, o.response.empty() ? "null" : o.response);
  }

  void enqueue_raw(const httplib::Request& q, httplib::Response& r) {
    std::string id;
    if (auto members = scan_object(q.body)) {
      for (const auto& m : *members) {
        if (m.key == "id") {
          auto v = nlohmann::json::parse(m.value);
          if (v.is_string()) id = v.get<std::string>();
        }
      }
    }
    std::lock_guard lock(mu_);
    // Kept verbatim, malformed or not: tests use this to feed odd executions.
    queue_.push_back(q.body);
    if (!id.empty()) executions_[id].execution.ID = id;
    cv_.notify_all();
    JsonWriter w;
    w.begin_object().key("id").string(id).end_object();
    json(r, 201, w.str());
  }

  void marks(httplib::Response& r) {
    std::lock_guard lock(mu_);
    JsonWriter w;
    w.begin_array();
    for (const auto& m : marks_) {
      w.begin_object().key("id").string(m.id).key("outcome").string(m.outcome);
      if (!m.response.empty()) w.key("execution_response").raw_text(m.response);
      if (!m.message.empty()) w.key("message").string(m.message);
      w.end_object();
    }
    w.end_array();
    json(r, 200, w.str());
  }

  void requests(httplib::Response& r) {
    std::lock_guard lock(mu_);
    JsonWriter w;
    w.begin_array();
    for (const auto& q : requests_) {
      w.begin_object()
          .key("method")
          .string(q.method)
          .key("path")
          .string(q.path)
          .key("body")
          .string(q.body)
          .key("status")
          .integer(q.status)
          .end_object();
    }
    w.end_array();
    json(r, 200, w.str());
  }

  void stats(httplib::Response& r) {
    std::lock_guard lock(mu_);
    JsonWriter w;
    w.begin_object()
        .key("token_exchanges")
        .integer(static_cast<int64_t>(exchanges_))
        .key("waits")
        .integer(waits_)
        .key("claims")
        .integer(claims_)
        .key("marks")
        .integer(static_cast<int64_t>(marks_.size()))
        .key("queued")
        .integer(static_cast<int64_t>(queue_.size()))
        .key("faults_injected")
        .integer(faults_injected_)
        .end_object();
    json(r, 200, w.str());
  }

  void faults(const httplib::Request& q, httplib::Response& r) {
    nlohmann::json f;
    try {
      f = nlohmann::json::parse(q.body);
    } catch (const std::exception& e) {
      return error(r, 400, e.what());
    }
    if (!f.is_object()) return error(r, 400, "expected an object");
    std::lock_guard lock(mu_);
    faults_.clear();
    int status = f.value("status", 503);
    for (const char* kind : {"wait", "claim", "mark"}) {
      if (!f.contains(kind)) continue;
      nlohmann::json k = f[kind];
      if (!k.is_array()) k = nlohmann::json::array({k});
      for (const auto& e : k) {
        if (e.is_number()) faults_[kind].push_back(Fault{e.get<double>(), status});
        if (e.is_object()) {
          faults_[kind].push_back(Fault{e.value("share", 0.0), e.value("status", status)});
        }
      }
    }
    rng_.seed(f.value("seed", 1u));
    r.status = 204;
  }

  struct Entry {
    models::Execution execution;
    std::optional<Outcome> outcome;
  };

  const Options opt_;
  std::string secret_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<std::string> queue_;  // executions as sent on claim
  std::map<std::string, Entry> executions_;
  std::map<std::string, Clock::time_point> tokens_;
  std::vector<Mark> marks_;
  struct Request {
    std::string method, path, body;
    int status;  // 0 while unanswered
  };
  std::vector<Request> requests_;
  uint64_t exchanges_ = 0;
  int64_t waits_ = 0, claims_ = 0, faults_injected_ = 0;
  uint64_t next_id_ = 0;
  struct Fault {
    double share;
    int status;
  };
  std::map<std::string, std::vector<Fault>> faults_;
  std::mt19937 rng_{1};
};

}  // namespace

int Main(int argc, char** argv) {
  Options o;
  CLI::App app{"Local development platform: the agent gateway on loopback"};
  app.add_option("--port", o.port, "port on 127.0.0.1 (0: any free port)");
  app.add_option("--service-id", o.service_id, "ID of the service");
  app.add_option("--namespace", o.ns, "namespace of the service");
  app.add_option("--service-name", o.service_name, "name of the service");
  app.add_option("--runner-id", o.runner_id, "ID of the runner");
  app.add_option("--api-token", o.api_token, "API token accepted by the token exchange");
  app.add_option("--token-ttl-seconds", o.token_ttl_seconds, "lifetime of issued gateway tokens");
  app.add_flag("--no-auth", o.no_auth, "accept the API token itself as the bearer token");
  app.add_option("--poll-seconds", o.poll_seconds, "how long a wait for work is held");
  app.add_option("--invoke-timeout-seconds", o.invoke_timeout_seconds,
                 "how long an invocation waits for its outcome");
  CLI11_PARSE(app, argc, argv);

  SignalWatcher signals(Context::background());
  Platform platform(o);
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_keep_alive_timeout(30);
  server.set_read_timeout(30, 0);
  // Answers go out at once: with Nagle's algorithm a response written in
  // two parts waits for the client's delayed ACK, 40 ms per request.
  server.set_tcp_nodelay(true);
  platform.route(server);
  int port = o.port == 0 ? server.bind_to_any_port("127.0.0.1")
                         : (server.bind_to_port("127.0.0.1", o.port) ? o.port : -1);
  if (port < 0) {
    std::fprintf(stderr, "error: cannot listen on 127.0.0.1:%d\n", o.port);
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  auto stop = signals.context().on_cancel([&] {
    platform.shutdown();
    while (!server.is_running()) std::this_thread::yield();
    server.stop();
  });
  server.listen_after_bind();
  return 0;
}

}  // namespace zelto::devplatform

int main(int argc, char** argv) { return zelto::devplatform::Main(argc, argv); }
