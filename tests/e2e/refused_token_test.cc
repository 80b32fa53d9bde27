// The run command with an API token the gateway refuses (replaced or deleted
// on the platform): the loop backs off and retries as for any failure, and
// one line, the first time only, says what the refusal may mean and what to
// run.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/devplatform_fixture.h"
#include "e2e/harness.h"
#include "e2e/scripted_adapter.h"

namespace zelto::e2e {
namespace {

TEST(RefusedTokenTest, SaysOnceThatTheTokenMayHaveBeenReplacedAndWhatToRun) {
  DevPlatform dp({"--service-id", "svc-1", "--namespace", "acme", "--service-name", "billing",
                  "--api-token", "tok-current", "--runner-id", "runner-1"});
  ASSERT_TRUE(dp.Ok());
  testutil::TempDir home;
  ScriptedAdapter a(
      {"run", "--log-stderr", "--log-format", "json", "--no-debug-logf", "--no-keychain",
       "--invoker", "pyzelto", "--id", "svc-1", "--namespace", "acme", "--name", "billing",
       "--gateway-url", dp.Url()},
      home.Path(),
      {{"ZELTO_SERVICE_API_TOKEN", "tok-replaced"}, {"ZELTO_SERVICE_RUNNER_ID", "runner-1"}},
      [](const Json& q) -> std::optional<std::string> {
        if (q.value("type", "") == "hello") return R"({"type":"hello_ack","protocol_version":1})";
        return std::nullopt;
      });
  ASSERT_TRUE(a.Started());
  // Three refused exchanges, each followed by its back-off.
  ASSERT_TRUE(a.WaitLog([](const Json& r) {
    return r.value("msg", "") == "encountered an error, retrying" && r.value("retry_count", 0) == 3;
  })) << a.StderrText();
  a.SignalAgent(SIGTERM);
  auto code = a.WaitExit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << a.StderrText();

  const std::string kPrefix = "the gateway refused this machine's api token";
  std::vector<Json> said;
  std::vector<int64_t> backoffs;
  for (const auto& r : a.Logs()) {
    if (r.value("msg", "").starts_with(kPrefix)) said.push_back(r);
    if (r.value("msg", "") == "encountered an error, retrying") {
      backoffs.push_back(r.value("backoff", int64_t{-1}));
    }
  }
  const int64_t s = 1'000'000'000;
  EXPECT_EQ(backoffs, (std::vector<int64_t>{1 * s, 2 * s, 3 * s})) << a.StderrText();
  ASSERT_EQ(said.size(), 1u) << a.StderrText();
  EXPECT_EQ(said[0].value("level", ""), "WARN");
  std::string msg = said[0].value("msg", "");
  // In this order: what happened, the check, the enroll command for this
  // service on this platform with the flag that replaces the token, where
  // the flags are explained.
  size_t at = 0;
  for (const std::string& part :
       {std::string("may have been replaced or deleted"), std::string("another machine"),
        std::string("zelto-service-agent doctor"),
        std::string("zelto-service-agent enroll --namespace acme --name billing --invoker pyzelto"),
        "--gateway-url " + dp.Url(), std::string("--no-keychain"), std::string("--replace-token"),
        std::string("enroll --help")}) {
    size_t found = msg.find(part, at);
    EXPECT_NE(found, std::string::npos) << part << "\n" << msg;
    if (found != std::string::npos) at = found + part.size();
  }
  EXPECT_EQ(msg.find("tok-replaced"), std::string::npos) << "the token itself is never shown";
  // Nothing was accepted with the refused token.
  EXPECT_EQ(dp.Stats().at("token_exchanges"), 0) << dp.Stats().dump();
}

}  // namespace
}  // namespace zelto::e2e
