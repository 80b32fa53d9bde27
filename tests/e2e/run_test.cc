// The run command through the built binary, spawned by a scripted adapter
// and talking to the local development platform: token handling, routing,
// the identity check, back-off, the ways a run stops, start-up failures, and
// a long run against a gateway that fails at random.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "e2e/devplatform_fixture.h"
#include "e2e/harness.h"
#include "e2e/scripted_adapter.h"

namespace zelto::e2e {
namespace {

using Script = ScriptedAdapter::Script;

const char* kApiToken = "tok-1";
const char* kRunnerID = "runner-1";
const Json kService = {{"service_id", "svc-1"}, {"service_name", "acme-billing"}};

// The adapter's OpenAPI document: a number whose text must survive (1.10)
// and characters the documentation page must escape.
const std::string kDoc = R"({"openapi":"3.0.3","info":{"title":"Billing","version":"1.0.0",)"
                         R"("description":"a <b> & c"},"x-precise":1.10,"paths":{}})";
// kDoc as the agent writes it: the same text with <, > and & escaped.
const std::string kDocEscaped =
    R"({"openapi":"3.0.3","info":{"title":"Billing","version":"1.0.0",)"
    R"("description":"a \u003cb\u003e \u0026 c"},"x-precise":1.10,"paths":{}})";

const std::vector<std::string> kPlatformIdentity = {
    "--service-id", "svc-1",       "--namespace", "acme",        "--service-name",
    "billing",      "--api-token", kApiToken,     "--runner-id", kRunnerID};

Json execution(const std::string& id, const Json& http, const Json& service = kService) {
  return {{"id", id},
          {"execution_event",
           {{"execution_id", id},
            {"service", service},
            {"executed_by", "e2e"},
            {"http_request", http},
            {"payload", {{"n", 1}}}}},
          {"status", "running"},
          {"accepted_at", "2024-01-01T00:00:00Z"}};
}

std::vector<std::string> with_flags(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Json call(const std::string& method, const std::string& path) {
  return {{"http_method", method}, {"path", path}};
}

std::string result(const std::string& id, const Json& response) {
  return Json{{"type", "result"}, {"execution_id", id}, {"response", response}}.dump();
}

std::string failure(const std::string& id, const std::string& message) {
  return Json{{"type", "error"}, {"execution_id", id}, {"message", message}}.dump();
}

// An adapter that acknowledges the hello, answers docs requests with kDoc,
// and hands executions to on_execution (by default: {"handled": id}).
Script adapter(std::function<std::optional<std::string>(const Json& event)> on_execution = {}) {
  return [on_execution](const Json& q) -> std::optional<std::string> {
    std::string type = q.value("type", "");
    if (type == "hello") return R"({"type":"hello_ack","protocol_version":1})";
    if (type == "docs") return R"({"type":"docs_response","spec":)" + kDoc + "}";
    if (type == "execution") {
      const Json& event = q.at("event");
      if (on_execution) return on_execution(event);
      std::string id = event.value("execution_id", "");
      return result(id, {{"handled", id}});
    }
    return failure("", "unexpected request");
  };
}

// The execution ID of a gateway mark request, with its outcome, or "".
std::pair<std::string, std::string> mark_of(const Json& request) {
  std::string path = request.value("path", "");
  const std::string prefix = "/agent/executions/";
  if (!path.starts_with(prefix) || path.ends_with("/claim-next")) return {};
  std::string rest = path.substr(prefix.size());
  size_t slash = rest.rfind('/');
  return {rest.substr(0, slash), rest.substr(slash + 1)};
}

class RunTest : public ::testing::Test {
 protected:
  // A development platform for the service the agent is started for.
  std::unique_ptr<DevPlatform> platform(std::vector<std::string> args = {}) {
    args.insert(args.begin(), kPlatformIdentity.begin(), kPlatformIdentity.end());
    auto dp = std::make_unique<DevPlatform>(args);
    EXPECT_TRUE(dp->ok());
    return dp;
  }

  std::vector<std::string> run_args(const DevPlatform& dp, const std::vector<std::string>& flags) {
    std::vector<std::string> a = {
        "run",     "--log-stderr",    "--log-format",  "json",      "--log-level",
        "debug",   "--no-debug-logf", "--no-keychain", "--invoker", "pyzelto",
        "--id",    "svc-1",           "--namespace",   "acme",      "--name",
        "billing", "--gateway-url",   dp.url()};
    a.insert(a.end(), flags.begin(), flags.end());
    return a;
  }

  // The agent, spawned by a scripted adapter, with credentials from the
  // environment.
  std::unique_ptr<ScriptedAdapter> start(const DevPlatform& dp,
                                         const std::vector<std::string>& flags,
                                         Script script = adapter(), Env env = {}) {
    env.emplace("ZELTO_SERVICE_API_TOKEN", kApiToken);
    env.emplace("ZELTO_SERVICE_RUNNER_ID", kRunnerID);
    auto a = std::make_unique<ScriptedAdapter>(run_args(dp, flags), home_.path(), env,
                                               std::move(script));
    EXPECT_TRUE(a->started());
    return a;
  }

  // Waits for the agent's exit code; fails the test when it does not end.
  int exit_code(ScriptedAdapter& a, std::chrono::seconds timeout = kWaitTimeout) {
    auto code = a.wait_exit(timeout);
    EXPECT_TRUE(code.has_value()) << "the agent did not end\n" << a.stderr_text();
    return code.value_or(-1000);
  }

  testutil::TempDir home_;
};

std::vector<Json> with_msg(const std::vector<Json>& logs, const std::string& msg) {
  std::vector<Json> out;
  for (const auto& r : logs) {
    if (r.value("msg", "") == msg) out.push_back(r);
  }
  return out;
}

// Token handling, over a run that makes seven gateway requests (three
// executions: four claims and three marks).
TEST_F(RunTest, ExchangesTheApiTokenOnceAndReusesTheGatewayToken) {
  const int kOnePerRequest = -1;
  struct Case {
    std::string name;
    std::vector<std::string> platform_args, agent_flags;
    bool inject_issued;  // inject a token the platform issued
    std::string inject;  // otherwise this text, when not empty
    int exchanges;       // by the agent
    int warnings;        // "ignoring malformed injected jwt"
  } cases[] = {
      // 240 s leaves a minute above the 3-minute margin: one exchange.
      {"fresh token", {"--token-ttl-seconds", "240"}, {}, false, "", 1, 0},
      // 179 s is inside the margin from the start: every request exchanges.
      {"token inside the margin", {"--token-ttl-seconds", "179"}, {}, false, "", kOnePerRequest, 0},
      {"valid injected token", {}, {}, true, "", 0, 0},
      {"malformed injected token", {}, {}, false, "not-a-jwt", 1, 1},
      // The platform accepts the API token itself as a bearer token and no
      // token was issued: every accepted request carried the API token.
      {"no auth", {"--no-auth"}, {"--no-auth"}, false, "not-a-jwt", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dp = platform(c.platform_args);
    for (const char* id : {"e1", "e2", "e3"}) dp->enqueue(execution(id, call("POST", "/charge")));
    Env env;
    if (c.inject_issued) env["ZELTO_SERVICE_SMCP_JWT"] = " " + dp->exchange(kApiToken) + "\n";
    if (!c.inject.empty()) env["ZELTO_SERVICE_SMCP_JWT"] = c.inject;
    int before = dp->stats().at("token_exchanges").get<int>();

    auto a = start(*dp, with_flags({"--exit-when-idle"}, c.agent_flags), adapter(), env);
    EXPECT_EQ(exit_code(*a), 0) << a->stderr_text();

    Json requests = dp->requests();
    ASSERT_EQ(requests.size(), 7u) << requests.dump();
    for (const auto& q : requests) EXPECT_NE(q.at("status"), 401) << q.dump();
    EXPECT_EQ(dp->marks().size(), 3u);
    int exchanges = dp->stats().at("token_exchanges").get<int>() - before;
    EXPECT_EQ(exchanges, c.exchanges == kOnePerRequest ? 7 : c.exchanges);
    auto warnings = with_msg(a->logs(), "ignoring malformed injected jwt");
    ASSERT_EQ(static_cast<int>(warnings.size()), c.warnings);
    for (const auto& w : warnings) {
      EXPECT_EQ(w.value("level", ""), "WARN");
      EXPECT_EQ(w.value("error", ""), "malformed authorization token");
    }
  }
}

TEST_F(RunTest, RoutesDocumentationRequestsAndHandsEverythingElseToTheAdapter) {
  enum Route { kPage, kDocument, kAdapter };
  struct Case {
    std::string id;
    Json http;
    Route route;
  } cases[] = {
      {"r1", call("GET", ""), kPage},
      {"r2", call("get", "/"), kPage},
      {"r3", call("Get", "/docs"), kPage},
      {"r4", call("GET", "/openapi.json"), kDocument},
      {"r5", call("HEAD", "/docs"), kAdapter},
      {"r6", call("GET", "/Docs"), kAdapter},
      {"r7", nullptr, kAdapter},
  };
  auto dp = platform();
  for (const auto& c : cases) dp->enqueue(execution(c.id, c.http));
  auto a = start(*dp, {"--exit-when-idle"});
  ASSERT_EQ(exit_code(*a), 0) << a->stderr_text();

  // What the adapter was asked, in order, after the hello.
  std::vector<std::string> asked;
  for (const auto& q : a->requests()) {
    std::string type = q.value("type", "");
    if (type == "docs") {
      EXPECT_EQ(q.at("service"), kService);
      asked.push_back("docs");
    }
    if (type == "execution") asked.push_back(q.at("event").value("execution_id", ""));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"docs", "docs", "docs", "docs", "r5", "r6", "r7"}));

  // The bodies the agent sent with its marks, by execution.
  std::map<std::string, std::string> sent;
  for (const auto& q : dp->requests()) {
    auto [id, outcome] = mark_of(q);
    if (id.empty()) continue;
    EXPECT_EQ(outcome, "succeeded") << id;
    sent[id] = q.value("body", "");
  }
  ASSERT_EQ(sent.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string& body = sent[c.id];
    switch (c.route) {
      case kPage: {
        Json response = Json::parse(body).at("execution_response");
        ASSERT_TRUE(response.is_string()) << body;
        std::string page = response.get<std::string>();
        EXPECT_NE(page.find("<title>acme-billing \xe2\x80\x94 API Docs</title>"), std::string::npos)
            << page;
        EXPECT_NE(page.find("Redoc.init(" + kDocEscaped + ", {}, "), std::string::npos) << page;
        break;
      }
      case kDocument:
        EXPECT_EQ(body, R"({"execution_response":)" + kDocEscaped + "}");
        break;
      case kAdapter:
        EXPECT_EQ(body, R"({"execution_response":{"handled":")" + c.id + "\"}}");
        break;
    }
  }
}

TEST_F(RunTest, RefusesForeignExecutionsWithoutAskingTheAdapter) {
  const std::string kNotEnrolled = "service not enrolled for this agent";
  const std::string kMismatch = "service name mismatch";
  struct Case {
    std::string name;
    Json service, http;
    std::string message;
    std::map<std::string, std::string> attrs;
  } cases[] = {
      {"no service",
       nullptr,
       call("POST", "/charge"),
       kNotEnrolled,
       {{"serviceCfg.service_id", "svc-1"}, {"service.service_id", ""}}},
      {"other service ID",
       {{"service_id", "svc-2"}, {"service_name", "acme-billing"}},
       call("POST", "/charge"),
       kNotEnrolled,
       {{"serviceCfg.service_id", "svc-1"}, {"service.service_id", "svc-2"}}},
      {"name differs in case",
       {{"service_id", "svc-1"}, {"service_name", "Acme-billing"}},
       call("POST", "/charge"),
       kMismatch,
       {{"service_id", "svc-1"},
        {"serviceCfg.namespace", "acme"},
        {"serviceCfg.service_name", "billing"},
        {"service.service_name", "Acme-billing"}}},
      {"documentation page of another service",
       {{"service_id", "svc-1"}, {"service_name", "acme-other"}},
       call("GET", "/docs"),
       kMismatch,
       {{"service.service_name", "acme-other"}}},
      {"document without a service", nullptr, call("GET", "/openapi.json"), kNotEnrolled, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dp = platform();
    dp->enqueue(execution("x1", c.http, c.service));
    auto a = start(*dp, {"--once"});
    EXPECT_EQ(exit_code(*a), 0) << a->stderr_text();

    ASSERT_EQ(a->requests().size(), 1u) << "only the hello reaches the adapter";
    EXPECT_EQ(a->requests()[0].value("type", ""), "hello");
    EXPECT_EQ(dp->marks(),
              Json::parse(R"([{"id":"x1","outcome":"failed","message":")" + c.message + "\"}]"));
    auto refused = with_msg(a->logs(), c.message);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].value("level", ""), "ERROR");
    for (const auto& [k, v] : c.attrs) EXPECT_EQ(refused[0].value(k, "?"), v) << k;
    auto errors = with_msg(a->logs(), "encountered an error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].value("error", ""), "invoke: " + c.message);
  }
}

