/*
 * Runs the HTTP client against a local server: Do and the JSON helpers, header merging, the
 * process-wide user agent, status checks, JSON decoding, and connection reuse. It also covers
 * redirects, bodies cut short, cancellation, timeouts, requests rejected before sending, broken
 * reused connections, and hiding URL credentials in errors. HttpTest adds a catch-all handler in
 * Start() that answers with the status and body named in the query and records every request under
 * a mutex. Tests that need special routes register them before calling Start().
 */
#include "sdk/httputils/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "sdk/httputils/json_requests.h"
#include "sdk/httputils/url.h"
#include "sdk/testutil/loopback.h"
#include "sdk/testutil/scripted_server.h"

namespace zelto::httputils {

// The JSON decoding target; with the WITH_DEFAULT macro, a member missing from the input keeps its
// default, so {"a":2} decodes to {2, ""}.
struct Thing {
  int a = 0;
  std::string s;
  bool operator==(const Thing&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Thing, a, s)

namespace {

using testutil::LoopbackServer;

// Returns "<absent>" for a missing header, so a failed expectation can tell a missing header apart
// from an empty one.
std::string HeaderValue(const httplib::Headers& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() ? "<absent>" : it->second;
}

// What the server saw of one request.
struct Seen {
  std::string method, path, body;
  httplib::Headers headers;
  // The client's source port. Equal ports across requests show that one connection was reused.
  int remote_port = 0;
};

class HttpTest : public ::testing::Test {
 protected:
  // Registers, after whatever the test registered, a handler that answers
  // every method on every path with the status and body named in the query
  // ("status", "body") and records the request; then starts the server.
  void Start() {
    // The handler runs on server threads, so the record is appended under mu_ while the test
    // thread may be reading it.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.body, req.headers, req.remote_port});
      }
      // With no status parameter the answer is 200; with no body parameter no content is set, so
      // the response body is empty.
      res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
      if (req.has_param("body")) res.set_content(req.get_param_value("body"), "application/json");
    };
    auto& s = server_.Server();
    // The ".*" pattern matches every path, so any route a test did not register ends up here.
    s.Get(".*", handler);
    s.Post(".*", handler);
    s.Delete(".*", handler);
    s.Put(".*", handler);
    server_.Start();
  }

  std::vector<Seen> GetSeen() {
    std::lock_guard lock(mu_);
    // Returns a copy taken under the lock, so callers can read it while the server keeps
    // recording.
    return seen_;
  }

  // Query parameters are how a test tells the catch-all handler which status and body to answer
  // with.
  std::string Url(const std::string& path, QueryParams q = {}) {
    return *AddQueryParams(server_.Url(path), q);
  }

  LoopbackServer server_;
  // Its own transport, so that its connections close before the server stops.
  HttpClient client_{std::make_shared<CurlTransport>()};
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// The handler sees the status line text ("201 Created"), the content type set by the server, and
// the raw body.
TEST_F(HttpTest, DoSendsTheRequestAndHandsOverTheResponse) {
  Start();
  ResponseHandler<std::string> handler = [](const Response& r) -> Result<std::string> {
    return r.status + "|" + r.headers.Get("content-type") + "|" + r.body;
  };
  auto got = Do<std::string>(client_, Context::Background(),
                             {.method = "PUT",
                              .url = Url("/a/b", {{"status", {"201"}}, {"body", {"{}"}}}),
                              .headers = {{"x-one", {"1", "2"}}, {"accept", {"text/plain"}}},
                              .extra_headers = {{"X-ONE", {"3"}}},
                              .body = "data"},
                             handler);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "201 Created|application/json|{}");
  auto s = GetSeen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].method, "PUT");
  EXPECT_EQ(s[0].path, "/a/b");
  EXPECT_EQ(s[0].body, "data");
  std::vector<std::string> ones;
  for (auto [it, end] = s[0].headers.equal_range("X-One"); it != end; ++it)
    ones.push_back(it->second);
  // The values of headers and extra_headers for one name all arrive, regardless of name case:
  // first those from headers, then those from extra_headers.
  EXPECT_EQ(ones, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(s[0].headers.find("Accept")->second, "text/plain");
  // No Expect header is sent, so the body goes out without waiting for a 100 Continue.
  EXPECT_EQ(s[0].headers.count("Expect"), 0u);
}

