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
const char* kRunnerId = "runner-1";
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
    "billing",      "--api-token", kApiToken,     "--runner-id", kRunnerId};

Json Execution(const std::string& id, const Json& http, const Json& service = kService) {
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

Json Call(const std::string& method, const std::string& path) {
  return {{"http_method", method}, {"path", path}};
}

std::string Result(const std::string& id, const Json& response) {
  return Json{{"type", "result"}, {"execution_id", id}, {"response", response}}.dump();
}

std::string Failure(const std::string& id, const std::string& message) {
  return Json{{"type", "error"}, {"execution_id", id}, {"message", message}}.dump();
}

// An adapter that acknowledges the hello, answers docs requests with kDoc,
// and hands executions to on_execution (by default: {"handled": id}).
Script Adapter(std::function<std::optional<std::string>(const Json& event)> on_execution = {}) {
  return [on_execution](const Json& q) -> std::optional<std::string> {
    std::string type = q.value("type", "");
    if (type == "hello") return R"({"type":"hello_ack","protocol_version":1})";
    if (type == "docs") return R"({"type":"docs_response","spec":)" + kDoc + "}";
    if (type == "execution") {
      const Json& event = q.at("event");
      if (on_execution) return on_execution(event);
      std::string id = event.value("execution_id", "");
      return Result(id, {{"handled", id}});
    }
    return Failure("", "unexpected request");
  };
}

// The execution ID of a gateway mark request, with its outcome, or "".
std::pair<std::string, std::string> MarkOf(const Json& request) {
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
  std::unique_ptr<DevPlatform> Platform(std::vector<std::string> args = {}) {
    args.insert(args.begin(), kPlatformIdentity.begin(), kPlatformIdentity.end());
    auto dp = std::make_unique<DevPlatform>(args);
    EXPECT_TRUE(dp->Ok());
    return dp;
  }

  std::vector<std::string> RunArgs(const DevPlatform& dp, const std::vector<std::string>& flags) {
    std::vector<std::string> a = {
        "run",     "--log-stderr",    "--log-format",  "json",      "--log-level",
        "debug",   "--no-debug-logf", "--no-keychain", "--invoker", "pyzelto",
        "--id",    "svc-1",           "--namespace",   "acme",      "--name",
        "billing", "--gateway-url",   dp.Url()};
    a.insert(a.end(), flags.begin(), flags.end());
    return a;
  }

  // The agent, spawned by a scripted adapter, with credentials from the
  // environment.
  std::unique_ptr<ScriptedAdapter> Start(const DevPlatform& dp,
                                         const std::vector<std::string>& flags,
                                         Script script = Adapter(), Env env = {}) {
    env.emplace("ZELTO_SERVICE_API_TOKEN", kApiToken);
    env.emplace("ZELTO_SERVICE_RUNNER_ID", kRunnerId);
    auto a =
        std::make_unique<ScriptedAdapter>(RunArgs(dp, flags), home_.Path(), env, std::move(script));
    EXPECT_TRUE(a->Started());
    return a;
  }

  // Waits for the agent's exit code; fails the test when it does not end.
  int ExitCode(ScriptedAdapter& a, std::chrono::seconds timeout = kWaitTimeout) {
    auto code = a.WaitExit(timeout);
    EXPECT_TRUE(code.has_value()) << "the agent did not end\n" << a.StderrText();
    return code.value_or(-1000);
  }

  testutil::TempDir home_;
};

std::vector<Json> WithMsg(const std::vector<Json>& logs, const std::string& msg) {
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
    auto dp = Platform(c.platform_args);
    for (const char* id : {"e1", "e2", "e3"}) dp->Enqueue(Execution(id, Call("POST", "/charge")));
    Env env;
    if (c.inject_issued) env["ZELTO_SERVICE_SMCP_JWT"] = " " + dp->Exchange(kApiToken) + "\n";
    if (!c.inject.empty()) env["ZELTO_SERVICE_SMCP_JWT"] = c.inject;
    int before = dp->Stats().at("token_exchanges").get<int>();

    auto a = Start(*dp, With({"--exit-when-idle"}, c.agent_flags), Adapter(), env);
    EXPECT_EQ(ExitCode(*a), 0) << a->StderrText();

    Json requests = dp->Requests();
    ASSERT_EQ(requests.size(), 7u) << requests.dump();
    for (const auto& q : requests) EXPECT_NE(q.at("status"), 401) << q.dump();
    EXPECT_EQ(dp->Marks().size(), 3u);
    int exchanges = dp->Stats().at("token_exchanges").get<int>() - before;
    EXPECT_EQ(exchanges, c.exchanges == kOnePerRequest ? 7 : c.exchanges);
    auto warnings = WithMsg(a->Logs(), "ignoring malformed injected jwt");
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
      {"r1", Call("GET", ""), kPage},
      {"r2", Call("get", "/"), kPage},
      {"r3", Call("Get", "/docs"), kPage},
      {"r4", Call("GET", "/openapi.json"), kDocument},
      {"r5", Call("HEAD", "/docs"), kAdapter},
      {"r6", Call("GET", "/Docs"), kAdapter},
      {"r7", nullptr, kAdapter},
  };
  auto dp = Platform();
  for (const auto& c : cases) dp->Enqueue(Execution(c.id, c.http));
  auto a = Start(*dp, {"--exit-when-idle"});
  ASSERT_EQ(ExitCode(*a), 0) << a->StderrText();

  // What the adapter was asked, in order, after the hello.
  std::vector<std::string> asked;
  for (const auto& q : a->Requests()) {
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
  for (const auto& q : dp->Requests()) {
    auto [id, outcome] = MarkOf(q);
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
        EXPECT_NE(page.find("Redoc.init(" + kDocEscaped + ", {sanitize: true}, "),
                  std::string::npos)
            << page;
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
       Call("POST", "/charge"),
       kNotEnrolled,
       {{"serviceCfg.service_id", "svc-1"}, {"service.service_id", ""}}},
      {"other service ID",
       {{"service_id", "svc-2"}, {"service_name", "acme-billing"}},
       Call("POST", "/charge"),
       kNotEnrolled,
       {{"serviceCfg.service_id", "svc-1"}, {"service.service_id", "svc-2"}}},
      {"name differs in case",
       {{"service_id", "svc-1"}, {"service_name", "Acme-billing"}},
       Call("POST", "/charge"),
       kMismatch,
       {{"service_id", "svc-1"},
        {"serviceCfg.namespace", "acme"},
        {"serviceCfg.service_name", "billing"},
        {"service.service_name", "Acme-billing"}}},
      {"documentation page of another service",
       {{"service_id", "svc-1"}, {"service_name", "acme-other"}},
       Call("GET", "/docs"),
       kMismatch,
       {{"service.service_name", "acme-other"}}},
      {"document without a service", nullptr, Call("GET", "/openapi.json"), kNotEnrolled, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dp = Platform();
    dp->Enqueue(Execution("x1", c.http, c.service));
    auto a = Start(*dp, {"--once"});
    EXPECT_EQ(ExitCode(*a), 0) << a->StderrText();

    ASSERT_EQ(a->Requests().size(), 1u) << "only the hello reaches the adapter";
    EXPECT_EQ(a->Requests()[0].value("type", ""), "hello");
    EXPECT_EQ(dp->Marks(),
              Json::parse(R"([{"id":"x1","outcome":"failed","message":")" + c.message + "\"}]"));
    auto refused = WithMsg(a->Logs(), c.message);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].value("level", ""), "ERROR");
    for (const auto& [k, v] : c.attrs) EXPECT_EQ(refused[0].value(k, "?"), v) << k;
    auto errors = WithMsg(a->Logs(), "encountered an error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].value("error", ""), "invoke: " + c.message);
  }
}