TEST_F(RunTest, BacksOffLinearlyAndASuccessfulCycleResetsTheCount) {
  auto dp = platform();
  // A reply of a type the agent does not know is a broken adapter, not the
  // service's answer: the cycle fails and the agent backs off.
  auto fails = [](const Json& event) -> std::optional<std::string> {
    std::string id = event.value("execution_id", "");
    if (id.starts_with("fail")) return Json{{"type", "boom " + id}}.dump();
    return result(id, "ok");
  };
  for (const char* id : {"fail1", "fail2", "fail3", "ok4"}) {
    dp->enqueue(execution(id, call("POST", "/charge")));
  }
  auto a = start(*dp, {}, adapter(fails));

  // Once ok4 is done, the drain ends on an empty queue (a successful cycle)
  // and the next cycle waits for work: only then is fail5 queued.
  bool ok4_done = false;
  ASSERT_TRUE(a->wait_log([&](const Json& r) {
    if (r.value("msg", "") == "execution complete" && r.value("execution_id", "") == "ok4") {
      ok4_done = true;
    }
    return ok4_done && r.value("msg", "") == "waiting for work";
  })) << a->stderr_text();
  dp->enqueue(execution("fail5", call("POST", "/charge")));
  ASSERT_TRUE(a->wait_log([](const Json& r) {
    return r.value("msg", "") == "encountered an error, retrying" &&
           r.value("error", "") == "invoke: unexpected reply type: boom fail5";
  })) << a->stderr_text();
  a->signal_agent(SIGTERM);
  EXPECT_EQ(exit_code(*a), 0);

  struct Retry {
    std::string error;
    int64_t count, backoff_ns;
    bool operator==(const Retry&) const = default;
  };
  std::vector<Retry> retries;
  for (const auto& r : with_msg(a->logs(), "encountered an error, retrying")) {
    EXPECT_EQ(r.value("level", ""), "ERROR");
    retries.push_back({r.value("error", ""), r.value("retry_count", int64_t{-1}),
                       r.value("backoff", int64_t{-1})});
  }
  const int64_t s = 1'000'000'000;
  const std::string boom = "invoke: unexpected reply type: boom ";
  std::vector<Retry> want = {{boom + "fail1", 1, 1 * s},
                             {boom + "fail2", 2, 2 * s},
                             {boom + "fail3", 3, 3 * s},
                             {boom + "fail5", 1, 1 * s}};
  EXPECT_TRUE(retries == want) << a->stderr_text();
  // Stopped during the back-off: nothing is logged after the retry line.
  EXPECT_EQ(a->last_log().value("msg", ""), "encountered an error, retrying");
  Json marks = dp->marks();
  ASSERT_EQ(marks.size(), 5u);
  EXPECT_EQ(marks[3],
            Json::parse(R"({"id":"ok4","outcome":"succeeded","execution_response":"ok"})"));
  EXPECT_EQ(marks[4], Json::parse(R"({"id":"fail5","outcome":"failed",)"
                                  R"("message":"unexpected reply type: boom fail5"})"));
}