TEST_F(HttpTest, PostWithoutBodyHasLengthZeroAndNoContentType) {
  Start();
  auto got = PostJsonNoBody<EmptyResp>(client_, Context::Background(),
                                       {.url = Url("/p"), .expected = 200});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto s = GetSeen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].method, "POST");
  EXPECT_EQ(s[0].headers.count("Content-Type"), 0u);
  // A POST with no body still sends Content-Length 0 and no Content-Type.
  EXPECT_EQ(HeaderValue(s[0].headers, "Content-Length"), std::string("0"));
  // No User-Agent is sent while none is set; the user-agent test resets it to "" at its end.
  EXPECT_EQ(s[0].headers.count("User-Agent"), 0u);
}

TEST_F(HttpTest, TheSetUserAgentGoesWithEveryRequestThatNamesNone) {
  Start();
  // The user agent is process-wide state, which is why it is reset at the end of this test.
  SetUserAgent("zelto-service-agent/1.2.3 (linux; amd64)");
  struct Case {
    std::string method;
    Header headers;
    std::string want;
  } cases[] = {
      {"GET", {}, "zelto-service-agent/1.2.3 (linux; amd64)"},
      {"POST", {}, "zelto-service-agent/1.2.3 (linux; amd64)"},
      {"DELETE", {}, "zelto-service-agent/1.2.3 (linux; amd64)"},
      {"GET", {{"User-Agent", {"own/1"}}}, "own/1"},
  };
  for (const auto& c : cases) {
    auto req = NewRequest(c.method, Url("/ua"),
                          c.method == "POST" ? std::optional<std::string>("{}") : std::nullopt);
    ASSERT_TRUE(req) << req.error().Message();
    // This replaces the request's headers, so only the last case supplies a User-Agent of its own.
    req->headers = c.headers;
    auto resp = client_.Do(Context::Background(), *req);
    ASSERT_TRUE(resp) << resp.error().Message();
  }
  SetUserAgent("");
  auto s = GetSeen();
  ASSERT_EQ(s.size(), std::size(cases));
  for (size_t i = 0; i < s.size(); i++) {
    SCOPED_TRACE(cases[i].method);
    // Exactly one User-Agent arrives: a header the caller names replaces the set one and is not
    // added next to it.
    EXPECT_EQ(s[i].headers.count("User-Agent"), 1u);
    EXPECT_EQ(HeaderValue(s[i].headers, "User-Agent"), cases[i].want);
  }
}

// g++ 12 at -O3 takes the table below for one whose strings may be destroyed
// before they are built (a false -Wmaybe-uninitialized, in array and vector
// form alike); nothing else in the file is exempt.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_F(HttpTest, StandardJsonHandler) {
  // The rows cover several rules. Unknown members are ignored, and an empty body decodes to the
  // zero value. Only the first JSON value is read, so trailing text is ignored. An expected status
  // of 0 accepts any status; otherwise the status must match exactly, and a mismatch yields the
  // HttpError text.
  Start();
  struct Case {
    std::string name;
    int status;
    std::string body;
    int expected;
    Thing want;
    std::string err;  // empty: success
  } cases[] = {
      {"match", 200, R"({"a":1,"s":"x","extra":[1]})", 200, {1, "x"}, ""},
      {"empty body is the zero value", 200, "", 200, {}, ""},
      {"only the first value", 200, R"({"a":2} {"a":3} trailing junk)", 200, {2, ""}, ""},
      {"any status when expected is 0", 500, R"({"a":4})", 0, {4, ""}, ""},
      {"exact status only", 200, R"({"a":1})", 201, {}, R"(http request failed (200): {"a":1})"},
      {"status text without a body",
       503,
       "",
       200,
       {},
       "http request failed (503): 503 Service Unavailable"},
      {"not json",
       200,
       "<html>",
       200,
       {},
       "failed to decode json response: invalid character at offset 0 looking for beginning of "
       "value"},
      {"truncated json",
       200,
       R"({"a":1)",
       200,
       {},
       "failed to decode json response: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    QueryParams q{{"status", {std::to_string(c.status)}}};
    // An empty body leaves out the body parameter, so the server sends no content at all.
    if (!c.body.empty()) q["body"] = {c.body};
    auto got = GetJson<Thing>(client_, Context::Background(),
                              {.url = Url("/j", q), .expected = c.expected});
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
}
#pragma GCC diagnostic pop

TEST_F(HttpTest, WrongMemberTypeIsADecodingFailure) {
  Start();
  auto got = GetJson<Thing>(client_, Context::Background(),
                            {.url = Url("/j", {{"body", {R"({"a":"x"})"}}}), .expected = 200});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("failed to decode json response: "))
      << got.error().Message();
}

