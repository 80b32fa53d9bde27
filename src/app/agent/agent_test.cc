// The work loop against a real gateway client over loopback HTTP (a scripted
// server that can also break connections) and a real adapter link over
// pipes, with the adapter's side played by a thread.
#include "app/agent/agent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/invoke/pyzelto.h"
#include "sdk/testutil/loopback.h"
#include "sdk/testutil/scripted_server.h"

namespace zelto::agent {
namespace {

using Json = nlohmann::json;
using Server = testutil::ScriptedServer;
using Fault = Server::Fault;

std::string Execution(const std::string& id, const std::string& method = "POST",
                      const std::string& path = "/charge") {
  return Json{{"id", id},
              {"execution_event",
               {{"execution_id", id},
                {"service", {{"service_id", "svc-1"}, {"service_name", "acme-billing"}}},
                {"http_request", {{"http_method", method}, {"path", path}}},
                {"payload", {{"n", 1}}}}},
              {"status", "running"},
              {"accepted_at", "2024-01-01T00:00:00Z"}}
      .dump();
}

// The adapter's side of the link: answers each request line with what the
// script returns for it (nullopt: no answer).
class Adapter {
 public:
  using Script = std::function<std::optional<std::string>(const Json& request)>;

  explicit Adapter(Script script) : script_(std::move(script)) {
    ::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(to_agent_, O_CLOEXEC) != 0 || ::pipe2(from_agent_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this] { Serve(); });
  }
  ~Adapter() {
    CloseFd(from_agent_[1]);  // ends the adapter's reads
    thread_.join();
    for (int* fd : {&to_agent_[0], &to_agent_[1], &from_agent_[0]}) CloseFd(*fd);
  }

  invoke::PyzeltoOptions Options() const {
    return invoke::PyzeltoOptions{to_agent_[0], from_agent_[1], std::chrono::seconds(10)};
  }

  // After the hello, stop reading the agent's output and close it, keeping
  // the agent's input open: the adapter went half away.
  void CloseOutputAfterHello() { close_output_after_hello_ = true; }

 private:
  static void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void Serve() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      size_t nl;
      while ((nl = buf.find('\n')) == std::string::npos) {
        ssize_t n = ::read(from_agent_[0], chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      Json q = Json::parse(buf.substr(0, nl));
      buf.erase(0, nl + 1);
      std::string reply;
      if (q.value("type", "") == "hello") {
        reply = R"({"type":"hello_ack","protocol_version":1})";
      } else if (auto r = script_(q)) {
        reply = *r;
      } else {
        continue;
      }
      bool hello = q.value("type", "") == "hello";
      // Closed before the acknowledgement goes out, so that every request
      // after the hello finds the pipe closed.
      if (hello && close_output_after_hello_) CloseFd(from_agent_[0]);
      reply += '\n';
      (void)!::write(to_agent_[1], reply.data(), reply.size());
      if (from_agent_[0] < 0) return;
    }
  }

  Script script_;
  int to_agent_[2] = {-1, -1};
  int from_agent_[2] = {-1, -1};
  std::atomic<bool> close_output_after_hello_{false};
  std::thread thread_;
};

std::optional<std::string> Handled(const Json& q) {
  std::string id = q["event"].value("execution_id", "");
  return Json{{"type", "result"}, {"execution_id", id}, {"response", "ok " + id}}.dump();
}

// A gateway: claims come from a queue of answer bodies (an empty body is an
// empty queue, 204); waits always find work; marks are answered 200 unless
// the test's hook says otherwise.
class Gateway {
 public:
  // For one request: an answer to use instead of the usual one.
  using Hook = std::function<std::optional<Server::Answer>(const Server::Request&, int index)>;

  explicit Gateway(std::deque<std::string> claims, Hook hook = {})
      : claims_(std::move(claims)),
        hook_(std::move(hook)),
        server_([this](const Server::Request& r, int index) { return Answer(r, index); }) {}

  std::string Url() const { return server_.Url(); }
  const Server& GetServer() const { return server_; }

