#include "sdk/session/session.h"

#include <gtest/gtest.h>

#include <atomic>

#include "sdk/constants/errors.h"
#include "sdk/jwkutils/jwt.h"
#include "sdk/testutil/loopback.h"

namespace zelto::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1800000000));

std::string jwt(const std::string& claims,
                const std::string& header = R"({"alg":"HS256","typ":"JWT"})") {
  return jwkutils::EncodeBase64URL(header) + "." + jwkutils::EncodeBase64URL(claims) + ".c2ln";
}

std::string jwt_exp(Clock::time_point exp) {
  return jwt(R"({"sub":"u","exp":)" +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::seconds>(exp.time_since_epoch()).count()) +
             "}");
}

struct Counting {
  std::atomic<int> calls{0};
  std::vector<Result<ZeltoToken>> results;
  LoginFn fn() {
    return [this](const Context&) -> Result<ZeltoToken> {
      int i = calls++;
      return results.at(std::min<size_t>(i, results.size() - 1));
    };
  }
};

TEST(UserSessionTest, ValidOnlyWithMoreThanThreeMinutesLeft) {
  for (auto [left, logs_in] : {std::pair{181s, false}, std::pair{180s, true}}) {
    Counting login;
    login.results = {jwt_exp(kNow + 1h)};
    testutil::CapturedLog log;
    auto s = NewUserSession(login.fn(), &log.logger(), [] { return kNow; });
    ASSERT_FALSE(s->RestoreSession(Context::background(), jwt_exp(kNow + left)));
    auto t = s->GetToken(Context::background());
    ASSERT_TRUE(t);
    EXPECT_EQ(login.calls, logs_in ? 1 : 0) << left.count();
    EXPECT_EQ(*t, logs_in ? jwt_exp(kNow + 1h) : jwt_exp(kNow + left));
  }
}

TEST(UserSessionTest, RestoreKeepsExpiredTokenAndRejectsMalformed) {
  Counting login;
  login.results = {jwt_exp(kNow + 1h)};
  testutil::CapturedLog log;
  auto s = NewUserSession(login.fn(), &log.logger(), [] { return kNow; });
  std::string expired = jwt_exp(kNow - 1h);
  EXPECT_FALSE(s->RestoreSession(Context::background(), expired));
  auto [cached, valid] = s->GetCachedToken();
  EXPECT_EQ(cached, expired);
  EXPECT_FALSE(valid);

  Error bad = s->RestoreSession(Context::background(), "not-a-jwt");
  EXPECT_TRUE(is(bad, constants::ErrMalformedAuthorizationToken));
  EXPECT_EQ(log.with_msg("failed to parse token").size(), 1u);
  EXPECT_EQ(s->GetCachedToken().first, expired);
  EXPECT_EQ(login.calls, 0);
  EXPECT_EQ(log.with_msg("restoring zelto session").size(), 2u);
}

TEST(UserSessionTest, TokenWithoutExpIsMalformedAndNextCallRetries) {
  Counting login;
  login.results = {jwt(R"({"sub":"u"})"), jwt_exp(kNow + 1h)};
  testutil::CapturedLog log;
  auto s = NewUserSession(login.fn(), &log.logger(), [] { return kNow; });
  auto first = s->GetToken(Context::background());
  ASSERT_FALSE(first);
  EXPECT_TRUE(is(first.error(), constants::ErrMalformedAuthorizationToken));
  EXPECT_EQ(log.with_msg("token missing 'exp' claim").size(), 1u);
  EXPECT_TRUE(s->GetToken(Context::background()));
  EXPECT_EQ(login.calls, 2);
  // Login always logs in, even with a valid token.
  EXPECT_TRUE(s->Login(Context::background()));
  EXPECT_EQ(login.calls, 3);
}

TEST(UserSessionTest, LoginFailureIsReturnedUnchangedAndLogged) {
  const Error boom = Error::New("exchange refused");
  Counting login;
  login.results = {Fail(boom)};
  testutil::CapturedLog log;
  auto s = NewUserSession(login.fn(), &log.logger(), [] { return kNow; });
  auto t = s->GetToken(Context::background());
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().same(boom));
  auto rec = log.with_msg("failed to log in");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["error"], "exchange refused");
  EXPECT_EQ(rec[0]["sdk"], "zelto-sdk");
  EXPECT_EQ(rec[0]["level"], "ERROR");
}

TEST(JWTTest, UnverifiedParsingRules) {
  struct Case {
    std::string token;
    bool ok;
  } cases[] = {
      {jwt(R"({"exp":1.9})"), true},
      {jwt(R"({"exp":1})", R"({"alg":"none"})"), true},
      {jwt(R"({"exp":1})", R"({"typ":"JWT"})"), false},
      {jwt(R"({"exp":1})", R"({"alg":"XX999"})"), false},
      {jwt(R"({"exp":"soon"})"), false},
      {jwt(R"({"iss":7})"), false},
      {jwt(R"({"aud":["a",1]})"), false},
      {jwt(R"({"aud":"a","nbf":3,"iat":2})"), true},
      {jwt("[1]"), false},
      {"a.b", false},
      {"a.b.c.d", false},
      {jwt(R"({"exp":1})") + "tampered", true},  // the signature is not checked
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(jwkutils::ParseRegisteredClaims(c.token)), c.ok) << c.token;
  }
  auto claims = jwkutils::ParseRegisteredClaims(jwt(R"({"exp":1.9})"));
  EXPECT_EQ(claims->exp, Clock::time_point(std::chrono::seconds(1)));
}