TEST_F(HttpTest, EmptyBodiesGiveEmptyResults) {
  Start();
  // The catch-all answers /l with 200 and no body, and an empty body decodes to an empty vector.
  auto list = GetJson<std::vector<Thing>>(client_, Context::Background(),
                                          {.url = Url("/l"), .expected = 200});
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  auto del = DeleteJson<EmptyResp>(client_, Context::Background(),
                                   {.url = Url("/d", {{"status", {"204"}}}), .expected = 204});
  ASSERT_TRUE(del.has_value()) << del.error().Message();
  EXPECT_EQ(GetSeen().back().method, "DELETE");
}

TEST_F(HttpTest, DoJsonContentType) {
  Start();
  Header mine{{"Content-Type", {"application/vnd.x+json"}}};
  Header before = mine;
  auto a =
      PostJson<EmptyResp>(client_, Context::Background(),
                          {.url = Url("/c"), .headers = mine, .expected = 200}, Thing{7, "<&>"});
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  // PostJson must not add its default Content-Type to the caller's Header object.
  EXPECT_EQ(mine, before);
  auto b = DoJson<EmptyResp>(client_, Context::Background(),
                             {.method = "PUT", .url = Url("/c"), .expected = 200}, Thing{8, ""});
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  auto s = GetSeen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(HeaderValue(s[0].headers, "Content-Type"), std::string("application/vnd.x+json"));
  EXPECT_EQ(s[0].body, R"({"a":7,"s":"\u003c\u0026\u003e"})");
  // With no Content-Type given, DoJson sends application/json.
  EXPECT_EQ(HeaderValue(s[1].headers, "Content-Type"), std::string("application/json"));
  EXPECT_EQ(s[1].body, R"({"a":8,"s":""})");
}

struct Unencodable {};
// ToJson for this type always fails, so encoding the request body cannot succeed.
Result<std::string> ToJson(const Unencodable&) { return Fail(Error::New("no JSON form")); }

TEST_F(HttpTest, MarshalFailureSendsNothing) {
  Start();
  auto got = PostJson<EmptyResp>(client_, Context::Background(),
                                 {.url = Url("/m"), .expected = 200}, Unencodable{});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "failed to marshal request body: no JSON form");
  // The encoding failure ends the call before any request is sent, so the server records nothing.
  EXPECT_TRUE(GetSeen().empty());
}

TEST_F(HttpTest, LargeBodyGoesOutWithoutExpect) {
  Start();
  // 3 << 20 is 3,145,728 bytes, enough to check that a large body arrives whole with no Expect
  // header.
  std::string big(3 << 20, 'x');
  auto got =
      Do<int>(client_, Context::Background(), {.method = "POST", .url = Url("/big"), .body = big},
              ResponseHandler<int>([](const Response& r) -> Result<int> { return r.status_code; }));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto s = GetSeen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].body.size(), big.size());
  EXPECT_EQ(s[0].headers.count("Expect"), 0u);
}