TEST_F(RunTest, BacksOffLinearlyAndASuccessfulCycleResetsTheCount) {
  auto dp = Platform();
  // A reply of a type the agent does not know is a broken adapter, not the
  // service's answer: the cycle fails and the agent backs off.
  auto fails = [](const Json& event) -> std::optional<std::string> {
    std::string id = event.value("execution_id", "");
    if (id.starts_with("fail")) return Json{{"type", "boom " + id}}.dump();
    return Result(id, "ok");
  };
  for (const char* id : {"fail1", "fail2", "fail3", "ok4"}) {
    dp->Enqueue(Execution(id, Call("POST", "/charge")));
  }
  auto a = Start(*dp, {}, Adapter(fails));

  // Once ok4 is done, the drain ends on an empty queue (a successful cycle)
  // and the next cycle waits for work: only then is fail5 queued.
  bool ok4_done = false;
  ASSERT_TRUE(a->WaitLog([&](const Json& r) {
    if (r.value("msg", "") == "execution complete" && r.value("execution_id", "") == "ok4") {
      ok4_done = true;
    }
    return ok4_done && r.value("msg", "") == "waiting for work";
  })) << a->StderrText();
  dp->Enqueue(Execution("fail5", Call("POST", "/charge")));
  ASSERT_TRUE(a->WaitLog([](const Json& r) {
    return r.value("msg", "") == "encountered an error, retrying" &&
           r.value("error", "") == "invoke: unexpected reply type: boom fail5";
  })) << a->StderrText();
  a->SignalAgent(SIGTERM);
  EXPECT_EQ(ExitCode(*a), 0);

  struct Retry {
    std::string error;
    int64_t count, backoff_ns;
    bool operator==(const Retry&) const = default;
  };
  std::vector<Retry> retries;
  for (const auto& r : WithMsg(a->Logs(), "encountered an error, retrying")) {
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
  EXPECT_TRUE(retries == want) << a->StderrText();
  // Stopped during the back-off: nothing is logged after the retry line.
  EXPECT_EQ(a->LastLog().value("msg", ""), "encountered an error, retrying");
  Json marks = dp->Marks();
  ASSERT_EQ(marks.size(), 5u);
  EXPECT_EQ(marks[3],
            Json::parse(R"({"id":"ok4","outcome":"succeeded","execution_response":"ok"})"));
  EXPECT_EQ(marks[4], Json::parse(R"({"id":"fail5","outcome":"failed",)"
                                  R"("message":"unexpected reply type: boom fail5"})"));
}

// A reply of type "error" is the service's answer to that execution: it is
// marked failed and logged, and the drain goes on with no back-off.
TEST_F(RunTest, ServiceErrorRepliesDoNotStopTheDrain) {
  auto dp = Platform();
  for (const char* id : {"bad1", "ok2", "bad3"})
    dp->Enqueue(Execution(id, Call("POST", "/charge")));
  auto serve = [](const Json& event) -> std::optional<std::string> {
    std::string id = event.value("execution_id", "");
    return id.starts_with("bad") ? Failure(id, "invalid amount") : Result(id, "ok");
  };
  auto a = Start(*dp, {"--exit-when-idle"}, Adapter(serve));
  ASSERT_EQ(ExitCode(*a), 0) << a->StderrText();
  EXPECT_EQ(dp->Marks(), Json::parse(R"([
      {"id":"bad1","outcome":"failed","message":"invalid amount"},
      {"id":"ok2","outcome":"succeeded","execution_response":"ok"},
      {"id":"bad3","outcome":"failed","message":"invalid amount"}])"));
  std::vector<std::string> failed;
  for (const auto& r : WithMsg(a->Logs(), "execution failed")) {
    EXPECT_EQ(r.value("level", ""), "ERROR");
    EXPECT_EQ(r.value("error", ""), "invoke: invalid amount");
    failed.push_back(r.value("execution_id", ""));
  }
  EXPECT_EQ(failed, (std::vector<std::string>{"bad1", "bad3"}));
  EXPECT_TRUE(WithMsg(a->Logs(), "encountered an error").empty()) << a->StderrText();
  EXPECT_EQ(a->LastLog().value("msg", ""), "agent stopping");
  EXPECT_EQ(a->LastLog().value("executions_claimed", -1), 3);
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
    auto dp = Platform();
    for (int i = 0; i < c.queued; i++) {
      dp->Enqueue(Execution(std::string("e").append(std::to_string(i)), Call("POST", "/charge")));
    }
    auto a = Start(*dp, c.flags);
    EXPECT_EQ(ExitCode(*a), 0) << a->StderrText();
    Json last = a->LastLog();
    EXPECT_EQ(last.value("msg", ""), c.last) << a->StderrText();
    EXPECT_EQ(last.value("level", ""), "INFO");
    EXPECT_EQ(last.value("executions_claimed", -1), c.claimed);
    EXPECT_EQ(WithMsg(a->Logs(), "handling execution").size(), static_cast<size_t>(c.claimed));
    Json stats = dp->Stats();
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
    auto dp = Platform({"--poll-seconds", "120"});
    auto silent = [](const Json&) -> std::optional<std::string> { return std::nullopt; };
    auto a = Start(*dp, {}, Adapter(silent));
    if (c.during_invocation) {
      dp->Enqueue(Execution("e1", Call("POST", "/slow")));
      ASSERT_TRUE(a->WaitRequest([](const Json& q) { return q.value("type", "") == "execution"; }));
    } else {
      ASSERT_TRUE(dp->WaitUntil([&] { return dp->Stats().at("waits") == 1; }));
    }
    c.stop == kSigterm ? a->SignalAgent(SIGTERM) : a->CloseInput();
    EXPECT_EQ(ExitCode(*a, std::chrono::seconds(30)), 0) << a->StderrText();

    if (c.stop == kCloseInput) {
      EXPECT_EQ(WithMsg(a->Logs(), "pyzelto closed the ipc stream (EOF); shutting down").size(),
                1u);
    }
    Json marks = dp->Marks();
    if (!c.during_invocation) {
      EXPECT_EQ(marks.size(), 0u);
      EXPECT_EQ(a->LastLog().value("msg", ""), "agent stopping") << a->StderrText();
      EXPECT_EQ(a->LastLog().value("executions_claimed", -1), 0);
      continue;
    }
    ASSERT_EQ(marks.size(), 1u) << a->StderrText();
    EXPECT_EQ(marks[0].value("outcome", ""), "failed");
    EXPECT_TRUE(c.mark_messages.contains(marks[0].value("message", ""))) << marks.dump();
  }
}

