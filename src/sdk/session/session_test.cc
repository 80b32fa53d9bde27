/*
 * Tests the user session's token cache and login rules, the unverified JWT claim parser, the
 * authenticating transport against a loopback HTTP server, and the path that logs in again after a
 * 401. Each session gets a clock fixed at kNow (or a shared, movable one) and a scripted Counting
 * login, and tokens are built by JwtExp, so a test controls both the expiry Expiry reads and the
 * number of logins. Transport tests go through NewHttpClient and compare the Authorization value
 * of every request the server received.
 */
#include "sdk/session/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "base/base64.h"
#include "sdk/apiclient/errors.h"
#include "sdk/jwt/jwt.h"
#include "sdk/testutil/loopback.h"

namespace zelto::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The single instant every session clock returns, so each token's remaining life is an exact
// offset from it rather than from the wall clock.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1800000000));

// Three dot-separated base64url segments; the third is a fixed literal, which is enough because
// ParseRegisteredClaims does not check signatures (see the "tampered" case).
std::string Jwt(const std::string& claims,
                const std::string& header = R"({"alg":"HS256","typ":"JWT"})") {
  return EncodeBase64Url(header) + "." + EncodeBase64Url(claims) + ".c2ln";
}

// The exp claim is written as whole seconds since the epoch; duration_cast truncates, so kNow + 1h
// gives exp 1800003600.
std::string JwtExp(Clock::time_point exp) {
  return Jwt(R"({"sub":"u","exp":)" +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::seconds>(exp.time_since_epoch()).count()) +
             "}");
}

// A scripted LoginFn that counts every call, failed ones included.
struct Counting {
  std::atomic<int> calls{0};
  std::vector<Result<ZeltoToken>> results;
  LoginFn Fn() {
    return [this](const Context&) -> Result<ZeltoToken> {
      int i = calls++;
      // Call i gets results[i], and calls past the end repeat the last result: with two results,
      // the third call gets the second again. results must not be empty, or size() - 1 wraps and
      // at() throws.
      return results.at(std::min<size_t>(i, results.size() - 1));
    };
  }
};

TEST(UserSessionTest, ValidOnlyWithMoreThanThreeMinutesLeft) {
  // Checks the kTokenMargin boundary: HasCachedToken needs strictly more than 180 s left, so 181 s
  // keeps the restored token while 180 s makes GetToken log in.
  for (auto [left, logs_in] : {std::pair{181s, false}, std::pair{180s, true}}) {
    Counting login;
    login.results = {JwtExp(kNow + 1h)};
    testutil::CapturedLog log;
    auto s = NewUserSession(login.Fn(), &log.Logger(), [] { return kNow; });
    // An empty Error tests false, so ASSERT_FALSE here means the restore succeeded.
    ASSERT_FALSE(s->RestoreSession(Context::Background(), JwtExp(kNow + left)));
    auto t = s->GetToken(Context::Background());
    ASSERT_TRUE(t);
    EXPECT_EQ(login.calls, logs_in ? 1 : 0) << left.count();
    EXPECT_EQ(*t, logs_in ? JwtExp(kNow + 1h) : JwtExp(kNow + left));
  }
}

// RestoreSession only requires a parsable exp, not a future one: the expired token is cached and
// GetCachedToken reports it as not valid.
TEST(UserSessionTest, RestoreKeepsExpiredTokenAndRejectsMalformed) {
  Counting login;
  login.results = {JwtExp(kNow + 1h)};
  testutil::CapturedLog log;
  auto s = NewUserSession(login.Fn(), &log.Logger(), [] { return kNow; });
  std::string expired = JwtExp(kNow - 1h);
  EXPECT_FALSE(s->RestoreSession(Context::Background(), expired));
  auto [cached, valid] = s->GetCachedToken();
  EXPECT_EQ(cached, expired);
  EXPECT_FALSE(valid);

  // Expiry fails before the lock is taken, so the cache keeps the earlier token. Both restores log
  // "restoring zelto session" because the debug line comes before the parse.
  Error bad = s->RestoreSession(Context::Background(), "not-a-jwt");
  EXPECT_TRUE(Is(bad, apiclient::kErrMalformedAuthorizationToken));
  EXPECT_EQ(log.WithMsg("failed to parse token").size(), 1u);
  EXPECT_EQ(s->GetCachedToken().first, expired);
  EXPECT_EQ(login.calls, 0);
  EXPECT_EQ(log.WithMsg("restoring zelto session").size(), 2u);
}