TEST_F(HttpTest, ConnectionsAreReused) {
  Start();
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(
        GetJson<EmptyResp>(client_, Context::Background(), {.url = Url("/r"), .expected = 200})
            .has_value());
  }
  auto s = GetSeen();
  ASSERT_EQ(s.size(), 3u);
  // The same client port on all three requests means the three GETs shared one connection.
  EXPECT_EQ(s[0].remote_port, s[1].remote_port);
  EXPECT_EQ(s[1].remote_port, s[2].remote_port);
}

TEST_F(HttpTest, RedirectsAreNotFollowed) {
  std::atomic<int> other_hits = 0;
  // Both routes are registered before Start, so they match ahead of the catch-all handler.
  server_.Server().Get("/from", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/other", 302);
  });
  server_.Server().Get("/other",
                       [&](const httplib::Request&, httplib::Response&) { other_hits++; });
  Start();
  auto got = GetJson<EmptyResp>(
      client_, Context::Background(),
      {.url = server_.Url("/from"), .headers = {{"Authorization", {"Bearer t"}}}, .expected = 200});
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(As<HttpError>(got.error()), nullptr);
  // The client stops at the 302 and reports it as an HttpError, because 302 is not the expected
  // status.
  EXPECT_EQ(As<HttpError>(got.error())->status_code, 302);
  // /other is never requested, so the Authorization header never goes to the redirect target.
  EXPECT_EQ(other_hits.load(), 0);
}

// A body cut short after the headers: the answer is reported with the read
// failure, never as a success.
TEST_F(HttpTest, TruncatedBody) {
  // Each handler declares 100 bytes of content, writes the first 14 and then returns false to
  // abort, so the connection closes 86 bytes short.
  auto cut = [](int status) {
    return [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content_provider(100, "application/json",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(R"({"a":1,"s":"xx)", 14);
                                 return false;  // abort: the connection closes 86 bytes short
                               });
    };
  };
  server_.Server().Get("/ok", cut(200));
  server_.Server().Get("/bad", cut(500));
  Start();
  auto ok =
      GetJson<Thing>(client_, Context::Background(), {.url = server_.Url("/ok"), .expected = 200});
  ASSERT_FALSE(ok.has_value());
  EXPECT_TRUE(ok.error().Message().starts_with("failed to decode json response: unexpected EOF"))
      << ok.error().Message();
  auto bad =
      GetJson<Thing>(client_, Context::Background(), {.url = server_.Url("/bad"), .expected = 200});
  ASSERT_FALSE(bad.has_value());
  const auto* h = As<HttpError>(bad.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->status_code, 500);
  EXPECT_EQ(h->raw_body, "");
  EXPECT_TRUE(h->err.Message().starts_with("failed to read error body: unexpected EOF"))
      << h->err.Message();
}

// The server holds the request until the test lets it go; the client must
// come back with the cancellation while the server still holds it.
TEST_F(HttpTest, CancellationEndsALongPollAtOnce) {
  // entered fires once the handler holds the request; release is the only thing that lets the
  // handler return.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  // released by value: the handler may still be waking up after this test's
  // locals are gone.
  server_.Server().Get("/poll",
                       [&entered, released](const httplib::Request&, httplib::Response& res) {
                         entered.set_value();
                         released.wait();
                         res.status = 204;
                       });
  Start();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The canceller cancels only after the server is holding the request, so the cancel hits a
  // request in flight.
  std::thread canceller([&, cancel = cancel] {
    entered.get_future().wait();
    cancel();
  });
  // The server cannot answer before release at the line after next, so this call returns only
  // because cancellation ended the wait.
  auto got = GetJson<EmptyResp>(client_, ctx, {.url = server_.Url("/poll"), .expected = 204});
  bool still_held = released.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  release.set_value();
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kErrCanceled)) << got.error().Message();
  EXPECT_TRUE(still_held);
  // The message names the method and the quoted URL, followed by "context canceled".
  EXPECT_EQ(got.error().Message(), "GET \"" + server_.Url("/poll") + "\": context canceled");
}