// A reply of type "error" is the service's answer to that execution: it is
// marked failed and logged, and the drain goes on with no back-off.
TEST_F(RunTest, ServiceErrorRepliesDoNotStopTheDrain) {
  auto dp = platform();
  for (const char* id : {"bad1", "ok2", "bad3"}) dp->enqueue(execution(id, call("POST", "/charge")));
  auto serve = [](const Json& event) -> std::optional<std::string> {
    std::string id = event.value("execution_id", "");
    return id.starts_with("bad") ? failure(id, "invalid amount") : result(id, "ok");
  };
  auto a = start(*dp, {"--exit-when-idle"}, adapter(serve));
  ASSERT_EQ(exit_code(*a), 0) << a->stderr_text();
  EXPECT_EQ(dp->marks(), Json::parse(R"([
      {"id":"bad1","outcome":"failed","message":"invalid amount"},
      {"id":"ok2","outcome":"succeeded","execution_response":"ok"},
      {"id":"bad3","outcome":"failed","message":"invalid amount"}])"));
  std::vector<std::string> failed;
  for (const auto& r : with_msg(a->logs(), "execution failed")) {
    EXPECT_EQ(r.value("level", ""), "ERROR");
    EXPECT_EQ(r.value("error", ""), "invoke: invalid amount");
    failed.push_back(r.value("execution_id", ""));
  }
  EXPECT_EQ(failed, (std::vector<std::string>{"bad1", "bad3"}));
  EXPECT_TRUE(with_msg(a->logs(), "encountered an error").empty()) << a->stderr_text();
  EXPECT_EQ(a->last_log().value("msg", ""), "agent stopping");
  EXPECT_EQ(a->last_log().value("executions_claimed", -1), 3);
}