// The first token has no exp, so LoginLocked fails before caching anything, and the next GetToken
// calls the login again and gets the second scripted result.
TEST(UserSessionTest, TokenWithoutExpIsMalformedAndNextCallRetries) {
  Counting login;
  login.results = {Jwt(R"({"sub":"u"})"), JwtExp(kNow + 1h)};
  testutil::CapturedLog log;
  auto s = NewUserSession(login.Fn(), &log.Logger(), [] { return kNow; });
  auto first = s->GetToken(Context::Background());
  ASSERT_FALSE(first);
  EXPECT_TRUE(Is(first.error(), apiclient::kErrMalformedAuthorizationToken));
  EXPECT_EQ(log.WithMsg("token missing 'exp' claim").size(), 1u);
  EXPECT_TRUE(s->GetToken(Context::Background()));
  EXPECT_EQ(login.calls, 2);
  // Login always logs in, even with a valid token.
  EXPECT_TRUE(s->Login(Context::Background()));
  EXPECT_EQ(login.calls, 3);
}

// The login's own error comes back as the same object, not wrapped. The record also carries the
// "sdk" field that NewUserSession's logger adds.
TEST(UserSessionTest, LoginFailureIsReturnedUnchangedAndLogged) {
  const Error boom = Error::New("exchange refused");
  Counting login;
  login.results = {Fail(boom)};
  testutil::CapturedLog log;
  auto s = NewUserSession(login.Fn(), &log.Logger(), [] { return kNow; });
  auto t = s->GetToken(Context::Background());
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Same(boom));
  auto rec = log.WithMsg("failed to log in");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["error"], "exchange refused");
  EXPECT_EQ(rec[0]["sdk"], "zelto-sdk");
  EXPECT_EQ(rec[0]["level"], "ERROR");
}

TEST(JwtTest, UnverifiedParsingRules) {
  struct Case {
    std::string token;
    bool ok;
  } cases[] = {
      {Jwt(R"({"exp":1.9})"), true},
      {Jwt(R"({"exp":1})", R"({"alg":"none"})"), true},
      {Jwt(R"({"exp":1})", R"({"typ":"JWT"})"), false},
      {Jwt(R"({"exp":1})", R"({"alg":"XX999"})"), false},
      {Jwt(R"({"exp":"soon"})"), false},
      {Jwt(R"({"iss":7})"), false},
      {Jwt(R"({"aud":["a",1]})"), false},
      {Jwt(R"({"aud":"a","nbf":3,"iat":2})"), true},
      {Jwt("[1]"), false},
      {"a.b", false},
      {"a.b.c.d", false},
      {Jwt(R"({"exp":1})") + "tampered", true},  // the signature is not checked
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(jwt::ParseRegisteredClaims(c.token)), c.ok) << c.token;
  }
  auto claims = jwt::ParseRegisteredClaims(Jwt(R"({"exp":1.9})"));
  EXPECT_EQ(claims->exp, Clock::time_point(std::chrono::seconds(1)));
}

// Only the requested claims are returned. An exp beyond 64-bit range is kept as its raw text, and
// a missing claim is named in the error.
TEST(JwtTest, ParseClaimsUnverified) {
  auto got = jwt::ParseClaimsUnverified(Jwt(R"({"exp":123456789012345678901,"sub":"x"})"), {"exp"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at("exp").Text(), "123456789012345678901");
  auto missing = jwt::ParseClaimsUnverified(Jwt(R"({"sub":"x"})"), {"exp"});
  EXPECT_EQ(missing.error().Message(), "claim \"exp\" not present");
  EXPECT_EQ(jwt::ParseClaimsUnverified("junk", {"exp"}).error().Message(), "invalid token");
}

// The handlers run on the server's threads, so seen_ and posted_ are guarded by mu_.
// get_header_value records an empty string for a request sent without Authorization.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Server().Get("/x", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back(req.get_header_value("Authorization"));
      res.set_content("{}", "application/json");
    });
    server_.Server().Post("/x", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back(req.get_header_value("Authorization"));
      posted_.push_back(req.body);
      res.set_content("{}", "application/json");
    });
    server_.Start();
  }
  // Returns a copy taken under the lock, so the caller can compare it after requests have finished
  // without racing the handlers.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  testutil::LoopbackServer server_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::vector<std::string> posted_;
};