TEST_F(HttpTest, ClientTimeoutEndsTheRequest) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // By value: the handler may still run after this test's locals are gone.
  server_.Server().Get(
      "/slow", [released](const httplib::Request&, httplib::Response&) { released.wait(); });
  Start();
  // The client timeout is 20ms, far shorter than the handler, which waits until release.
  HttpClient quick(nullptr, std::chrono::milliseconds(20));
  auto got = GetJson<EmptyResp>(quick, Context::Background(),
                                {.url = server_.Url("/slow"), .expected = 200});
  // Releasing the handler lets its server thread finish.
  release.set_value();
  ASSERT_FALSE(got.has_value());
  // The client timeout is reported as a deadline exceeded, and the message names the limit.
  EXPECT_TRUE(Is(got.error(), kErrDeadlineExceeded)) << got.error().Message();
  EXPECT_NE(got.error().Message().find("client timeout of 20ms exceeded"), std::string::npos);
}

TEST_F(HttpTest, RequestsThatNeverLeave) {
  Start();
  // The context is cancelled before it is used, so the request must fail before sending anything.
  auto [done_ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  struct Case {
    std::string name;
    Context ctx;
    std::string method, url;
    Header headers;
    std::string err_part;
  } cases[] = {
      {"cancelled context", done_ctx, "GET", Url("/x"), {}, "context canceled"},
      {"bad method", Context::Background(), "GE T", Url("/x"), {}, "invalid method \"GE T\""},
      {"bad url",
       Context::Background(),
       "GET",
       "http://h:x/",
       {},
       "invalid port \":x\" after host"},
      {"other scheme",
       Context::Background(),
       "GET",
       "ftp://h/x",
       {},
       "unsupported protocol scheme \"ftp\""},
      {"no host", Context::Background(), "GET", "http:///x", {}, "no Host in request URL"},
      {"header injection", Context::Background(), "GET", Url("/x"),
       Header{{"X-A", {"v\r\nX-Evil: 1"}}}, "invalid header field value for \"X-A\""},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto got =
        Do<int>(client_, c.ctx, {.method = c.method, .url = c.url, .headers = c.headers},
                ResponseHandler<int>([&](const Response&) -> Result<int> { return ++calls; }));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().Message().find(c.err_part), std::string::npos)
        << c.name << ": " << got.error().Message();
    // The response handler is never called for a request that was never sent.
    EXPECT_EQ(calls, 0) << c.name;
  }
  EXPECT_TRUE(GetSeen().empty());
}

TEST(HttpTransport, ConnectionRefusedIsATransportError) {
  int port;
  {
    // The port belongs to a server already stopped at the end of this block.
    LoopbackServer gone;
    gone.Start();
    port = gone.Port();
  }
  HttpClient client;
  auto got = GetJson<EmptyResp>(
      client, Context::Background(),
      {.url = "http://127.0.0.1:" + std::to_string(port) + "/", .expected = 200});
  ASSERT_FALSE(got.has_value());
  // A failed connection is a transport error, not an HttpError, so As finds nothing.
  EXPECT_EQ(As<HttpError>(got.error()), nullptr);
  EXPECT_TRUE(got.error().Message().starts_with("GET \"http://127.0.0.1:"))
      << got.error().Message();
}

