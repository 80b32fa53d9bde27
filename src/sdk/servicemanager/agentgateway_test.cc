#include "sdk/servicemanager/agentgateway.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>

#include "sdk/apiclient/errors.h"
#include "sdk/httputils/http_error.h"
#include "sdk/testutil/loopback.h"
#include "sdk/testutil/recording.h"
#include "sdk/testutil/results.h"

namespace zelto::servicemanager {
namespace {

using httputils::HttpError;
using testutil::ErrOf;

// The gateway's answers come from a function each test sets, so the fixture
// keeps its own server; what it records is the same as the recording server's.
using Seen = testutil::SeenRequest;

using Responder = std::function<void(const httplib::Request&, httplib::Response&)>;

Responder Answer(int status, std::string body = "") {
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (!body.empty()) res.set_content(body, "application/json");
  };
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Responder r;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.target, req.body, req.headers});
        r = respond_;
      }
      r(req, res);
    };
    server_.Server().Get(".*", handler);
    server_.Server().Post(".*", handler);
    server_.Start();
    auto c = NewAgentGatewayClient(server_.Url("/base/"), &http_, &log_.Logger());
    ASSERT_TRUE(c.has_value());
    client_ = *c;
  }

  void Respond(Responder r) {
    std::lock_guard lock(mu_);
    respond_ = std::move(r);
  }
  std::vector<Seen> GetSeen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  testutil::LoopbackServer server_;
  httputils::HttpClient http_{std::make_shared<httputils::CurlTransport>()};
  testutil::CapturedLog log_;
  std::shared_ptr<AgentGatewayClient> client_;
  std::mutex mu_;
  Responder respond_ = Answer(200);
  std::vector<Seen> seen_;
};

constexpr const char* kExecution =
    R"({"id":"e1","execution_event":{"execution_id":"e1","service":{"service_id":"s1","service_name":"ns-svc"},)"
    R"("executed_by":"u","http_request":{"path":"/x","http_method":"POST"},"payload":{"n":12345678901234567890}},)"
    R"("status":"running","accepted_at":"2024-05-01T10:00:00Z"})";

TEST_F(GatewayTest, ClaimNextSendsTheRunnerAndDecodesTheExecution) {
  Respond(Answer(200, kExecution));
  auto got = client_->ClaimNext(Context::Background(), "r1");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->id, "e1");
  EXPECT_EQ(got->status.Str(), "running");
  EXPECT_EQ(got->execution_event.payload.Text(), R"({"n":12345678901234567890})");
  auto s = GetSeen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].method, "POST");
  EXPECT_EQ(s[0].target, "/base/agent/executions/claim-next");
  EXPECT_EQ(s[0].body, R"({"runner_id":"r1"})");
  EXPECT_EQ(s[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(s[0].Count("Authorization"), 0u);
  auto rec = log_.WithMsg("claiming next execution");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["level"], "DEBUG");
  EXPECT_EQ(rec[0]["runner_id"], "r1");
  EXPECT_EQ(rec[0]["sdk"], "zelto-sdk");
}

// An answer that names its execution but does not decode still tells the
// caller which execution the gateway now holds as claimed.
TEST_F(GatewayTest, ClaimNextReportsTheIdOfAnAnswerThatDoesNotDecode) {
  struct Case {
    std::string body;
    std::string id;  // empty: no readable ID
  } cases[] = {
      {R"({"id":"e7","status":7})", "e7"},
      {R"({"status":"running","accepted_at":"yesterday","id":"e8"})", "e8"},
      {R"({"id":"e9","execution_event":{"payload":1,"service":"s"}})", "e9"},
      {R"({"id":5,"status":7})", ""},
      {R"({"status":7})", ""},
      {R"({"id":"e10","status":)", ""},
      {R"(["e11"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Respond(Answer(200, c.body));
    auto got = client_->ClaimNext(Context::Background(), "r1");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with("failed to decode json response: "))
        << got.error().Message();
    const auto* claim = As<UndecodedClaim>(got.error());
    EXPECT_EQ(claim ? claim->execution_id : "", c.id);
  }
}

TEST_F(GatewayTest, ClaimNextWith204IsAnEmptyExecution) {
  Respond(Answer(204));
  auto got = client_->ClaimNext(Context::Background(), "r1");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, models::Execution{});
}

