#include "sdk/servicemanager/agentgateway.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>

#include "sdk/constants/errors.h"
#include "sdk/httputils/errors.h"
#include "sdk/testutil/loopback.h"

namespace zelto::servicemanager {
namespace {

using httputils::HTTPError;

template <typename T>
Error err_of(const Result<T>& r) {
  return r ? Error() : r.error();
}

struct Seen {
  std::string method, target, body;
  httplib::Headers headers;
  size_t count(const std::string& h) const { return headers.count(h); }
  std::string header(const std::string& h) const {
    auto it = headers.find(h);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

using Responder = std::function<void(const httplib::Request&, httplib::Response&)>;

Responder answer(int status, std::string body = "") {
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
    server_.server().Get(".*", handler);
    server_.server().Post(".*", handler);
    server_.start();
    auto c = NewAgentGatewayClient(server_.url("/base/"), &http_, &log_.logger());
    ASSERT_TRUE(c.has_value());
    client_ = *c;
  }

  void respond(Responder r) {
    std::lock_guard lock(mu_);
    respond_ = std::move(r);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  testutil::LoopbackServer server_;
  httputils::HttpClient http_{std::make_shared<httputils::CurlTransport>()};
  testutil::CapturedLog log_;
  std::shared_ptr<AgentGatewayClient> client_;
  std::mutex mu_;
  Responder respond_ = answer(200);
  std::vector<Seen> seen_;
};

constexpr const char* kExecution =
    R"({"id":"e1","execution_event":{"execution_id":"e1","service":{"service_id":"s1","service_name":"ns-svc"},)"
    R"("executed_by":"u","http_request":{"path":"/x","http_method":"POST"},"payload":{"n":12345678901234567890}},)"
    R"("status":"running","accepted_at":"2024-05-01T10:00:00Z"})";

TEST_F(GatewayTest, ClaimNextSendsTheRunnerAndDecodesTheExecution) {
  respond(answer(200, kExecution));
  auto got = client_->ClaimNext(Context::background(), "r1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->ID, "e1");
  EXPECT_EQ(got->Status.str(), "running");
  EXPECT_EQ(got->ExecutionEvent.Payload.text(), R"({"n":12345678901234567890})");
  auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].method, "POST");
  EXPECT_EQ(s[0].target, "/base/agent/executions/claim-next");
  EXPECT_EQ(s[0].body, R"({"runner_id":"r1"})");
  EXPECT_EQ(s[0].header("Content-Type"), "application/json");
  EXPECT_EQ(s[0].count("Authorization"), 0u);
  auto rec = log_.with_msg("claiming next execution");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["level"], "DEBUG");
  EXPECT_EQ(rec[0]["runner_id"], "r1");
  EXPECT_EQ(rec[0]["sdk"], "zelto-sdk");
}

// An answer that names its execution but does not decode still tells the
// caller which execution the gateway now holds as claimed.
TEST_F(GatewayTest, ClaimNextReportsTheIDOfAnAnswerThatDoesNotDecode) {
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
    respond(answer(200, c.body));
    auto got = client_->ClaimNext(Context::background(), "r1");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with("failed to decode json response: "))
        << got.error().message();
    const auto* claim = as<UndecodedClaim>(got.error());
    EXPECT_EQ(claim ? claim->ExecutionID : "", c.id);
  }
}