TEST_F(RunTest, StopsWhenIdleOrAtTheLimit) {
  struct Case {
    std::vector<std::string> flags;
    int queued;
    std::string last;
    int claimed, left, waits;
  } cases[] = {
      {{"--once"}, 2, "agent stopping", 1, 1, 0},
      {{"--once", "--max-executions", "5"}, 2, "agent stopping", 1, 1, 0},
      {{"--exit-when-idle"}, 2, "agent stopping", 2, 0, 0},
      {{"--exit-when-idle"}, 0, "agent stopping", 0, 0, 0},
      {{"--max-executions", "2"}, 3, "reached the execution limit, agent stopping", 2, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags[0] + " with " + std::to_string(c.queued) + " queued");
    auto dp = platform();
    for (int i = 0; i < c.queued; i++) {
      dp->enqueue(execution("e" + std::to_string(i), call("POST", "/charge")));
    }
    auto a = start(*dp, c.flags);
    EXPECT_EQ(exit_code(*a), 0) << a->stderr_text();
    Json last = a->last_log();
    EXPECT_EQ(last.value("msg", ""), c.last) << a->stderr_text();
    EXPECT_EQ(last.value("level", ""), "INFO");
    EXPECT_EQ(last.value("executions_claimed", -1), c.claimed);
    EXPECT_EQ(with_msg(a->logs(), "handling execution").size(), static_cast<size_t>(c.claimed));
    Json stats = dp->stats();
    EXPECT_EQ(stats.at("marks"), c.claimed);
    EXPECT_EQ(stats.at("queued"), c.left);
    EXPECT_EQ(stats.at("waits"), c.waits);
  }
}

