// The run command when the adapter stops reading the agent's standard
// output but keeps its input open: the run ends as any shutdown does.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/devplatform_fixture.h"
#include "e2e/harness.h"
#include "e2e/scripted_adapter.h"

namespace zelto::e2e {
namespace {

// The request that cannot be written fails the execution in hand, which is
// reported failed; the run then stops with its "agent stopping" record, as
// when the adapter closes the agent's input, not with a back-off that the
// ended run never waits out.
TEST(RunOutputTest, ADeadStandardOutputEndsTheRunWithItsStoppingRecord) {
  DevPlatform dp({"--service-id", "svc-1", "--namespace", "acme", "--service-name", "billing",
                  "--api-token", "tok-1", "--runner-id", "runner-1"});
  ASSERT_TRUE(dp.Ok());
  dp.Enqueue({{"id", "e1"},
              {"execution_event",
               {{"execution_id", "e1"},
                {"service", {{"service_id", "svc-1"}, {"service_name", "acme-billing"}}},
                {"http_request", {{"http_method", "POST"}, {"path", "/charge"}}},
                {"payload", {{"n", 1}}}}},
              {"status", "running"},
              {"accepted_at", "2024-01-01T00:00:00Z"}});
  testutil::TempDir home;
  auto hello_only = [](const Json& q) -> std::optional<std::string> {
    if (q.value("type", "") == "hello") return R"({"type":"hello_ack","protocol_version":1})";
    return std::nullopt;
  };
  ScriptedAdapter a({"run", "--log-stderr", "--log-format", "json", "--no-debug-logf",
                     "--no-keychain", "--invoker", "pyzelto", "--id", "svc-1", "--namespace",
                     "acme", "--name", "billing", "--gateway-url", dp.Url()},
                    home.Path(),
                    {{"ZELTO_SERVICE_API_TOKEN", "tok-1"}, {"ZELTO_SERVICE_RUNNER_ID", "runner-1"}},
                    hello_only, /*close_output_after_hello=*/true);
  ASSERT_TRUE(a.Started());
  auto code = a.WaitExit();
  ASSERT_TRUE(code.has_value()) << a.StderrText();
  EXPECT_EQ(*code, 0) << a.StderrText();

  const std::string cause = "flush request: write /dev/stdout: broken pipe";
  Json marks = dp.Marks();
  ASSERT_EQ(marks.size(), 1u) << a.StderrText();
  EXPECT_EQ(marks[0], (Json{{"id", "e1"}, {"outcome", "failed"}, {"message", cause}}));

  std::vector<std::string> msgs;
  for (const auto& r : a.Logs()) msgs.push_back(r.value("msg", ""));
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "encountered an error, retrying"), 0)
      << a.StderrText();
  auto error = a.WaitLog(MsgIs("encountered an error"));
  ASSERT_TRUE(error.has_value()) << a.StderrText();
  EXPECT_EQ(error->value("error", ""), "invoke: " + cause);
  EXPECT_EQ(a.LastLog().value("msg", ""), "agent stopping") << a.StderrText();
  EXPECT_EQ(a.LastLog().value("executions_claimed", -1), 1);
}

}  // namespace
}  // namespace zelto::e2e