TEST(JWTTest, ParseClaimsUnverified) {
  auto got =
      jwkutils::ParseClaimsUnverified(jwt(R"({"exp":123456789012345678901,"sub":"x"})"), {"exp"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at("exp").text(), "123456789012345678901");
  auto missing = jwkutils::ParseClaimsUnverified(jwt(R"({"sub":"x"})"), {"exp"});
  EXPECT_EQ(missing.error().message(), "claim \"exp\" not present");
  EXPECT_EQ(jwkutils::ParseClaimsUnverified("junk", {"exp"}).error().message(), "invalid token");
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/x", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back(req.get_header_value("Authorization"));
      res.set_content("{}", "application/json");
    });
    server_.server().Post("/x", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back(req.get_header_value("Authorization"));
      posted_.push_back(req.body);
      res.set_content("{}", "application/json");
    });
    server_.start();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  testutil::LoopbackServer server_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::vector<std::string> posted_;
};

TEST_F(TransportTest, AddsBearerAndReusesTokenUntilMargin) {
  Counting login;
  auto now = std::make_shared<Clock::time_point>(kNow);
  login.results = {jwt_exp(kNow + 10min), jwt_exp(kNow + 20min)};
  auto s = NewUserSession(login.fn(), nullptr, [now] { return *now; });
  auto client = NewHTTPClient(s, nullptr);
  EXPECT_EQ(client.timeout(), 10s);
  auto req = httputils::NewRequest("GET", server_.url("/x"));
  ASSERT_TRUE(req);
  ASSERT_TRUE(client.Do(Context::background(), *req));
  ASSERT_TRUE(client.Do(Context::background(), *req));
  *now = kNow + 7min + 1s;  // 179 s left: the next request logs in again
  ASSERT_TRUE(client.Do(Context::background(), *req));
  EXPECT_EQ(login.calls, 2);
  EXPECT_EQ(seen(), (std::vector<std::string>{"Bearer " + jwt_exp(kNow + 10min),
                                              "Bearer " + jwt_exp(kNow + 10min),
                                              "Bearer " + jwt_exp(kNow + 20min)}));
  EXPECT_EQ(req->headers.Get("Authorization"), "");  // the caller's request is untouched
}

// The request helpers hand their request over; the token is added to it in
// place and the body arrives whole.
TEST_F(TransportTest, HandedOverRequestGetsTheTokenWithItsBody) {
  Counting login;
  login.results = {jwt_exp(kNow + 10min)};
  auto s = NewUserSession(login.fn(), nullptr, [] { return kNow; });
  auto client = NewHTTPClient(s, nullptr);
  std::string big(1 << 20, 'b');
  auto got = httputils::PostWithContext<int>(
      client, Context::background(), {.url = server_.url("/x"), .body = big},
      [](const httputils::Response& r) -> Result<int> { return r.status_code; });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 200);
  EXPECT_EQ(seen(), std::vector<std::string>{"Bearer " + jwt_exp(kNow + 10min)});
  std::lock_guard lock(mu_);
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0], big);
}

TEST_F(TransportTest, OwnAuthorizationPassesAndFailedSessionSendsNothing) {
  Counting login;
  login.results = {Fail(Error::New("no way"))};
  auto s = NewUserSession(login.fn(), nullptr, [] { return kNow; });
  auto client = NewHTTPClient(s, nullptr);
  auto own = httputils::NewRequest("GET", server_.url("/x"));
  own->headers.Set("Authorization", "Basic abc");
  ASSERT_TRUE(client.Do(Context::background(), *own));
  EXPECT_EQ(login.calls, 0);

  auto plain = httputils::NewRequest("GET", server_.url("/x"));
  auto r = client.Do(Context::background(), *plain);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("zelto auth: no way"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(seen(), std::vector<std::string>{"Basic abc"});
}

// A login waits on the user (a browser); the client's per-request timeout
// bounds the request, not the login that gets its token.
TEST_F(TransportTest, LoginIsNotBoundByTheRequestTimeout) {
  int calls = 0;
  auto s = NewUserSession(
      [&](const Context& ctx) -> Result<ZeltoToken> {
        calls++;
        if (ctx.wait(300ms)) return Fail(ctx.err());  // the user takes their time
        return jwt_exp(kNow + 10min);
      },
      nullptr, [] { return kNow; });
  httputils::HttpClient base(nullptr, 50ms);
  auto client = NewHTTPClient(s, &base);
  EXPECT_EQ(client.timeout(), 50ms);
  auto req = httputils::NewRequest("GET", server_.url("/x"));
  ASSERT_TRUE(req);
  auto r = client.Do(Context::background(), *req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen(), std::vector<std::string>{"Bearer " + jwt_exp(kNow + 10min)});

  // Cancelling the caller's context still ends a login at once.
  auto s2 = NewUserSession(
      [](const Context& ctx) -> Result<ZeltoToken> {
        ctx.wait(std::chrono::hours(1));
        return Fail(ctx.err());
      },
      nullptr, [] { return kNow; });
  auto client2 = NewHTTPClient(s2, &base);
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  cancel();
  auto r2 = client2.Do(ctx, *req);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(is(r2.error(), ErrCanceled)) << r2.error().message();
  EXPECT_NE(r2.error().message().find("zelto auth: "), std::string::npos);
}

}  // namespace
}  // namespace zelto::session