// The first token expires at kNow + 10 min. It is reused until the clock moves to kNow + 7 min 1
// s, where 179 s remain, which is within the 180 s margin; the third request then logs in and gets
// the second scripted token.
TEST_F(TransportTest, AddsBearerAndReusesTokenUntilMargin) {
  Counting login;
  auto now = std::make_shared<Clock::time_point>(kNow);
  login.results = {JwtExp(kNow + 10min), JwtExp(kNow + 20min)};
  auto s = NewUserSession(login.Fn(), nullptr, [now] { return *now; });
  auto client = NewHttpClient(s, nullptr);
  // A client built without a base gets the 10 s fallback timeout.
  EXPECT_EQ(client.Timeout(), 10s);
  auto req = httputils::NewRequest("GET", server_.Url("/x"));
  ASSERT_TRUE(req);
  ASSERT_TRUE(client.Do(Context::Background(), *req));
  ASSERT_TRUE(client.Do(Context::Background(), *req));
  *now = kNow + 7min + 1s;  // 179 s left: the next request logs in again
  ASSERT_TRUE(client.Do(Context::Background(), *req));
  EXPECT_EQ(login.calls, 2);
  EXPECT_EQ(Seen(), (std::vector<std::string>{"Bearer " + JwtExp(kNow + 10min),
                                              "Bearer " + JwtExp(kNow + 10min),
                                              "Bearer " + JwtExp(kNow + 20min)}));
  // The session headers go onto a copy or into Prepare's added headers, so the caller's request
  // object keeps no Authorization.
  EXPECT_EQ(req->headers.Get("Authorization"), "");  // the caller's request is untouched
}

// The request helpers hand their request over; the token is added to it in
// place and the body arrives whole.
TEST_F(TransportTest, HandedOverRequestGetsTheTokenWithItsBody) {
  Counting login;
  login.results = {JwtExp(kNow + 10min)};
  auto s = NewUserSession(login.Fn(), nullptr, [] { return kNow; });
  auto client = NewHttpClient(s, nullptr);
  // A 1 MiB body checks that adding the token to a handed-over request does not drop or cut its
  // body.
  std::string big(1 << 20, 'b');
  auto got = httputils::Post<int>(
      client, Context::Background(), {.url = server_.Url("/x"), .body = big},
      [](const httputils::Response& r) -> Result<int> { return r.status_code; });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 200);
  EXPECT_EQ(Seen(), std::vector<std::string>{"Bearer " + JwtExp(kNow + 10min)});
  std::lock_guard lock(mu_);
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0], big);
}

// A request with its own Authorization skips the session, so no login runs. A plain request whose
// login fails is never sent: the server sees only the Basic request, and the error carries
// AuthFailure's "zelto auth: " prefix.
TEST_F(TransportTest, OwnAuthorizationPassesAndFailedSessionSendsNothing) {
  Counting login;
  login.results = {Fail(Error::New("no way"))};
  auto s = NewUserSession(login.Fn(), nullptr, [] { return kNow; });
  auto client = NewHttpClient(s, nullptr);
  auto own = httputils::NewRequest("GET", server_.Url("/x"));
  own->headers.Set("Authorization", "Basic abc");
  ASSERT_TRUE(client.Do(Context::Background(), *own));
  EXPECT_EQ(login.calls, 0);

  auto plain = httputils::NewRequest("GET", server_.Url("/x"));
  auto r = client.Do(Context::Background(), *plain);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("zelto auth: no way"), std::string::npos)
      << r.error().Message();
  EXPECT_EQ(Seen(), std::vector<std::string>{"Basic abc"});
}