  // The marks received: "<id> <outcome> <body>".
  std::vector<std::string> Marks() const {
    std::vector<std::string> out;
    const std::string prefix = "/agent/executions/";
    for (const auto& r : server_.Requests()) {
      if (!r.target.starts_with(prefix) || r.target.ends_with("/claim-next")) continue;
      std::string rest = r.target.substr(prefix.size());
      size_t slash = rest.rfind('/');
      out.push_back(rest.substr(0, slash) + " " + rest.substr(slash + 1) + " " + r.body);
    }
    return out;
  }
  int Claims() const { return server_.Count("POST", "/agent/executions/claim-next"); }

 private:
  Server::Answer Answer(const Server::Request& r, int index) {
    if (hook_) {
      if (auto a = hook_(r, index)) return *a;
    }
    if (r.target == "/agent/executions/claim-next") {
      std::lock_guard lock(mu_);
      if (claims_.empty() || claims_.front().empty()) {
        if (!claims_.empty()) claims_.pop_front();
        return {204, ""};
      }
      std::string body = claims_.front();
      claims_.pop_front();
      return {200, body};
    }
    return {200, ""};
  }

  std::mutex mu_;
  std::deque<std::string> claims_;
  Hook hook_;
  Server server_;
};

class AgentTest : public ::testing::Test {
 protected:
  // Runs the loop to its end with a link to `adapter` and a gateway client
  // for `gateway`; returns what Run logged.
  std::vector<Json> Run(Gateway& gateway, Adapter& adapter, Options opts) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    {
      std::lock_guard lock(cancel_mu_);
      cancel_run_ = cancel;
    }
    auto link = invoke::NewPyzeltoInvoker(ctx, cancel, log_.Logger(), adapter.Options());
    EXPECT_TRUE(link) << link.error().Message();
    if (!link) return {};
    auto client = servicemanager::NewAgentGatewayClient(gateway.Url(), &http_, &log_.Logger());
    EXPECT_TRUE(client);
    opts.runner_id = "r1";
    opts.jitter_min = opts.jitter_max = std::chrono::nanoseconds(0);
    opts.backoff_base = std::chrono::milliseconds(1);
    opts.backoff_max = std::chrono::milliseconds(5);
    Agent agent(*client, std::shared_ptr<invoke::Invoker>(std::move(*link)), opts, log_.Logger());
    agent.Run(ctx);
    cancel();
    return log_.Records();
  }

  std::vector<Json> WithMsg(const std::string& msg) { return log_.WithMsg(msg); }

  // Ends the run that Run started, as a signal would; from any thread.
  void EndRun() {
    std::lock_guard lock(cancel_mu_);
    if (cancel_run_) cancel_run_();
  }

  std::mutex cancel_mu_;
  CancelFunc cancel_run_;

  testutil::CapturedLog log_;
  // Its own transport, so that its connections close before the server stops.
  httputils::HttpClient http_{std::make_shared<httputils::CurlTransport>()};
};

Options Idle() {
  Options o;
  o.exit_when_idle = true;
  return o;
}