// Where libcurl cannot be loaded, the run ends before its loop (and before
// the adapter link) with exit 3 and the library named, instead of backing
// off for ever.
TEST_F(RunTest, AnUnloadableHttpLibraryEndsTheRunBeforeTheLoop) {
  auto dp = Platform();
  testutil::TempDir libs;
  testutil::WriteFile(libs.Path() + "/libcurl.so.4", "not a library");
  auto a = Start(*dp, {}, Adapter(), {{"LD_LIBRARY_PATH", libs.Path()}});
  EXPECT_EQ(ExitCode(*a), 3);
  Json last = a->LastLog();
  EXPECT_EQ(last.value("msg", ""), "failed to initialize the agent gateway client")
      << a->StderrText();
  EXPECT_EQ(last.value("level", ""), "ERROR");
  EXPECT_TRUE(
      last.value("error", "").starts_with("load libcurl.so.4: " + libs.Path() + "/libcurl.so.4: "))
      << last.dump();
  EXPECT_TRUE(a->Requests().empty()) << "no hello: the adapter link was never started";
  EXPECT_EQ(dp->Requests().size(), 0u);
}

// The credentials in a URL's user-info never reach the log.
TEST_F(RunTest, UrlCredentialsAreHiddenInErrors) {
  auto dp = Platform();
  std::string hostport = dp->Url().substr(std::string("http://").size());
  // The later --gateway-url wins; the platform refuses the credentials'
  // host path, so the claim fails and its error quotes the URL.
  auto a = Start(*dp, {"--exit-when-idle", "--gateway-url",
                       "http://runner:s3cret-pass@" + hostport + "/nowhere"});
  EXPECT_EQ(ExitCode(*a), 0) << a->StderrText();
  auto errors = WithMsg(a->Logs(), "encountered an error");
  ASSERT_EQ(errors.size(), 1u) << a->StderrText();
  EXPECT_NE(errors[0].value("error", "").find("http://***@" + hostport + "/nowhere/"),
            std::string::npos)
      << errors[0].dump();
  EXPECT_EQ(a->StderrText().find("s3cret-pass"), std::string::npos) << a->StderrText();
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
    auto r = RunBinary(RunArgs(dp, {}), home_.Path(), c.env);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "") << "no IPC request: the adapter link was never started";
    // The failure's record, then one naming the enroll command to run.
    auto lines = SplitLines(r.err);
    ASSERT_GE(lines.size(), 2u);
    Json failure = Json::parse(lines[lines.size() - 2], nullptr, false);
    EXPECT_EQ(failure.value("msg", ""), c.message) << r.err;
    EXPECT_EQ(failure.value("level", ""), "ERROR");
    EXPECT_EQ(failure.value("error", ""), "password not found in the keychain");
    Json hint = Json::parse(lines.back(), nullptr, false);
    EXPECT_EQ(hint.value("level", ""), "ERROR");
    EXPECT_TRUE(hint.value("msg", "").find("is not enrolled on this machine; to enroll it, run: "
                                           "zelto-service-agent enroll --namespace ") !=
                std::string::npos)
        << r.err;
  }
  EXPECT_EQ(dp.Requests().size(), 0u);
}