// A login waits on the user (a browser); the client's per-request timeout
// bounds the request, not the login that gets its token.
TEST_F(TransportTest, LoginIsNotBoundByTheRequestTimeout) {
  int calls = 0;
  auto s = NewUserSession(
      [&](const Context& ctx) -> Result<ZeltoToken> {
        calls++;
        // The user takes their time: far longer than the request's timeout.
        if (ctx.Wait(2s)) return Fail(ctx.Err());
        return JwtExp(kNow + 10min);
      },
      nullptr, [] { return kNow; });
  // Loose enough for the request itself on a loaded machine under the
  // sanitizers; a login bound by it would still end long before its 2 s.
  httputils::HttpClient base(nullptr, 500ms);
  auto client = NewHttpClient(s, &base);
  EXPECT_EQ(client.Timeout(), 500ms);
  auto req = httputils::NewRequest("GET", server_.Url("/x"));
  ASSERT_TRUE(req);
  auto r = client.Do(Context::Background(), *req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Seen(), std::vector<std::string>{"Bearer " + JwtExp(kNow + 10min)});

  // Cancelling the caller's context still ends a login at once.
  auto s2 = NewUserSession(
      [](const Context& ctx) -> Result<ZeltoToken> {
        ctx.Wait(std::chrono::hours(1));
        return Fail(ctx.Err());
      },
      nullptr, [] { return kNow; });
  auto client2 = NewHttpClient(s2, &base);
  // The context is cancelled before Do, so the login's Wait returns at once; the cancellation
  // error comes back wrapped by AuthFailure.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r2 = client2.Do(ctx, *req);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(Is(r2.error(), kErrCanceled)) << r2.error().Message();
  EXPECT_NE(r2.error().Message().find("zelto auth: "), std::string::npos);
}

// The platform refuses (401) a token it no longer knows. A token the session
// was restored with is then dropped: the refused hook runs, one login gets a
// fresh token, and the request goes once more with it. A token of a login
// (or a caller's own credentials) keeps its 401, and no command logs in
// twice for a refusal.
TEST(RefusedSessionTest, OneLoginForARefusedRestoredToken) {
  // Both tokens have far more than the 180 s margin left at kNow, so only a 401 can make the
  // session give them up.
  const std::string restored = JwtExp(kNow + 30min), fresh = JwtExp(kNow + 40min);
  struct Case {
    std::string name;
    bool restore;
    std::set<std::string> refused;  // tokens the server answers 401 to
    std::string hook_error;         // empty: the hook lets the login go on
    std::string own_auth;           // the request's own Authorization
    std::vector<std::string> seen;  // Authorization of each request the server got
    std::string outcome;            // "<status>" or the error
    int logins, hooks;
    bool hook = true;  // whether the session is given a refused hook
  };
  // Trace of "the hook stops the login": the restored token gets a 401, and Refused marks
  // relogged_ and returns the hook's error, wrapped as "zelto auth: ...". On the second send the
  // restored token is still cached; its 401 then finds relogged_ set with an unchanged cache, so
  // Refused returns nullopt and the 401 stands, with no second hook call.
  const std::vector<Case> cases = {
      {"restored token refused",
       true,
       {restored},
       "",
       "",
       {"Bearer " + restored, "Bearer " + fresh, "Bearer " + fresh},
       "200",
       1,
       1},
      {"a login's token refused",
       false,
       {fresh},
       "",
       "",
       {"Bearer " + fresh, "Bearer " + fresh},
       "401",
       1,
       0},
      {"the fresh token refused too",
       true,
       {restored, fresh},
       "",
       "",
       {"Bearer " + restored, "Bearer " + fresh, "Bearer " + fresh},
       "401",
       1,
       1},
      {"the hook stops the login",
       true,
       {restored},
       "refused, and no browser",
       "",
       {"Bearer " + restored, "Bearer " + restored},
       "zelto auth: refused, and no browser",
       0,
       1},
      {"a caller's own credentials",
       true,
       {"x"},
       "",
       "Basic eA==",
       {"Basic eA==", "Basic eA=="},
       "401",
       0,
       0},
      {"not refused", true, {}, "", "", {"Bearer " + restored, "Bearer " + restored}, "200", 0, 0},
      // A session no one told what a refusal means (the agent's) keeps it.
      {"no refused hook",
       true,
       {restored},
       "",
       "",
       {"Bearer " + restored, "Bearer " + restored},
       "401",
       0,
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LoopbackServer server;
    std::mutex mu;
    std::vector<std::string> seen, bodies;
    server.Server().Post("/guarded", [&](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mu);
      std::string auth = q.get_header_value("Authorization");
      seen.push_back(auth);
      bodies.push_back(q.body);
      // The Basic credential is matched against the entry "x". Any other value has its first 7
      // characters ("Bearer ") removed before it is looked up among the refused tokens.
      bool refuse =
          auth == "Basic eA==" ? c.refused.contains("x") : c.refused.contains(auth.substr(7));
      r.status = refuse ? 401 : 200;
    });
    server.Start();
    Counting login;
    login.results = {fresh};
    auto s = NewUserSession(login.Fn(), nullptr, [] { return kNow; });
    int hooks = 0;
    if (c.hook) {
      s->OnRefused([&](const ZeltoToken& t) {
        hooks++;
        EXPECT_EQ(t, restored);
        return c.hook_error.empty() ? Error() : Error::New(c.hook_error);
      });
    }
    if (c.restore) {
      ASSERT_FALSE(s->RestoreSession(Context::Background(), restored));
    }
    auto client = NewHttpClient(s, nullptr);
    // Each send builds a new request. An error is cut down to the part from "zelto auth" on, so
    // outcome ignores whatever the client puts before it.
    auto send = [&]() -> std::string {
      auto req = httputils::NewRequest("POST", server.Url("/guarded"), "payload");
      if (!c.own_auth.empty()) req->headers.Set("Authorization", c.own_auth);
      auto r = client.Do(Context::Background(), *req);
      if (!r) return r.error().Message().substr(r.error().Message().find("zelto auth"));
      return std::to_string(r->status_code);
    };
    EXPECT_EQ(send(), c.outcome);
    // A later request of the same command: never a second login.
    (void)send();
    EXPECT_EQ(login.calls, c.logins);
    EXPECT_EQ(hooks, c.hooks);
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, c.seen);
    // Every request, retried ones included, arrived with its full body.
    for (const auto& b : bodies) EXPECT_EQ(b, "payload");
  }
}

