// The run command stopped (SIGTERM, SIGINT, the adapter closing the agent's
// input) while its claim is out at a gateway that answers late: the
// execution the gateway handed out is still reported, failed, so the
// platform can answer its caller.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "e2e/harness.h"
#include "e2e/scripted_adapter.h"
#include "sdk/testutil/scripted_server.h"

namespace zelto::e2e {
namespace {

using Server = testutil::ScriptedServer;

// The claim path the agent posts to; the script holds the first POST here, answers later ones with
// 204, and the test counts POSTs to it at the end.
const std::string kClaimPath = "/agent/executions/claim-next";
// The message the failed mark must carry; the test compares the mark's body with this wrapped as a
// JSON object under "message", exactly.
const std::string kStopped = "the agent stopped before handling this execution";

// Builds one execution record as the gateway sends it. Only the id and status vary, so the held
// claim gets "running" and the failed mark gets "failed" for the same e1.
std::string Execution(const std::string& id, const std::string& status) {
  return Json{{"id", id},
              {"execution_event",
               {{"execution_id", id},
                {"service", {{"service_id", "svc-1"}, {"service_name", "acme-billing"}}},
                {"executed_by", "e2e"},
                {"http_request", {{"http_method", "POST"}, {"path", "/charge"}}},
                {"payload", {{"n", 1}}}}},
              {"status", status},
              {"accepted_at", "2024-01-01T00:00:00Z"}}
      .dump();
}

// Holds the first claim's answer until the test releases it.
class Gate {
 public:
  void Arrive() {
    std::lock_guard lock(mu_);
    arrived_ = true;
    cv_.notify_all();
  }
  // Returns false when kWaitTimeout passes first, so the test fails on its assertion instead of
  // hanging when no claim comes.
  bool WaitArrived() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitTimeout, [&] { return arrived_; });
  }
  // Returns after kWaitTimeout even without a release, so a held connection thread of the server
  // ends either way.
  void WaitReleased() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWaitTimeout, [&] { return released_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false, released_ = false;
};

// Releases the gate when it goes, so that the server's threads can end.
struct ReleaseOnExit {
  // It is declared after the gateway in the test, so its destructor releases the gate before the
  // server's destructor joins its connection threads, also when an assertion returns early.
  Gate& gate;
  ~ReleaseOnExit() { gate.Release(); }
};

TEST(ClaimStopTest, AnExecutionClaimedWhileTheAgentStopsIsMarkedFailed) {
  enum Stop { kSigterm, kSigint, kCloseInput };
  struct Case {
    std::string name;
    Stop stop;
  } cases[] = {{"SIGTERM", kSigterm}, {"SIGINT", kSigint}, {"input closed", kCloseInput}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    // The script runs on the server's connection threads. The connect call gets an empty 200, the
    // first claim is held at the gate, the failed mark is answered, and anything else gets 404.
    Server gateway([&](const Server::Request& q, int) -> Server::Answer {
      if (q.method == "GET" && q.target.starts_with("/agent/connect/")) return {200, ""};
      if (q.method == "POST" && q.target == kClaimPath) {
        // Requests are recorded before the script is called, so the count includes this one: the
        // first claim sees 1 and is held, and a second sees 2 and gets 204.
        if (gateway.Count("POST", kClaimPath) > 1) return {204, ""};
        gate.Arrive();
        gate.WaitReleased();
        return {200, Execution("e1", "running")};
      }
      if (q.method == "POST" && q.target == "/agent/executions/e1/failed") {
        return {200, Execution("e1", "failed")};
      }
      return {404, R"({"message":"not found"})"};
    });
    ReleaseOnExit release{gate};
    testutil::TempDir home;
    ScriptedAdapter adapter(
        {"run", "--log-stderr", "--log-format", "json", "--log-level", "debug", "--no-debug-logf",
         "--no-keychain", "--no-auth", "--invoker", "pyzelto", "--id", "svc-1", "--namespace",
         "acme", "--name", "billing", "--gateway-url", gateway.Url()},
        home.Path(),
        {{"ZELTO_SERVICE_API_TOKEN", "tok-1"}, {"ZELTO_SERVICE_RUNNER_ID", "runner-1"}},
        [](const Json& q) -> std::optional<std::string> {
          // The hello must be acknowledged for the agent to start. The result branch is reached
          // only if an execution is forwarded, which the checks below forbid.
          if (q.value("type", "") == "hello") return R"({"type":"hello_ack","protocol_version":1})";
          std::string id = q.value("event", Json::object()).value("execution_id", "");
          return Json{{"type", "result"}, {"execution_id", id}, {"response", "ok"}}.dump();
        });
    ASSERT_TRUE(adapter.Started());
    // Once the claim has arrived it is in flight, so the stop below lands while the gateway still
    // holds the answer.
    ASSERT_TRUE(gate.WaitArrived()) << adapter.StderrText();

    switch (c.stop) {
      case kSigterm:
        adapter.SignalAgent(SIGTERM);
        break;
      case kSigint:
        adapter.SignalAgent(SIGINT);
        break;
      case kCloseInput:
        adapter.CloseInput();
        break;
    }
    // The claim is answered only once the stop has begun (or the agent has
    // already gone without waiting for it).
    adapter.WaitLog(MsgIs("stopping once the claim in flight is answered"));
    gate.Release();
    auto code = adapter.WaitExit();
    ASSERT_TRUE(code.has_value()) << adapter.StderrText();
    EXPECT_EQ(*code, 0) << adapter.StderrText();

    // Collects every execution call other than the claim, with its body; exactly one is expected,
    // the failed mark for e1.
    std::vector<std::string> marks;
    for (const auto& q : gateway.Requests()) {
      if (q.target.starts_with("/agent/executions/") && q.target != kClaimPath) {
        marks.push_back(q.method + " " + q.target + " " + q.body);
      }
    }
    EXPECT_EQ(marks, (std::vector<std::string>{"POST /agent/executions/e1/failed " +
                                               Json{{"message", kStopped}}.dump()}))
        << adapter.StderrText();
    EXPECT_EQ(gateway.Count("POST", kClaimPath), 1) << "no claim after the stop";
    for (const auto& q : adapter.Requests()) {
      EXPECT_EQ(q.value("type", ""), "hello") << "the adapter is not asked: " << q.dump();
    }
    auto logs = adapter.Logs();
    ASSERT_FALSE(logs.empty());
    // The warning must appear at least once, and every copy must be at WARN and name e1.
    bool said = false;
    for (const auto& r : logs) {
      if (r.value("msg", "") != "execution claimed while stopping, not handled") continue;
      said = true;
      EXPECT_EQ(r.value("level", ""), "WARN");
      EXPECT_EQ(r.value("execution_id", ""), "e1");
    }
    EXPECT_TRUE(said) << adapter.StderrText();
    EXPECT_EQ(logs.back().value("msg", ""), "agent stopping") << adapter.StderrText();
    // A default of -1 makes a missing executions_claimed field fail the check.
    EXPECT_EQ(logs.back().value("executions_claimed", -1), 1);
  }
}

}  // namespace
}  // namespace zelto::e2e
