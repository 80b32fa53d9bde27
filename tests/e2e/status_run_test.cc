// run's status address through the built binary: a bad address and one that
// is taken end the run before it serves; a non-loopback address is served
// with a warning and never keeps bodies; the variable stands in for the flag.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>

#include "e2e/devplatform_fixture.h"
#include "e2e/harness.h"
#include "e2e/scripted_adapter.h"

namespace zelto::e2e {
namespace {

// The identity the DevPlatform is built with; StatusRunArgs and StatusRunEnv hand the run the same
// service id, namespace, API token and runner id.
const std::vector<std::string> kStatusRunIdentity = {
    "--service-id", "svc-1",       "--namespace", "acme",        "--service-name",
    "billing",      "--api-token", "tok-1",       "--runner-id", "runner-1"};

// Builds the arguments for `run` against the given gateway; the caller's flags go after the fixed
// ones.
std::vector<std::string> StatusRunArgs(const std::string& gateway,
                                       const std::vector<std::string>& flags) {
  std::vector<std::string> a = {
      "run",       "--log-stderr", "--log-format",  "json",  "--no-debug-logf", "--no-keychain",
      "--invoker", "pyzelto",      "--id",          "svc-1", "--namespace",     "acme",
      "--name",    "billing",      "--gateway-url", gateway};
  a.insert(a.end(), flags.begin(), flags.end());
  return a;
}

// Adds the API token and runner id; emplace leaves any value the caller already put under either
// name.
Env StatusRunEnv(Env env = {}) {
  env.emplace("ZELTO_SERVICE_API_TOKEN", "tok-1");
  env.emplace("ZELTO_SERVICE_RUNNER_ID", "runner-1");
  return env;
}

// Answers the hello with protocol version 1 and every other request with a result for the event's
// execution id (empty when there is no event) whose response holds "s3", a value the bodies test
// later looks for on the status page.
ScriptedAdapter::Script StatusRunAdapter() {
  return [](const Json& q) -> std::optional<std::string> {
    std::string type = q.value("type", "");
    if (type == "hello") return R"({"type":"hello_ack","protocol_version":1})";
    std::string id = q.contains("event") ? q["event"].value("execution_id", "") : "";
    return Json{{"type", "result"}, {"execution_id", id}, {"response", {{"secret", "s3"}}}}.dump();
  };
}

// The port of the status URL the run logged, once it has.
int StatusRunPort(ScriptedAdapter& a) {
  // Waits for the status server's listening record; 0 means it never came.
  auto logged =
      a.WaitLog([](const Json& r) { return r.value("msg", "") == "status server listening"; });
  if (!logged) return 0;
  std::smatch m;
  std::string url = logged->value("url", "");
  if (!std::regex_match(url, m, std::regex(R"(http://[0-9.]+:(\d+)/)"))) return 0;
  return std::stoi(m[1]);
}

// The cases are a host name, a port above 65535, and a variable with spaces and no port; the error
// quotes that last one trimmed, so the value is trimmed before it is checked.
TEST(StatusRunTest, ABadAddressEndsTheRunAsAFlagErrorDoes) {
  testutil::TempDir home;
  struct Case {
    std::vector<std::string> flags;
    Env env;
    std::string given;
  } cases[] = {
      {{"--status-addr", "example.com:80"}, {}, "example.com:80"},
      {{"--status-addr", "127.0.0.1:99999"}, {}, "127.0.0.1:99999"},
      {{}, {{"ZELTO_STATUS_ADDR", " 127.0.0.1 "}}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto r =
        RunBinary(StatusRunArgs("http://127.0.0.1:1", c.flags), home.Path(), StatusRunEnv(c.env));
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(r.err,
              "error: failed to read input: --status-addr must be HOST:PORT with an IPv4 address "
              "or localhost as HOST: \"" +
                  c.given + "\"\n");
  }
}

TEST(StatusRunTest, AnAddressInUseEndsTheRunBeforeItServes) {
  // Binds a listener on a loopback port the kernel picks (sin_port is 0), then reads the chosen
  // port back so the run is given an address already taken.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  DevPlatform dp(kStatusRunIdentity);
  ASSERT_TRUE(dp.Ok());
  testutil::TempDir home;
  ScriptedAdapter a(StatusRunArgs(dp.Url(), {"--status-addr", taken}), home.Path(), StatusRunEnv(),
                    StatusRunAdapter());
  // Exit code 3 is expected, and the last log record carries the bind error for the taken address.
  ASSERT_EQ(a.WaitExit(), 3) << a.StderrText();
  Json last = a.LastLog();
  EXPECT_EQ(last.value("msg", ""), "failed to start the status server");
  EXPECT_EQ(last.value("error", ""), "listen tcp " + taken + ": bind: address already in use");
  // The socket stays open until the run has ended, so the port is taken for its whole life.
  close(fd);
}

TEST(StatusRunTest, ANetworkAddressIsServedWithAWarningAndNeverKeepsBodies) {
  DevPlatform dp(kStatusRunIdentity);
  ASSERT_TRUE(dp.Ok());
  testutil::TempDir home;
  // The flag wins over the variable.
  ScriptedAdapter a(StatusRunArgs(dp.Url(), {"--status-addr", "0.0.0.0:0", "--status-bodies"}),
                    home.Path(), StatusRunEnv({{"ZELTO_STATUS_ADDR", "bad"}}), StatusRunAdapter());
  // With port 0 the kernel picks the port, so the real one comes from the logged URL.
  int port = StatusRunPort(a);
  ASSERT_GT(port, 0) << a.StderrText();
  auto warned = a.WaitLog([](const Json& r) { return r.value("level", "") == "WARN"; });
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->value("msg", ""),
            "the status address is reachable from the network; payloads and responses are not "
            "kept");
  // The warning quotes the address as given, port 0, not the port it was bound to.
  EXPECT_EQ(warned->value("addr", ""), "0.0.0.0:0");

  // The payload holds "4111"; the scripted adapter answers with "s3", and neither may reach the
  // page.
  dp.Enqueue(Json{{"id", "e1"},
                  {"execution_event",
                   {{"execution_id", "e1"},
                    {"service", {{"service_id", "svc-1"}, {"service_name", "acme-billing"}}},
                    {"executed_by", "e2e"},
                    {"http_request", {{"http_method", "POST"}, {"path", "/charge"}}},
                    {"payload", {{"card", "4111"}}}}},
                  {"status", "running"},
                  {"accepted_at", "2024-01-01T00:00:00Z"}});
  // Waiting for completion makes sure the execution is recorded before the page is fetched.
  ASSERT_TRUE(a.WaitLog([](const Json& r) { return r.value("msg", "") == "execution complete"; }));

  // The server listens on every interface, so loopback reaches it.
  httplib::Client c("127.0.0.1", port);
  auto page = c.Get("/executions.json");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  Json j = Json::parse(page->body);
  EXPECT_EQ(j["bodies"], false);
  ASSERT_EQ(j["recent"].size(), 1u);
  EXPECT_EQ(j["recent"][0]["route"], "POST /charge");
  EXPECT_EQ(j["recent"][0]["outcome"], "succeeded");
  EXPECT_FALSE(j["recent"][0].contains("payload"));
  EXPECT_FALSE(j["recent"][0].contains("response"));
  // Neither value appears anywhere in the page, even though --status-bodies was given.
  EXPECT_EQ(page->body.find("4111"), std::string::npos);
  EXPECT_EQ(page->body.find("s3"), std::string::npos);

  // SIGTERM ends the run, which must then exit with code 0.
  a.SignalAgent(SIGTERM);
  EXPECT_EQ(a.WaitExit(), 0) << a.StderrText();
}

}  // namespace
}  // namespace zelto::e2e