TEST_F(RunTest, FailsToStartWhenTheAdapterDoesNotAnswerTheHello) {
  auto dp = Platform();
  auto mute = [](const Json&) -> std::optional<std::string> { return std::nullopt; };
  auto a = Start(*dp, {}, mute);
  EXPECT_EQ(ExitCode(*a), 3);
  ASSERT_EQ(a->Requests().size(), 1u);
  EXPECT_EQ(a->Requests()[0], Json::parse(R"({"protocol_version":1,"type":"hello"})"));
  Json last = a->LastLog();
  EXPECT_EQ(last.value("msg", ""), "failed to initialize the service invoker") << a->StderrText();
  EXPECT_EQ(last.value("error", ""), "hello handshake: context deadline exceeded");
  EXPECT_EQ(dp->Requests().size(), 0u) << "no work before the handshake";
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

  auto dp = Platform();
  std::map<std::string, Json> expected;  // id -> the mark the adapter's answer calls for
  for (int i = 1; i <= kExecutions; i++) {
    std::string id = std::string("c").append(std::to_string(i));
    dp->Enqueue(Execution(id, Call("POST", "/charge")));
    expected[id] = i % 100 == 37
                       ? Json{{"id", id}, {"outcome", "failed"}, {"message", "refused " + id}}
                       : Json{{"id", id}, {"outcome", "succeeded"}, {"execution_response", i}};
  }
  auto serve = [](const Json& event) -> std::optional<std::string> {
    std::string id = event.value("execution_id", "");
    if (event.at("http_request").value("path", "") == "/ping") return Result(id, "pong");
    int i = std::stoi(id.substr(1));
    return i % 100 == 37 ? Failure(id, "refused " + id) : Result(id, i);
  };
  dp->Faults({{"seed", seed},
              {"wait", {{"share", 0.05}, {"status", 503}}},
              {"claim", Json::array({{{"share", 0.09}, {"status", 204}},
                                     {{"share", 0.01}, {"status", 503}}})},
              {"mark", {{"share", 0.02}, {"status", 503}}}});
  auto a = Start(*dp, {}, Adapter(serve));

  // Until every execution has had its mark request answered.
  auto answered_marks = [&] {
    std::set<std::string> ids;
    for (const auto& q : dp->Requests()) {
      if (auto [id, outcome] = MarkOf(q); !id.empty() && q.at("status") != 0) ids.insert(id);
    }
    return ids.size();
  };
  ASSERT_TRUE(dp->WaitUntil([&] { return answered_marks() == kExecutions; })) << a->StderrText();

  // It keeps serving once the gateway recovers.
  dp->Faults(Json::object());
  EXPECT_EQ(dp->Invoke("GET", "/ping"), (std::pair<int, std::string>{200, "\"pong\""}));
  a->SignalAgent(SIGTERM);
  ASSERT_EQ(ExitCode(*a), 0) << a->StderrText();
  Json last = a->LastLog();
  EXPECT_EQ(last.value("msg", ""), "agent stopping");
  EXPECT_EQ(last.value("executions_claimed", -1), kExecutions + 1);

  // Claimed once each.
  std::multiset<std::string> handled;
  for (const auto& r : WithMsg(a->Logs(), "handling execution")) {
    handled.insert(r.value("execution_id", ""));
  }
  for (const auto& [id, mark] : expected) EXPECT_EQ(handled.count(id), 1u) << id;
  EXPECT_EQ(handled.size(), static_cast<size_t>(kExecutions + 1));

  // One mark request each, recorded unless it failed; nothing else refused.
  std::map<std::string, std::vector<std::pair<std::string, int>>> mark_requests;
  std::map<int, int> statuses;
  for (const auto& q : dp->Requests()) {
    int status = q.at("status").get<int>();
    statuses[status]++;
    EXPECT_TRUE(status == 200 || status == 204 || status == 503) << q.dump();
    if (auto [id, outcome] = MarkOf(q); !id.empty()) mark_requests[id].push_back({outcome, status});
  }
  std::map<std::string, Json> recorded;
  for (const auto& m : dp->Marks()) {
    std::string id = m.value("id", "");
    EXPECT_FALSE(recorded.contains(id)) << "marked twice: " << id;
    recorded[id] = m;
  }
  int lost_marks = 0;
  for (const auto& [id, mark] : expected) {
    SCOPED_TRACE(id);
    ASSERT_EQ(mark_requests[id].size(), 1u);
    auto [outcome, status] = mark_requests[id][0];
    EXPECT_EQ(outcome, mark.at("outcome").get<std::string>());
    if (status == 200) {
      EXPECT_EQ(recorded[id], mark);
    } else {
      EXPECT_FALSE(recorded.contains(id));
      lost_marks++;
    }
  }
  Json stats = dp->Stats();
  EXPECT_EQ(stats.at("queued"), 0);
  std::cout << "faults injected: " << stats.at("faults_injected")
            << " (marks lost to them: " << lost_marks
            << "), back-offs: " << WithMsg(a->Logs(), "encountered an error, retrying").size()
            << "\n";
}

}  // namespace
}  // namespace zelto::e2e
