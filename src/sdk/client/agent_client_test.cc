#include "sdk/client/agent_client.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "sdk/testutil/loopback.h"
#include "sdk/testutil/results.h"

namespace zelto::client {
namespace {

// A gateway that refuses every request and echoes the credentials it was
// sent, as some proxies do: neither the error nor any log record may carry
// them.
TEST(AgentGatewayAuthTest, AnEchoedCredentialIsNeitherLoggedNorInTheError) {
  testutil::LoopbackServer server;
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.status = 401;
    res.set_content("invalid credentials: " + req.get_header_value("Authorization"), "text/plain");
  };
  server.Server().Get(".*", echo);
  server.Server().Post(".*", echo);
  server.Start();

  const std::string api_token = "zt_live_4f2a9c7e1b3d5f60";
  const std::string jwt = testutil::JwtExpiringIn(std::chrono::hours(1), "svc");
  const std::string basic = EncodeBase64("__token__:" + api_token);
  struct Case {
    std::string name;
    std::string injected;
    bool no_auth;
    std::string want;  // the error's text
  } cases[] = {
      {"injected gateway token", jwt, false,
       "unauthorized: http request failed (401): invalid credentials: Bearer [REDACTED]"},
      {"token exchange with the API token", "", false,
       "unauthorized: http request failed (401): invalid credentials: Basic [REDACTED]"},
      {"no-auth mode", "", true,
       "unauthorized: http request failed (401): invalid credentials: Bearer [REDACTED]"},
  };
  httputils::HttpClient http{std::make_shared<httputils::CurlTransport>()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::CapturedLog log;
    auto gw = NewRunGatewayClient(Context::Background(), server.Url(), api_token, c.injected,
                                  c.no_auth, &http, &log.Logger());
    ASSERT_TRUE(gw) << gw.error().Message();
    auto got = (*gw)->WaitForWork(Context::Background(), "r1");
    ASSERT_FALSE(got);
    std::string text = got.error().Message();
    EXPECT_TRUE(text.ends_with(c.want)) << text;
    auto lines = log.GetLines();
    ASSERT_FALSE(lines.empty());
    bool logged = false;
    for (const std::string& where : lines) {
      logged = logged || where.find("[REDACTED]") != std::string::npos;
      for (const std::string& secret : {jwt, api_token, basic}) {
        EXPECT_EQ(where.find(secret), std::string::npos) << where;
      }
    }
    EXPECT_TRUE(logged);
    for (const std::string& secret : {jwt, api_token, basic}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

// The refusal hook hears of the gateway refusing the API token itself, at
// every refused exchange, and of nothing else: not a gateway that is down,
// not a refused request after a successful exchange.
TEST(AgentGatewayAuthTest, TheRefusalHookHearsOfARefusedApiTokenOnly) {
  struct Case {
    int exchange_status;  // the answer to the token exchange
    int wait_status;      // the answer to the wait, once a token was issued
    int refusals;         // over two waits
  } cases[] = {{401, 0, 2}, {403, 0, 2}, {500, 0, 0}, {200, 401, 0}};
  const std::string jwt = testutil::JwtExpiringIn(std::chrono::hours(1), "svc");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.exchange_status) + " " + std::to_string(c.wait_status));
    testutil::LoopbackServer server;
    server.Server().Post("/token", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.exchange_status;
      res.set_content(
          c.exchange_status == 200 ? R"({"token":")" + jwt + R"("})" : R"({"error":"no"})",
          "application/json");
    });
    server.Server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.wait_status;
      res.set_content(R"({"error":"no"})", "application/json");
    });
    server.Start();
    // Its own transport, so that its connections close before the server stops.
    httputils::HttpClient http{std::make_shared<httputils::CurlTransport>()};
    std::vector<std::string> heard;
    auto gw = NewRunGatewayClient(Context::Background(), server.Url(), "tok", "", false, &http,
                                  nullptr, [&](const Error& e) { heard.push_back(e.Message()); });
    ASSERT_TRUE(gw) << gw.error().Message();
    for (int i = 0; i < 2; i++) EXPECT_FALSE((*gw)->WaitForWork(Context::Background(), "r1"));
    EXPECT_EQ(static_cast<int>(heard.size()), c.refusals);
    for (const auto& m : heard) {
      EXPECT_TRUE(m.starts_with(c.exchange_status == 401 ? "unauthorized: " : "forbidden: ")) << m;
    }
  }
}

}  // namespace
}  // namespace zelto::client