TEST_F(GatewayTest, ClaimNextWith204IsAnEmptyExecution) {
  respond(answer(204));
  auto got = client_->ClaimNext(Context::background(), "r1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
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
         return client_->MarkSucceeded(Context::background(), "e1",
                                       *RawJson::parse(R"( { "a" : 1 } )"));
       },
       "/base/agent/executions/e1/succeeded", R"({"execution_response":{"a":1}})",
       "marking execution succeeded"},
      {"succeeded with a string",
       [&] {
         return client_->MarkSucceeded(Context::background(), "e1", *RawJson::parse(R"("<ok>")"));
       },
       "/base/agent/executions/e1/succeeded", R"({"execution_response":"\u003cok\u003e"})",
       "marking execution succeeded"},
      {"succeeded with nothing",
       [&] { return client_->MarkSucceeded(Context::background(), "e1", RawJson()); },
       "/base/agent/executions/e1/succeeded", "{}", "marking execution succeeded"},
      {"failed with a message",
       [&] { return client_->MarkFailed(Context::background(), "e1", "boom & bust"); },
       "/base/agent/executions/e1/failed", R"({"message":"boom \u0026 bust"})",
       "marking execution failed"},
      {"failed without a message",
       [&] { return client_->MarkFailed(Context::background(), "e1", ""); },
       "/base/agent/executions/e1/failed", "{}", "marking execution failed"},
      {"an id with a slash stays one segment",
       [&] { return client_->MarkFailed(Context::background(), "a/b c", "x"); },
       "/base/agent/executions/a%2Fb%20c/failed", R"({"message":"x"})", "marking execution failed"},
  };
  for (const auto& c : cases) {
    size_t before = seen().size();
    size_t records_before = log_.with_msg(c.debug_msg).size();
    Error err = c.call();
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    auto s = seen();
    ASSERT_EQ(s.size(), before + 1) << c.name;
    EXPECT_EQ(s.back().method, "POST") << c.name;
    EXPECT_EQ(s.back().target, c.target) << c.name;
    EXPECT_EQ(s.back().body, c.body) << c.name;
    EXPECT_EQ(s.back().header("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(log_.with_msg(c.debug_msg).size(), records_before + 1) << c.name;
  }
}

TEST_F(GatewayTest, MarkAcceptsAnExecutionOrNothingAndRejectsOtherBodies) {
  respond(answer(200, kExecution));
  EXPECT_FALSE(client_->MarkFailed(Context::background(), "e1", "m"));
  respond(answer(200, "[1,2]"));
  Error err = client_->MarkFailed(Context::background(), "e1", "m");
  EXPECT_TRUE(err.message().starts_with("failed to decode json response: ")) << err.message();
  respond(answer(201, kExecution));
  err = client_->MarkSucceeded(Context::background(), "e1", RawJson());
  ASSERT_NE(as<HTTPError>(err), nullptr);
  EXPECT_EQ(as<HTTPError>(err)->StatusCode, 201);
}

TEST_F(GatewayTest, InvalidResponseIsNotSent) {
  Error err = client_->MarkSucceeded(Context::background(), "e1", RawJson::trusted("{not json"));
  EXPECT_TRUE(err.message().starts_with("failed to marshal request body: ")) << err.message();
  EXPECT_TRUE(seen().empty());
}

TEST_F(GatewayTest, ExchangeApiTokenSendsBasicCredentialsAndNoBody) {
  respond(answer(200, R"({"token":"jwt.a.b","expires_at":"2030-01-02T03:04:05.5Z","other":1})"));
  auto got = client_->ExchangeApiToken(Context::background(), "zt_k3y?>?");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Token, "jwt.a.b");
  EXPECT_EQ(got->ExpiresAt.format(), "2030-01-02T03:04:05.5Z");
  auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].method, "POST");
  EXPECT_EQ(s[0].target, "/base/token");
  EXPECT_EQ(s[0].count("Authorization"), 1u);
  EXPECT_EQ(s[0].header("Authorization"), "Basic X190b2tlbl9fOnp0X2szeT8+Pw==");
  EXPECT_EQ(s[0].body, "");
  EXPECT_EQ(s[0].header("Content-Length"), "0");
  EXPECT_EQ(s[0].count("Content-Type"), 0u);
  EXPECT_EQ(log_.with_msg("exchanging api token").size(), 1u);

  respond(answer(200, R"({"token":"t"})"));
  got = client_->ExchangeApiToken(Context::background(), "k");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->ExpiresAt.is_zero());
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
    respond(answer(200, c.body));
    auto got = client_->ExchangeApiToken(Context::background(), "k");
    ASSERT_FALSE(got.has_value()) << c.err;
    EXPECT_EQ(got.error().message(), c.err);
  }
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(GatewayTest, WaitForWork) {
  struct Case {
    int status;
    std::string body;
    bool want;
  } cases[] = {{200, "", true}, {200, "not even json", true}, {204, "", false}};
  for (const auto& c : cases) {
    respond(answer(c.status, c.body));
    auto got = client_->WaitForWork(Context::background(), "r 1");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(seen().back().method, "GET");
    EXPECT_EQ(seen().back().target, "/base/agent/connect/r%201");
  }
  EXPECT_EQ(log_.with_msg("waiting for work").size(), 3u);
}

TEST_F(GatewayTest, WaitForWorkWith202IsAnUnhandledStatus) {
  respond(answer(202, "queued?"));
  auto got = client_->WaitForWork(Context::background(), "r1");
  ASSERT_FALSE(got.has_value());
  const auto* h = as<HTTPError>(got.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->StatusCode, 202);
  EXPECT_EQ(got.error().message(), "http request failed (202): queued?");
  auto rec = log_.with_msg("unhandled status code");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["status_code"], 202);
  EXPECT_EQ(rec[0]["error"], "http request failed (202): queued?");
}

// Every operation, for tables over operations: the error it returns.
std::vector<std::pair<std::string, std::function<Error(AgentGatewayClient&, const Context&)>>>
ops() {
  return {
      {"WaitForWork",
       [](AgentGatewayClient& c, const Context& ctx) { return err_of(c.WaitForWork(ctx, "r1")); }},
      {"ClaimNext",
       [](AgentGatewayClient& c, const Context& ctx) { return err_of(c.ClaimNext(ctx, "r1")); }},
      {"MarkSucceeded", [](AgentGatewayClient& c,
                           const Context& ctx) { return c.MarkSucceeded(ctx, "e1", RawJson()); }},
      {"MarkFailed",
       [](AgentGatewayClient& c, const Context& ctx) { return c.MarkFailed(ctx, "e1", "m"); }},
      {"ExchangeApiToken", [](AgentGatewayClient& c,
                              const Context& ctx) { return err_of(c.ExchangeApiToken(ctx, "k")); }},
  };
}

