/*
 * Checks the bundle against a recording server whose answers are keyed by request line.
 * Construction sends nothing, and the first request runs the session's single login. Later
 * requests through either client reuse that token. A failed login stops the request before
 * anything is sent, and construction enforces its argument checks.
 */
#include "sdk/client/zelto.h"

#include <gtest/gtest.h>

#include <atomic>

#include "sdk/testutil/recording.h"
#include "sdk/testutil/results.h"

namespace zelto::client {
namespace {

using testutil::JwtExpiringIn;

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetAnswer("GET /api/user", {200, R"({"id":"u1","name":"ann","email":"a@x"})"});
    server_.SetAnswer("GET /cp/runners/r1", {200, R"({"id":"r1"})"});
    // The login function counts its calls in logins_ and returns a token valid for an hour, so one
    // login stays usable for the whole test.
    session_ = session::NewUserSession(
        [this](const Context&) -> Result<session::ZeltoToken> {
          logins_++;
          return token_;
        },
        nullptr);
  }

  const Context ctx_ = Context::Background();
  testutil::RecordingServer server_;
  httputils::HttpClient base_{std::make_shared<httputils::CurlTransport>()};
  const std::string token_ = JwtExpiringIn(std::chrono::hours(1));
  std::atomic<int> logins_{0};
  std::shared_ptr<session::Session> session_;
};

TEST_F(BundleTest, OneLazyLoginServesBothClients) {
  auto c = NewZeltoClient(server_.Url("/api"), server_.Url("/cp/"), session_, &base_, nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // Nothing reached the server and no login ran: construction is lazy.
  EXPECT_TRUE(server_.Seen().empty());
  EXPECT_EQ(logins_, 0);
  EXPECT_EQ((*c)->Session(), session_);
  ASSERT_NE((*c)->Permissions(), nullptr);
  ASSERT_NE((*c)->ServiceManager(), nullptr);

  auto user = (*c)->Permissions()->GetUser(ctx_);
  ASSERT_TRUE(user.has_value()) << user.error().Message();
  EXPECT_EQ(user->name, "ann");
  EXPECT_EQ(logins_, 1);
  auto runner = (*c)->ServiceManager()->GetRunner(ctx_, "r1");
  ASSERT_TRUE(runner.has_value()) << runner.error().Message();
  EXPECT_EQ(runner->id, "r1");
  // Still one login, because the control-plane request reused the token fetched for the
  // permissions request.
  EXPECT_EQ(logins_, 1);

  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Line(), "GET /api/user");
  EXPECT_EQ(seen[1].Line(), "GET /cp/runners/r1");
  // Both requests carry the identical bearer token, showing that the two clients share one
  // session-backed HTTP client.
  for (const auto& s : seen) EXPECT_EQ(s.Header("Authorization"), "Bearer " + token_);
}

TEST_F(BundleTest, AFailedLoginSendsNothing) {
  auto failing = session::NewUserSession(
      [](const Context&) -> Result<session::ZeltoToken> { return Fail(Error::New("no browser")); },
      nullptr);
  auto c = NewZeltoClient(server_.Url("/api"), "", failing, &base_, nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto user = (*c)->Permissions()->GetUser(ctx_);
  ASSERT_FALSE(user.has_value());
  // The session's login failure surfaces inside the request's error, prefixed "zelto auth: ".
  EXPECT_NE(user.error().Message().find("zelto auth: no browser"), std::string::npos)
      << user.error().Message();
  // The failed login means no request was sent at all.
  EXPECT_TRUE(server_.Seen().empty());
}

TEST_F(BundleTest, ConstructionChecks) {
  auto no_cp = NewZeltoClient(server_.Url("/api"), "", session_, &base_, nullptr);
  ASSERT_TRUE(no_cp.has_value()) << no_cp.error().Message();
  EXPECT_EQ((*no_cp)->ServiceManager(), nullptr);
  EXPECT_NE((*no_cp)->Permissions(), nullptr);

  // A null base client falls back to the default one, and a request through it still succeeds.
  auto no_base = NewZeltoClient(server_.Url("/api"), "", session_, nullptr, nullptr);
  ASSERT_TRUE(no_base.has_value()) << no_base.error().Message();
  auto user = (*no_base)->Permissions()->GetUser(ctx_);
  EXPECT_TRUE(user.has_value()) << user.error().Message();

  EXPECT_EQ(NewZeltoClient(server_.Url("/api"), "", nullptr, &base_, nullptr).error().Message(),
            "zelto session required");
  // The control-plane URL is valid here, so the error comes from the permissions client's own
  // check on the empty zelto URL.
  EXPECT_EQ(NewZeltoClient("", server_.Url("/cp"), session_, &base_, nullptr).error().Message(),
            "zelto url required");
}

}  // namespace
}  // namespace zelto::client