// A gateway that breaks a reused connection around a claim or a mark: the
// request reached the gateway once and only once, and the failure is logged.
TEST_F(AgentTest, GatewayFaultsOnAReusedConnection) {
  const std::string kLost =
      "connection lost before any answer arrived; the request was not sent again";
  struct Case {
    std::string name;
    std::string target;  // the request that meets the fault
    Fault fault;
    std::string error_end;  // how the logged error ends
  } cases[] = {
      {"claim, closed before the answer", "/agent/executions/claim-next", Fault::kCloseBeforeAnswer,
       kLost},
      {"claim, reset", "/agent/executions/claim-next", Fault::kReset, kLost},
      {"claim, closed mid-answer", "/agent/executions/claim-next", Fault::kCloseMidAnswer,
       "unexpected EOF"},
      {"mark, closed before the answer", "/agent/executions/e1/succeeded",
       Fault::kCloseBeforeAnswer, kLost},
      {"mark, reset", "/agent/executions/e1/succeeded", Fault::kReset, kLost},
      {"mark, closed mid-answer", "/agent/executions/e1/succeeded", Fault::kCloseMidAnswer,
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = testutil::CapturedLog();
    std::atomic<bool> faulted = false;  // set on the server's thread
    // The fault hits the second claim (the first one opened the connection)
    // or the mark of e1.
    Gateway gw({Execution("e1"), Execution("e2")},
               [&](const Server::Request& r, int index) -> std::optional<Server::Answer> {
                 if (r.target != c.target || index == 0 || faulted.exchange(true)) {
                   return std::nullopt;
                 }
                 return Server::Answer{200, Execution("e2"), c.fault};
               });
    Adapter adapter(Handled);
    auto logs = Run(gw, adapter, Idle());

    ASSERT_TRUE(faulted);
    auto seen = gw.GetServer().Requests();
    int at = -1;
    for (size_t i = 1; i < seen.size(); i++) {
      if (seen[i].target == c.target) at = static_cast<int>(i);
    }
    ASSERT_GT(at, 0);
    EXPECT_EQ(seen[at].connection, seen[at - 1].connection) << "the connection was reused";
    EXPECT_EQ(gw.GetServer().Count("POST", c.target), c.target.ends_with("claim-next") ? 2 : 1)
        << "sent once";
    auto errors = WithMsg("encountered an error");
    ASSERT_EQ(errors.size(), 1u);
    std::string error = errors[0].value("error", "");
    EXPECT_TRUE(
        error.starts_with(c.target.ends_with("claim-next") ? "claim next: " : "mark succeeded: "))
        << error;
    EXPECT_NE(error.find(c.error_end), std::string::npos) << error;
    EXPECT_EQ(gw.Marks(),
              (std::vector<std::string>{R"(e1 succeeded {"execution_response":"ok e1"})"}))
        << "e1 marked exactly once";
  }
}

// A claimed execution whose answer decodes only as far as its ID is marked
// failed with the decoding error, and the cycle fails as for any gateway
// error.
TEST_F(AgentTest, AClaimThatDoesNotDecodeIsMarkedFailedWhenItsIdIsReadable) {
  struct Case {
    std::string answer;
    std::string marked;  // the mark sent, or empty
  } cases[] = {
      {R"({"id":"e3","status":7,"accepted_at":"2024-01-01T00:00:00Z"})",
       R"(e3 failed {"message":"failed to decode json response: status: cannot decode number as string"})"},
      {R"({"id":"e4","status":"running","accepted_at":"soon"})",
       R"(e4 failed {"message":"failed to decode json response: accepted_at: cannot parse \"soon\" as RFC 3339 time"})"},
      {R"({"id":7,"status":7})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    log_ = testutil::CapturedLog();
    Gateway gw({c.answer, Execution("e9")});
    Adapter adapter(Handled);
    auto logs = Run(gw, adapter, Idle());
    EXPECT_EQ(gw.Marks(),
              c.marked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.marked});
    auto errors = WithMsg("encountered an error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].value("error", "").starts_with("claim next: failed to decode json "))
        << errors[0].dump();
    EXPECT_EQ(gw.Claims(), 1) << "the cycle ends there";
    EXPECT_EQ(logs.back().value("executions_claimed", -1), c.marked.empty() ? 0 : 1);
  }
}

// A reply of type "error" is the service's answer: the execution is marked
// failed, "execution failed" is logged, and the drain goes on without a
// failed cycle; every other failure still fails the cycle.
TEST_F(AgentTest, AServiceErrorReplyIsAnAnswerNotAFailure) {
  auto adapter_script = [](const Json& q) -> std::optional<std::string> {
    if (q.value("type", "") == "docs") return R"({"type":"error","message":"no docs today"})";
    std::string id = q["event"].value("execution_id", "");
    if (id == "bad") return R"({"type":"error","message":"bad input"})";
    if (id == "weird") return R"({"type":"weird"})";
    if (id == "garbled") return "{";
    return Handled(q);
  };
  struct Case {
    std::string name;
    std::deque<std::string> claims;
    Options opts;
    bool mark_fails;
    std::vector<std::string> marks;
    std::string cycle_error;  // "encountered an error"; empty when none
    std::string last;
    int claimed;
  } cases[] = {
      {"error replies amid results",
       {Execution("bad"), Execution("ok1"), Execution("doc", "GET", "/openapi.json"),
        Execution("page", "GET", "/docs"), Execution("ok2")},
       Idle(),
       false,
       {R"(bad failed {"message":"bad input"})", R"(ok1 succeeded {"execution_response":"ok ok1"})",
        R"(doc failed {"message":"no docs today"})", R"(page failed {"message":"no docs today"})",
        R"(ok2 succeeded {"execution_response":"ok ok2"})"},
       "",
       "agent stopping",
       5},
      {"the limit stops right after an error reply",
       {Execution("bad"), Execution("ok1")},
       [] {
         Options o;
         o.max_executions = 1;
         return o;
       }(),
       false,
       {R"(bad failed {"message":"bad input"})"},
       "",
       "reached the execution limit, agent stopping",
       1},
      {"an unknown reply type fails the cycle",
       {Execution("weird"), Execution("ok1")},
       Idle(),
       false,
       {R"(weird failed {"message":"unexpected reply type: weird"})"},
       "invoke: unexpected reply type: weird",
       "agent stopping",
       1},
      {"a reply that is not JSON fails the cycle",
       {Execution("garbled"), Execution("ok1")},
       Idle(),
       false,
       {R"(garbled failed {"message":"parse response: unexpected end of JSON input"})"},
       "invoke: parse response: unexpected end of JSON input",
       "agent stopping",
       1},
      {"a failed mark of an error reply fails the cycle",
       {Execution("bad"), Execution("ok1")},
       Idle(),
       true,
       {R"(bad failed {"message":"bad input"})"},
       "invoke: bad input",
       "agent stopping",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = testutil::CapturedLog();
    Gateway gw(c.claims, [&](const Server::Request& r, int) -> std::optional<Server::Answer> {
      if (c.mark_fails && r.target.ends_with("/failed")) return Server::Answer{500, "down"};
      return std::nullopt;
    });
    Adapter adapter(adapter_script);
    auto logs = Run(gw, adapter, c.opts);
    EXPECT_EQ(gw.Marks(), c.marks);
    auto errors = WithMsg("encountered an error");
    if (c.cycle_error.empty()) {
      EXPECT_TRUE(errors.empty()) << errors[0].dump();
      EXPECT_TRUE(WithMsg("encountered an error, retrying").empty());
      std::vector<std::pair<std::string, std::string>> failed;
      for (const auto& r : WithMsg("execution failed")) {
        EXPECT_EQ(r.value("level", ""), "ERROR");
        failed.emplace_back(r.value("execution_id", ""), r.value("error", ""));
      }
      std::vector<std::pair<std::string, std::string>> want;
      for (const auto& m : c.marks) {
        if (m.find(" failed ") == std::string::npos) continue;
        std::string id = m.substr(0, m.find(' '));
        want.emplace_back(
            id, "invoke: " + Json::parse(m.substr(m.find('{')))["message"].get<std::string>());
      }
      EXPECT_EQ(failed, want);
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].value("error", ""), c.cycle_error);
      EXPECT_TRUE(WithMsg("execution failed").empty());
    }
    if (c.mark_fails) {
      EXPECT_EQ(WithMsg("mark failed after invoke error").size(), 1u);
    }
    EXPECT_EQ(logs.back().value("msg", ""), c.last);
    EXPECT_EQ(logs.back().value("executions_claimed", -1), c.claimed);
    EXPECT_EQ(gw.Claims(), c.claimed + (c.last == "agent stopping" && c.cycle_error.empty()));
  }
}