TEST_F(GatewayTest, UnauthorizedKeepsTheHTTPErrorReachable) {
  respond(answer(401, R"({"error":"token expired"})"));
  for (const auto& [name, op] : ops()) {
    Error err = op(*client_, Context::background());
    EXPECT_TRUE(is(err, constants::ErrUnauthorized)) << name << ": " << err.message();
    const auto* h = as<HTTPError>(err);
    ASSERT_NE(h, nullptr) << name;
    EXPECT_EQ(h->RawBody, R"({"error":"token expired"})") << name;
    EXPECT_EQ(err.message(),
              R"(unauthorized: http request failed (401): {"error":"token expired"})");
  }
  EXPECT_EQ(log_.with_msg("http request unauthorized").size(), 5u);
}

TEST_F(GatewayTest, MalformedAnswersEndInErrors) {
  std::string huge(8 << 20, '{');
  struct Case {
    std::string name;
    Responder responder;
    std::string want_prefix;     // of the error's text
    bool marks_succeed = false;  // marks accept an empty answer
  } cases[] = {
      {"server error", answer(500, "down"), "http request failed (500): down"},
      {"not json", answer(200, "<html>"),
       "failed to decode json response: invalid character at offset 0"},
      {"empty body", answer(200), "failed to decode json response: unexpected end of JSON input",
       true},
      {"wrong member types", answer(200, R"({"id":5,"token":5})"),
       "failed to decode json response: "},
      {"huge unterminated body", answer(200, huge), "failed to decode json response: "},
      {"huge error body", answer(503, huge), "http request failed (503): {{{{"},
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
  auto all = ops();
  for (const auto& c : cases) {
    respond(c.responder);
    // Every operation but WaitForWork reads the body.
    for (size_t i = 1; i < all.size(); i++) {
      Error err = all[i].second(*client_, Context::background());
      if (c.marks_succeed && all[i].first.starts_with("Mark")) {
        EXPECT_FALSE(err) << c.name << " " << all[i].first << ": " << err.message();
        continue;
      }
      ASSERT_TRUE(err) << c.name << " " << all[i].first;
      EXPECT_TRUE(err.message().starts_with(c.want_prefix))
          << c.name << " " << all[i].first << ": " << err.message().substr(0, 200);
    }
  }
}

TEST_F(GatewayTest, MissingArgumentsSendNothing) {
  struct Case {
    std::function<Error()> call;
    std::string msg;
  } cases[] = {
      {[&] { return err_of(client_->WaitForWork(Context::background(), "")); },
       "runner id required"},
      {[&] { return err_of(client_->ClaimNext(Context::background(), "")); }, "runner id required"},
      {[&] { return client_->MarkFailed(Context::background(), "", "m"); },
       "execution id required"},
      {[&] { return client_->MarkSucceeded(Context::background(), "", RawJson()); },
       "execution id required"},
      {[&] { return err_of(client_->ExchangeApiToken(Context::background(), "")); },
       "api token required"},
  };
  for (const auto& c : cases) {
    size_t before = log_.with_msg(c.msg).size();
    Error err = c.call();
    EXPECT_TRUE(err.same(constants::ErrBadRequest)) << c.msg;
    auto rec = log_.with_msg(c.msg);
    ASSERT_EQ(rec.size(), before + 1);
    EXPECT_EQ(rec.back()["level"], "ERROR");
  }
  EXPECT_TRUE(seen().empty());
}

// The gateway holds the poll until the test lets it go; cancelling the
// context must end the call while the gateway still holds it.
TEST_F(GatewayTest, CancelledLongPollReturnsAtOnceWithoutALogRecord) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // released by value: the handler may still be waking up after this test's
  // locals are gone.
  respond([&entered, released](const httplib::Request&, httplib::Response& res) {
    entered.set_value();
    released.wait();
    res.status = 204;
  });
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  std::thread canceller([&, cancel = cancel] {
    entered.get_future().wait();
    cancel();
  });
  auto got = client_->WaitForWork(ctx, "r1");
  bool still_held = released.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  release.set_value();
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(is(got.error(), ErrCanceled)) << got.error().message();
  EXPECT_TRUE(still_held);
  for (const auto& r : log_.records()) EXPECT_NE(r["level"], "ERROR") << r.dump();
}

TEST(NewAgentGatewayClient, RequiresURLAndClient) {
  httputils::HttpClient http;
  auto a = NewAgentGatewayClient("", &http, nullptr);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "agent gateway url required");
  auto b = NewAgentGatewayClient("http://h", nullptr, nullptr);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "http client required");
  EXPECT_TRUE(NewAgentGatewayClient("http://h", &http, nullptr).has_value());
}

}  // namespace
}  // namespace zelto::servicemanager