TEST_F(GatewayTest, MarkBodies) {
  struct Case {
    std::string name;
    std::function<Error()> call;
    std::string target, body, debug_msg;
  } cases[] = {
      {"succeeded with an object",
       [&] {
         return client_->MarkSucceeded(Context::Background(), "e1",
                                       *RawJson::Parse(R"( { "a" : 1 } )"));
       },
       "/base/agent/executions/e1/succeeded", R"({"execution_response":{"a":1}})",
       "marking execution succeeded"},
      {"succeeded with a string",
       [&] {
         return client_->MarkSucceeded(Context::Background(), "e1", *RawJson::Parse(R"("<ok>")"));
       },
       "/base/agent/executions/e1/succeeded", R"({"execution_response":"\u003cok\u003e"})",
       "marking execution succeeded"},
      {"succeeded with nothing",
       [&] { return client_->MarkSucceeded(Context::Background(), "e1", RawJson()); },
       "/base/agent/executions/e1/succeeded", "{}", "marking execution succeeded"},
      {"failed with a message",
       [&] { return client_->MarkFailed(Context::Background(), "e1", "boom & bust"); },
       "/base/agent/executions/e1/failed", R"({"message":"boom \u0026 bust"})",
       "marking execution failed"},
      {"failed without a message",
       [&] { return client_->MarkFailed(Context::Background(), "e1", ""); },
       "/base/agent/executions/e1/failed", "{}", "marking execution failed"},
      {"an id with a slash stays one segment",
       [&] { return client_->MarkFailed(Context::Background(), "a/b c", "x"); },
       "/base/agent/executions/a%2Fb%20c/failed", R"({"message":"x"})", "marking execution failed"},
  };
  for (const auto& c : cases) {
    size_t before = GetSeen().size();
    size_t records_before = log_.WithMsg(c.debug_msg).size();
    Error err = c.call();
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    auto s = GetSeen();
    ASSERT_EQ(s.size(), before + 1) << c.name;
    EXPECT_EQ(s.back().method, "POST") << c.name;
    EXPECT_EQ(s.back().target, c.target) << c.name;
    EXPECT_EQ(s.back().body, c.body) << c.name;
    EXPECT_EQ(s.back().Header("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(log_.WithMsg(c.debug_msg).size(), records_before + 1) << c.name;
  }
}

TEST_F(GatewayTest, MarkAcceptsAnExecutionOrNothingAndRejectsOtherBodies) {
  Respond(Answer(200, kExecution));
  EXPECT_FALSE(client_->MarkFailed(Context::Background(), "e1", "m"));
  Respond(Answer(200, "[1,2]"));
  Error err = client_->MarkFailed(Context::Background(), "e1", "m");
  EXPECT_TRUE(err.Message().starts_with("failed to decode json response: ")) << err.Message();
  Respond(Answer(201, kExecution));
  err = client_->MarkSucceeded(Context::Background(), "e1", RawJson());
  ASSERT_NE(As<HttpError>(err), nullptr);
  EXPECT_EQ(As<HttpError>(err)->status_code, 201);
}

TEST_F(GatewayTest, InvalidResponseIsNotSent) {
  Error err = client_->MarkSucceeded(Context::Background(), "e1", RawJson::Trusted("{not json"));
  EXPECT_TRUE(err.Message().starts_with("failed to marshal request body: ")) << err.Message();
  EXPECT_TRUE(GetSeen().empty());
}

TEST_F(GatewayTest, ExchangeApiTokenSendsBasicCredentialsAndNoBody) {
  Respond(Answer(200, R"({"token":"jwt.a.b","expires_at":"2030-01-02T03:04:05.5Z","other":1})"));
  auto got = client_->ExchangeApiToken(Context::Background(), "zt_k3y?>?");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->token, "jwt.a.b");
  EXPECT_EQ(got->expires_at.Format(), "2030-01-02T03:04:05.5Z");
  auto s = GetSeen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].method, "POST");
  EXPECT_EQ(s[0].target, "/base/token");
  EXPECT_EQ(s[0].Count("Authorization"), 1u);
  EXPECT_EQ(s[0].Header("Authorization"), "Basic X190b2tlbl9fOnp0X2szeT8+Pw==");
  EXPECT_EQ(s[0].body, "");
  EXPECT_EQ(s[0].Header("Content-Length"), "0");
  EXPECT_EQ(s[0].Count("Content-Type"), 0u);
  EXPECT_EQ(log_.WithMsg("exchanging api token").size(), 1u);

  Respond(Answer(200, R"({"token":"t"})"));
  got = client_->ExchangeApiToken(Context::Background(), "k");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->expires_at.IsZero());
}