// Requests refused the restored token while the new login ran get that
// login's token without another login.
TEST(RefusedSessionTest, LaterRefusalsOfTheSameTokenShareTheLogin) {
  // Calls Refused directly. After the first refusal, relogged_ is set; a second refusal of the
  // restored token gets the cached fresh token, which differs and is still valid, without another
  // login. A refusal of fresh is not of the restored token, so it stands.
  const std::string restored = JwtExp(kNow + 30min), fresh = JwtExp(kNow + 40min);
  Counting login;
  login.results = {fresh};
  auto s = NewUserSession(login.Fn(), nullptr, [] { return kNow; });
  s->OnRefused([](const ZeltoToken&) { return Error(); });
  ASSERT_FALSE(s->RestoreSession(Context::Background(), restored));
  auto first = s->Refused(Context::Background(), restored);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::optional<ZeltoToken>(fresh));
  auto second = s->Refused(Context::Background(), restored);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::optional<ZeltoToken>(fresh));
  auto of_fresh = s->Refused(Context::Background(), fresh);
  ASSERT_TRUE(of_fresh);
  EXPECT_EQ(*of_fresh, std::nullopt);
  EXPECT_EQ(login.calls, 1);
  EXPECT_EQ(s->GetCachedToken(), (std::pair<ZeltoToken, bool>{fresh, true}));
}

// A refused restored token whose new login fails leaves no token behind:
// the next request logs in (and so asks the user) rather than sending the
// refused one again.
TEST(RefusedSessionTest, AFailedLoginDropsTheRefusedToken) {
  // Refused clears the cache before LoginLocked runs, so the failed login leaves an empty, invalid
  // token. Its error comes back unwrapped, because only Reconsider adds "zelto auth: ".
  const std::string restored = JwtExp(kNow + 30min);
  Counting login;
  login.results = {Fail(Error::New("browser closed"))};
  auto s = NewUserSession(login.Fn(), nullptr, [] { return kNow; });
  s->OnRefused([](const ZeltoToken&) { return Error(); });
  ASSERT_FALSE(s->RestoreSession(Context::Background(), restored));
  auto r = s->Refused(Context::Background(), restored);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "browser closed");
  EXPECT_EQ(s->GetCachedToken(), (std::pair<ZeltoToken, bool>{"", false}));
}

}  // namespace
}  // namespace zelto::session