// SIGTERM, or the adapter closing the agent's input, while the agent waits
// for work or for the adapter's reply: the run ends with exit 0, and an
// execution in progress is still reported failed with the reason.
TEST_F(RunTest, SignalOrClosedInputEndsTheRunCleanly) {
  enum Stop { kSigterm, kCloseInput };
  struct Case {
    std::string name;
    Stop stop;
    bool during_invocation;
    std::set<std::string> mark_messages;  // for the execution in progress
  } cases[] = {
      {"SIGTERM during the long poll", kSigterm, false, {}},
      {"input closed during the long poll", kCloseInput, false, {}},
      {"SIGTERM during an invocation", kSigterm, true, {"context canceled"}},
      // Whichever the waiting round trip notices first.
      {"input closed during an invocation",
       kCloseInput,
       true,
       {"context canceled", "pyzelto ipc stream closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A long poll that outlasts the agent's 35 s request timeout, so only a
    // prompt cancellation ends the run within the bound below.
    auto dp = platform({"--poll-seconds", "120"});
    auto silent = [](const Json&) -> std::optional<std::string> { return std::nullopt; };
    auto a = start(*dp, {}, adapter(silent));
    if (c.during_invocation) {
      dp->enqueue(execution("e1", call("POST", "/slow")));
      ASSERT_TRUE(
          a->wait_request([](const Json& q) { return q.value("type", "") == "execution"; }));
    } else {
      ASSERT_TRUE(dp->wait_until([&] { return dp->stats().at("waits") == 1; }));
    }
    c.stop == kSigterm ? a->signal_agent(SIGTERM) : a->close_input();
    EXPECT_EQ(exit_code(*a, std::chrono::seconds(30)), 0) << a->stderr_text();

    if (c.stop == kCloseInput) {
      EXPECT_EQ(with_msg(a->logs(), "pyzelto closed the ipc stream (EOF); shutting down").size(),
                1u);
    }
    Json marks = dp->marks();
    if (!c.during_invocation) {
      EXPECT_EQ(marks.size(), 0u);
      EXPECT_EQ(a->last_log().value("msg", ""), "agent stopping") << a->stderr_text();
      EXPECT_EQ(a->last_log().value("executions_claimed", -1), 0);
      continue;
    }
    ASSERT_EQ(marks.size(), 1u) << a->stderr_text();
    EXPECT_EQ(marks[0].value("outcome", ""), "failed");
    EXPECT_TRUE(c.mark_messages.contains(marks[0].value("message", ""))) << marks.dump();
  }
}

// Where libcurl cannot be loaded, the run ends before its loop (and before
// the adapter link) with exit 3 and the library named, instead of backing
// off for ever.
TEST_F(RunTest, AnUnloadableHttpLibraryEndsTheRunBeforeTheLoop) {
  auto dp = platform();
  testutil::TempDir libs;
  testutil::WriteFile(libs.path() + "/libcurl.so.4", "not a library");
  auto a = start(*dp, {}, adapter(), {{"LD_LIBRARY_PATH", libs.path()}});
  EXPECT_EQ(exit_code(*a), 3);
  Json last = a->last_log();
  EXPECT_EQ(last.value("msg", ""), "failed to initialize the agent gateway client")
      << a->stderr_text();
  EXPECT_EQ(last.value("level", ""), "ERROR");
  EXPECT_TRUE(last.value("error", "").starts_with("load libcurl.so.4: " + libs.path() +
                                                  "/libcurl.so.4: "))
      << last.dump();
  EXPECT_TRUE(a->requests().empty()) << "no hello: the adapter link was never started";
  EXPECT_EQ(dp->requests().size(), 0u);
}

// The credentials in a URL's user-info never reach the log.
TEST_F(RunTest, URLCredentialsAreHiddenInErrors) {
  auto dp = platform();
  std::string hostport = dp->url().substr(std::string("http://").size());
  // The later --gateway-url wins; the platform refuses the credentials'
  // host path, so the claim fails and its error quotes the URL.
  auto a = start(*dp, {"--exit-when-idle", "--gateway-url",
                       "http://runner:s3cret-pass@" + hostport + "/nowhere"});
  EXPECT_EQ(exit_code(*a), 0) << a->stderr_text();
  auto errors = with_msg(a->logs(), "encountered an error");
  ASSERT_EQ(errors.size(), 1u) << a->stderr_text();
  EXPECT_NE(errors[0].value("error", "").find("http://***@" + hostport + "/nowhere/"),
            std::string::npos)
      << errors[0].dump();
  EXPECT_EQ(a->stderr_text().find("s3cret-pass"), std::string::npos) << a->stderr_text();
}

TEST_F(RunTest, FailsToStartWithoutCredentials) {
  struct Case {
    Env env;
    std::string message;
  } cases[] = {
      {{}, "failed to get cached api token"},
      {{{"ZELTO_SERVICE_API_TOKEN", kApiToken}}, "failed to get cached runner id"},
  };
  DevPlatform dp(kPlatformIdentity);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = run_binary(run_args(dp, {}), home_.path(), c.env);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "") << "no IPC request: the adapter link was never started";
    auto lines = split_lines(r.err);
    ASSERT_FALSE(lines.empty());
    Json last = Json::parse(lines.back(), nullptr, false);
    EXPECT_EQ(last.value("msg", ""), c.message) << r.err;
    EXPECT_EQ(last.value("level", ""), "ERROR");
    EXPECT_EQ(last.value("error", ""), "password not found in the keychain");
  }
  EXPECT_EQ(dp.requests().size(), 0u);
}