// The token answer holds a secret: a damaged one is reported by offset and
// kind, never by its text.
TEST_F(GatewayTest, ADamagedTokenAnswerIsReportedWithoutItsText) {
  struct Case {
    std::string body, err;
  } cases[] = {
      {"{\"token\":\"s3cret\xff\"}",
       "failed to decode json response: the string at offset 9 is not valid UTF-8"},
      {"{\"token\":\"s3cret\x01\"}",
       "failed to decode json response: invalid character at offset 16 in string literal"},
      {"{\"token\":\"s3cret", "failed to decode json response: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Respond(Answer(200, c.body));
    auto got = client_->ExchangeApiToken(Context::Background(), "k");
    ASSERT_FALSE(got.has_value()) << c.err;
    EXPECT_EQ(got.error().Message(), c.err);
  }
  for (const auto& line : log_.GetLines())
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// A token answer of the wrong shape names the member, as every record does.
TEST_F(GatewayTest, ATokenAnswerOfTheWrongShapeNamesTheMember) {
  struct Case {
    std::string body, err;
  } cases[] = {
      {R"({"token":5})", "failed to decode json response: token: cannot decode number as string"},
      {R"({"token":"t","expires_at":"soon"})",
       "failed to decode json response: expires_at: cannot parse \"soon\" as RFC 3339 time"},
      {R"({"token":null,"expires_at":null})", ""},
  };
  for (const auto& c : cases) {
    Respond(Answer(200, c.body));
    auto got = client_->ExchangeApiToken(Context::Background(), "k");
    EXPECT_EQ(got ? "" : got.error().Message(), c.err) << c.body;
  }
}

TEST_F(GatewayTest, WaitForWork) {
  struct Case {
    int status;
    std::string body;
    bool want;
  } cases[] = {{200, "", true}, {200, "not even json", true}, {204, "", false}};
  for (const auto& c : cases) {
    Respond(Answer(c.status, c.body));
    auto got = client_->WaitForWork(Context::Background(), "r 1");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(GetSeen().back().method, "GET");
    EXPECT_EQ(GetSeen().back().target, "/base/agent/connect/r%201");
  }
  EXPECT_EQ(log_.WithMsg("waiting for work").size(), 3u);
}

TEST_F(GatewayTest, WaitForWorkWith202IsAnUnhandledStatus) {
  Respond(Answer(202, "queued?"));
  auto got = client_->WaitForWork(Context::Background(), "r1");
  ASSERT_FALSE(got.has_value());
  const auto* h = As<HttpError>(got.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->status_code, 202);
  EXPECT_EQ(got.error().Message(), "http request failed (202): queued?");
  auto rec = log_.WithMsg("unhandled status code");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["status_code"], 202);
  EXPECT_EQ(rec[0]["error"], "http request failed (202): queued?");
}

// Every operation, for tables over operations: the error it returns.
std::vector<std::pair<std::string, std::function<Error(AgentGatewayClient&, const Context&)>>>
GatewayOps() {
  return {
      {"WaitForWork",
       [](AgentGatewayClient& c, const Context& ctx) { return ErrOf(c.WaitForWork(ctx, "r1")); }},
      {"ClaimNext",
       [](AgentGatewayClient& c, const Context& ctx) { return ErrOf(c.ClaimNext(ctx, "r1")); }},
      {"MarkSucceeded", [](AgentGatewayClient& c,
                           const Context& ctx) { return c.MarkSucceeded(ctx, "e1", RawJson()); }},
      {"MarkFailed",
       [](AgentGatewayClient& c, const Context& ctx) { return c.MarkFailed(ctx, "e1", "m"); }},
      {"ExchangeApiToken", [](AgentGatewayClient& c,
                              const Context& ctx) { return ErrOf(c.ExchangeApiToken(ctx, "k")); }},
  };
}

TEST_F(GatewayTest, UnauthorizedKeepsTheHttpErrorReachable) {
  Respond(Answer(401, R"({"error":"token expired"})"));
  for (const auto& [name, op] : GatewayOps()) {
    Error err = op(*client_, Context::Background());
    EXPECT_TRUE(Is(err, apiclient::kErrUnauthorized)) << name << ": " << err.Message();
    const auto* h = As<HttpError>(err);
    ASSERT_NE(h, nullptr) << name;
    EXPECT_EQ(h->raw_body, R"({"error":"token expired"})") << name;
    EXPECT_EQ(err.Message(),
              R"(unauthorized: http request failed (401): {"error":"token expired"})");
  }
  EXPECT_EQ(log_.WithMsg("http request unauthorized").size(), 5u);
}

TEST_F(GatewayTest, MalformedAnswersEndInErrors) {
  std::string huge(8 << 20, '{');
  struct Case {
    std::string name;
    Responder responder;
    std::string want_prefix;     // of the error's text
    bool marks_succeed = false;  // marks accept an empty answer
  } cases[] = {
      {"server error", Answer(500, "down"), "http request failed (500): down"},
      {"not json", Answer(200, "<html>"),
       "failed to decode json response: invalid character at offset 0"},
      {"empty body", Answer(200), "failed to decode json response: unexpected end of JSON input",
       true},
      {"wrong member types", Answer(200, R"({"id":5,"token":5})"),
       "failed to decode json response: "},
      {"huge unterminated body", Answer(200, huge), "failed to decode json response: "},
      {"huge error body", Answer(503, huge), "http request failed (503): {{{{"},
      {"truncated",
       [](const httplib::Request&, httplib::Response& res) {
         res.set_content_provider(1000, "application/json",
                                  [](size_t, size_t, httplib::DataSink& sink) {
                                    sink.write(R"({"id":"e1","token":"t)", 20);
                                    return false;
                                  });
       },
       "failed to decode json response: unexpected EOF"},
  };
  auto all = GatewayOps();
  for (const auto& c : cases) {
    Respond(c.responder);
    // Every operation but WaitForWork reads the body.
    for (size_t i = 1; i < all.size(); i++) {
      Error err = all[i].second(*client_, Context::Background());
      if (c.marks_succeed && all[i].first.starts_with("Mark")) {
        EXPECT_FALSE(err) << c.name << " " << all[i].first << ": " << err.Message();
        continue;
      }
      ASSERT_TRUE(err) << c.name << " " << all[i].first;
      EXPECT_TRUE(err.Message().starts_with(c.want_prefix))
          << c.name << " " << all[i].first << ": " << err.Message().substr(0, 200);
    }
  }
}

TEST_F(GatewayTest, MissingArgumentsSendNothing) {
  struct Case {
    std::function<Error()> call;
    std::string msg;
  } cases[] = {
      {[&] { return ErrOf(client_->WaitForWork(Context::Background(), "")); },
       "runner id required"},
      {[&] { return ErrOf(client_->ClaimNext(Context::Background(), "")); }, "runner id required"},
      {[&] { return client_->MarkFailed(Context::Background(), "", "m"); },
       "execution id required"},
      {[&] { return client_->MarkSucceeded(Context::Background(), "", RawJson()); },
       "execution id required"},
      {[&] { return ErrOf(client_->ExchangeApiToken(Context::Background(), "")); },
       "api token required"},
  };
  for (const auto& c : cases) {
    size_t before = log_.WithMsg(c.msg).size();
    Error err = c.call();
    EXPECT_TRUE(err.Same(apiclient::kErrBadRequest)) << c.msg;
    auto rec = log_.WithMsg(c.msg);
    ASSERT_EQ(rec.size(), before + 1);
    EXPECT_EQ(rec.back()["level"], "ERROR");
  }
  EXPECT_TRUE(GetSeen().empty());
}

// The gateway holds the poll until the test lets it go; cancelling the
// context must end the call while the gateway still holds it.
TEST_F(GatewayTest, CancelledLongPollReturnsAtOnceWithoutALogRecord) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // released by value: the handler may still be waking up after this test's
  // locals are gone.
  Respond([&entered, released](const httplib::Request&, httplib::Response& res) {
    entered.set_value();
    released.wait();
    res.status = 204;
  });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    entered.get_future().wait();
    cancel();
  });
  auto got = client_->WaitForWork(ctx, "r1");
  bool still_held = released.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  release.set_value();
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kErrCanceled)) << got.error().Message();
  EXPECT_TRUE(still_held);
  for (const auto& r : log_.Records()) EXPECT_NE(r["level"], "ERROR") << r.dump();
}

TEST(NewAgentGatewayClient, RequiresUrlAndClient) {
  httputils::HttpClient http;
  auto a = NewAgentGatewayClient("", &http, nullptr);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Message(), "agent gateway url required");
  auto b = NewAgentGatewayClient("http://h", nullptr, nullptr);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Message(), "http client required");
  EXPECT_TRUE(NewAgentGatewayClient("http://h", &http, nullptr).has_value());
}

}  // namespace
}  // namespace zelto::servicemanager