// A request whose reused connection fails before any answer byte ends with
// the transport's error and is never sent again, whatever its method;
// connection reuse itself stays.
TEST(HttpTransport, ARequestOnABrokenReusedConnectionIsNotSentAgain) {
  using Fault = testutil::ScriptedServer::Fault;
  struct Case {
    std::string name;
    std::string method;
    Fault fault;
    std::string err;  // the end of the error message
  } cases[] = {
      {"POST, closed before the answer", "POST", Fault::kCloseBeforeAnswer,
       ": connection lost before any answer arrived; the request was not sent again"},
      {"POST, reset", "POST", Fault::kReset,
       ": connection lost before any answer arrived; the request was not sent again"},
      {"GET, closed before the answer", "GET", Fault::kCloseBeforeAnswer,
       ": connection lost before any answer arrived; the request was not sent again"},
      {"POST, closed mid-answer", "POST", Fault::kCloseMidAnswer, ""},
  };
  // The faults cover a close before the answer, a reset, and a close partway through the answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only /broken is answered with the case's fault; every other target gets 200 and "{}".
    testutil::ScriptedServer server([&](const testutil::ScriptedServer::Request& r, int) {
      if (r.target == "/broken")
        return testutil::ScriptedServer::Answer{200, R"({"a":1})", c.fault};
      return testutil::ScriptedServer::Answer{200, "{}"};
    });
    // Each case uses a new client and transport, so the warm-up opens the connection that /broken
    // will reuse.
    HttpClient client{std::make_shared<CurlTransport>()};
    ASSERT_TRUE(GetJson<EmptyResp>(client, Context::Background(),
                                   {.url = server.Url("/warm"), .expected = 200}));
    auto got = Do<std::string>(
        client, Context::Background(),
        {.method = c.method,
         .url = server.Url("/broken"),
         .body = c.method == "POST" ? std::optional<std::string>("{}") : std::nullopt},
        ResponseHandler<std::string>([](const Response& r) -> Result<std::string> {
          // The read error is passed on, so the mid-answer case fails with it rather than with a
          // partial body.
          if (r.body_error) return Fail(r.body_error);
          return r.body;
        }));
    ASSERT_FALSE(got.has_value());
    if (!c.err.empty()) {
      // For a failure before any answer, the message is the method, the quoted URL and a note that
      // the request was not sent again.
      EXPECT_EQ(got.error().Message(), c.method + " \"" + server.Url("/broken") + "\"" + c.err);
    } else {
      EXPECT_TRUE(got.error().Message().starts_with("unexpected EOF")) << got.error().Message();
    }
    // The server saw /broken exactly once: the client did not send it again, whatever the method.
    EXPECT_EQ(server.Count(c.method, "/broken"), 1);
    // Both requests went over the one connection.
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].connection, seen[1].connection);
    // The next request opens a new connection and goes through.
    ASSERT_TRUE(GetJson<EmptyResp>(client, Context::Background(),
                                   {.url = server.Url("/after"), .expected = 200}));
  }
}

// A URL's user-info (a password, a token) never reaches an error message.
TEST(HttpTransport, ErrorsHideTheUserInfoOfTheUrl) {
  // The port belongs to a server already stopped at the end of this block, so the first request
  // fails with a connection error.
  int port;
  {
    LoopbackServer gone;
    gone.Start();
    port = gone.Port();
  }
  HttpClient client;
  std::string where = "127.0.0.1:" + std::to_string(port) + "/x";
  auto refused = GetJson<EmptyResp>(client, Context::Background(),
                                    {.url = "http://user:s3cret@" + where, .expected = 200});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("GET \"http://***@" + where + "\": "))
      << refused.error().Message();
  auto unparsable = GetJson<EmptyResp>(client, Context::Background(),
                                       {.url = "http://tok3n@host:port/x", .expected = 200});
  ASSERT_FALSE(unparsable.has_value());
  // The user-info is masked as *** even when the URL cannot be parsed.
  EXPECT_EQ(unparsable.error().Message(),
            "parse \"http://***@host:port/x\": invalid port \":port\" after host");
  // Neither the password nor the token appears anywhere in either message.
  for (const auto& e : {refused.error(), unparsable.error()}) {
    EXPECT_EQ(e.Message().find("s3cret"), std::string::npos);
    EXPECT_EQ(e.Message().find("tok3n"), std::string::npos);
  }
}

}  // namespace
}  // namespace zelto::httputils