// The adapter closed the agent's output but keeps its input open: the first
// request that cannot be written ends the run as the end of input does; the
// execution in hand is marked failed and nothing more is claimed.
TEST_F(AgentTest, ABrokenPipeToTheAdapterEndsTheRun) {
  Gateway gw({Execution("e1"), Execution("e2"), Execution("e3")});
  Adapter adapter(Handled);
  adapter.CloseOutputAfterHello();
  auto logs = Run(gw, adapter, Options{});
  ASSERT_EQ(gw.Marks().size(), 1u);
  // The request is buffered, so its flush meets the closed pipe.
  EXPECT_TRUE(gw.Marks()[0].starts_with(R"(e1 failed {"message":"flush request: write fd )"))
      << gw.Marks()[0];
  EXPECT_TRUE(gw.Marks()[0].ends_with(R"(: broken pipe"})")) << gw.Marks()[0];
  EXPECT_EQ(gw.Claims(), 1);
  EXPECT_EQ(WithMsg("pyzelto closed the ipc stream (broken pipe); shutting down").size(), 1u);
  // Stopped as for any failure while the run ends: no back-off, no second
  // cycle, and the stopping record last.
  EXPECT_TRUE(WithMsg("encountered an error, retrying").empty());
  auto errors = WithMsg("encountered an error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].value("error", "").starts_with("invoke: flush request: "));
  EXPECT_EQ(logs.back().value("msg", ""), "agent stopping");
  EXPECT_EQ(logs.back().value("executions_claimed", -1), 1);
}

// The run ends while a claim is out (the gateway's hook ends it before it
// answers): the claim still gets its answer, an execution in it is marked
// failed at once without reaching the adapter, and nothing more is claimed.
TEST_F(AgentTest, AClaimAnsweredAfterTheRunEndedIsMarkedFailed) {
  const std::string kStoppedMark =
      R"(e1 failed {"message":"the agent stopped before handling this execution"})";
  struct Case {
    std::string name;
    Options opts;
    std::string answer;  // to the claim; empty: the queue is empty
    bool mark_fails;
    std::vector<std::string> marks;
    int claimed;
  } cases[] = {
      {"waiting mode", Options{}, Execution("e1"), false, {kStoppedMark}, 1},
      {"exit-when-idle mode", Idle(), Execution("e1"), false, {kStoppedMark}, 1},
      {"the queue was empty", Options{}, "", false, {}, 0},
      {"the mark fails", Options{}, Execution("e1"), true, {kStoppedMark}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = testutil::CapturedLog();
    std::atomic<bool> ended = false;
    Gateway gw({c.answer, Execution("e2")},
               [&](const Server::Request& r, int) -> std::optional<Server::Answer> {
                 if (r.target == "/agent/executions/claim-next" && !ended.exchange(true)) {
                   EndRun();
                 }
                 if (c.mark_fails && r.target.ends_with("/failed")) {
                   return Server::Answer{500, "down"};
                 }
                 return std::nullopt;
               });
    std::atomic<int> invoked = 0;
    Adapter adapter([&](const Json& q) {
      invoked++;
      return Handled(q);
    });
    auto logs = Run(gw, adapter, c.opts);
    EXPECT_EQ(gw.Marks(), c.marks);
    EXPECT_EQ(gw.Claims(), 1) << "nothing claimed after the stop";
    EXPECT_EQ(invoked, 0) << "the adapter is not asked";
    EXPECT_TRUE(WithMsg("handling execution").empty());
    EXPECT_EQ(WithMsg("stopping once the claim in flight is answered").size(), 1u);
    EXPECT_EQ(WithMsg("execution claimed while stopping, not handled").size(), c.marks.size());
    EXPECT_EQ(WithMsg("mark failed after stop").size(), c.mark_fails ? 1u : 0u);
    EXPECT_TRUE(WithMsg("encountered an error").empty());
    EXPECT_EQ(logs.back().value("msg", ""), "agent stopping");
    EXPECT_EQ(logs.back().value("executions_claimed", -1), c.claimed);
  }
}

}  // namespace
}  // namespace zelto::agent