TEST_F(RunTest, FailsToStartWhenTheAdapterDoesNotAnswerTheHello) {
  auto dp = platform();
  auto mute = [](const Json&) -> std::optional<std::string> { return std::nullopt; };
  auto a = start(*dp, {}, mute);
  EXPECT_EQ(exit_code(*a), 3);
  ASSERT_EQ(a->requests().size(), 1u);
  EXPECT_EQ(a->requests()[0], Json::parse(R"({"protocol_version":1,"type":"hello"})"));
  Json last = a->last_log();
  EXPECT_EQ(last.value("msg", ""), "failed to initialize the service invoker") << a->stderr_text();
  EXPECT_EQ(last.value("error", ""), "hello handshake: context deadline exceeded");
  EXPECT_EQ(dp->requests().size(), 0u) << "no work before the handshake";
}

// Several hundred executions against a gateway that fails at random.
//
// What "exactly once" means here: the agent never repeats a mark request,
// because a repeat after a lost answer could report an execution twice; its
// retries are whole cycles that claim anew. A failed claim leaves the
// execution queued at the gateway, so it is claimed later, once. Hence every
// execution is claimed exactly once and gets exactly one mark request, and it
// ends up marked exactly when that request did not fail.
//
// Wait and mark faults are errors (503) that cost a back-off of 1 s or more,
// so they are fewer; most claim faults are a spurious "queue empty" (204),
// which the agent takes as the end of a drain and answers with a short pause.
// Set ZELTO_E2E_SEED to replay a run.
TEST_F(RunTest, LosesNothingWhenTheGatewayFailsAtRandom) {
  const int kExecutions = 200;
  uint32_t seed = std::random_device{}();
  if (const char* s = std::getenv("ZELTO_E2E_SEED")) seed = static_cast<uint32_t>(std::stoul(s));
  std::cout << "fault seed: " << seed << " (ZELTO_E2E_SEED=" << seed << " replays it)\n";
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));

  auto dp = platform();
  std::map<std::string, Json> expected;  // id -> the mark the adapter's answer calls for
  for (int i = 1; i <= kExecutions; i++) {
    std::string id = "c" + std::to_string(i);
    dp->enqueue(execution(id, call("POST", "/charge")));
    expected[id] = i % 100 == 37
                       ? Json{{"id", id}, {"outcome", "failed"}, {"message", "refused " + id}}
                       : Json{{"id", id}, {"outcome", "succeeded"}, {"execution_response", i}};
  }
  auto serve = [](const Json& event) -> std::optional<std::string> {
    std::string id = event.value("execution_id", "");
    if (event.at("http_request").value("path", "") == "/ping") return result(id, "pong");
    int i = std::stoi(id.substr(1));
    return i % 100 == 37 ? failure(id, "refused " + id) : result(id, i);
  };
  dp->faults({{"seed", seed},
              {"wait", {{"share", 0.05}, {"status", 503}}},
              {"claim", Json::array({{{"share", 0.09}, {"status", 204}},
                                     {{"share", 0.01}, {"status", 503}}})},
              {"mark", {{"share", 0.02}, {"status", 503}}}});
  auto a = start(*dp, {}, adapter(serve));

  // Until every execution has had its mark request answered.
  auto answered_marks = [&] {
    std::set<std::string> ids;
    for (const auto& q : dp->requests()) {
      if (auto [id, outcome] = mark_of(q); !id.empty() && q.at("status") != 0) ids.insert(id);
    }
    return ids.size();
  };
  ASSERT_TRUE(dp->wait_until([&] { return answered_marks() == kExecutions; })) << a->stderr_text();

  // It keeps serving once the gateway recovers.
  dp->faults(Json::object());
  EXPECT_EQ(dp->invoke("GET", "/ping"), (std::pair<int, std::string>{200, "\"pong\""}));
  a->signal_agent(SIGTERM);
  ASSERT_EQ(exit_code(*a), 0) << a->stderr_text();
  Json last = a->last_log();
  EXPECT_EQ(last.value("msg", ""), "agent stopping");
  EXPECT_EQ(last.value("executions_claimed", -1), kExecutions + 1);

  // Claimed once each.
  std::multiset<std::string> handled;
  for (const auto& r : with_msg(a->logs(), "handling execution")) {
    handled.insert(r.value("execution_id", ""));
  }
  for (const auto& [id, mark] : expected) EXPECT_EQ(handled.count(id), 1u) << id;
  EXPECT_EQ(handled.size(), static_cast<size_t>(kExecutions + 1));

  // One mark request each, recorded unless it failed; nothing else refused.
  std::map<std::string, std::vector<std::pair<std::string, int>>> mark_requests;
  std::map<int, int> statuses;
  for (const auto& q : dp->requests()) {
    int status = q.at("status").get<int>();
    statuses[status]++;
    EXPECT_TRUE(status == 200 || status == 204 || status == 503) << q.dump();
    if (auto [id, outcome] = mark_of(q); !id.empty())
      mark_requests[id].push_back({outcome, status});
  }
  std::map<std::string, Json> recorded;
  for (const auto& m : dp->marks()) {
    std::string id = m.value("id", "");
    EXPECT_FALSE(recorded.contains(id)) << "marked twice: " << id;
    recorded[id] = m;
  }
  int lost_marks = 0;
  for (const auto& [id, mark] : expected) {
    SCOPED_TRACE(id);
    ASSERT_EQ(mark_requests[id].size(), 1u);
    auto [outcome, status] = mark_requests[id][0];
    EXPECT_EQ(outcome, mark.at("outcome"));
    if (status == 200) {
      EXPECT_EQ(recorded[id], mark);
    } else {
      EXPECT_FALSE(recorded.contains(id));
      lost_marks++;
    }
  }
  Json stats = dp->stats();
  EXPECT_EQ(stats.at("queued"), 0);
  std::cout << "faults injected: " << stats.at("faults_injected")
            << " (marks lost to them: " << lost_marks
            << "), back-offs: " << with_msg(a->logs(), "encountered an error, retrying").size()
            << "\n";
}

}  // namespace
}  // namespace zelto::e2e
