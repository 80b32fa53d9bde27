// The local platform through its HTTP interface: the identity provider's
// code flow with PKCE, the bearer checks of the platform API and the control
// plane, an API token made through the platform API and used at the gateway,
// the state file across a restart, and the documentation page for browsers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

#include "app/testutil/tempdir.h"
#include "e2e/devplatform_fixture.h"
#include "e2e/scripted_adapter.h"
#include "sdk/httputils/url.h"
#include "sdk/jwt/jwt.h"

namespace zelto::e2e {
namespace {

using Json = nlohmann::json;

// The example of RFC 7636, appendix B.
const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// The redirect URI the sign-in sends the code to and the code exchange must repeat; the "wrong
// redirect URI" case differs only in the port.
const std::string kRedirect = "http://localhost:8421";

// The default status -1 with an empty body is what Send returns when no response arrived at all.
struct Answer {
  int status = -1;
  std::string body;
  httplib::Headers headers;

  // Parsing is done without exceptions, so a body that is not JSON gives a discarded value;
  // comparisons against it then fail as ordinary expectations instead of aborting the test.
  Json GetJson() const { return Json::parse(body, nullptr, false); }
  // The first value stored for k, or "" when the header is absent.
  std::string Header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
};

// Filled positionally by callers, so the member order matters: {"POST", path, form, "",
// "application/x-www-form-urlencoded"} leaves bearer empty and sets the content type.
struct Call {
  std::string method, path, body;
  std::string bearer = "";
  std::string content_type = "application/json";
  httplib::Headers headers = {};
};

// Each call builds its own client, so Send can run on several threads at once, as the std::async
// calls below do.
Answer Send(const DevPlatform& dp, const Call& c) {
  httplib::Client client(dp.Url());
  client.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(kWaitTimeout));
  httplib::Request q;
  q.method = c.method;
  q.path = c.path;
  q.body = c.body;
  q.headers = c.headers;
  // With an empty bearer no Authorization header is sent at all; this is how the "missing" token
  // case is made.
  if (!c.bearer.empty()) q.set_header("Authorization", "Bearer " + c.bearer);
  // Every method other than GET and DELETE gets content_type, even when the body is empty.
  if (c.method != "GET" && c.method != "DELETE") q.set_header("Content-Type", c.content_type);
  auto r = client.send(q);
  // A transport failure gives the default Answer, status -1.
  if (!r) return {};
  return {r->status, r->body, r->headers};
}

Answer Get(const DevPlatform& dp, const std::string& path, const std::string& bearer = "") {
  return Send(dp, {"GET", path, "", bearer});
}

Answer Post(const DevPlatform& dp, const std::string& path, const std::string& body,
            const std::string& bearer = "") {
  return Send(dp, {"POST", path, body, bearer});
}

// Turns an absolute URL advertised by the platform into a path for Send. A URL on another origin
// records a failure but is still cut by the length of dp.Url().
std::string PathOf(const DevPlatform& dp, const std::string& url) {
  EXPECT_TRUE(url.starts_with(dp.Url())) << url;
  return url.substr(dp.Url().size());
}

// The endpoints the login finds: GET auth, then the discovery document.
struct Provider {
  std::string client_id, authorize, token;
};

Provider Discover(const DevPlatform& dp) {
  Json auth = Get(dp, "/auth").GetJson();
  EXPECT_EQ(auth["region"], "local-1");
  // value() gives "" for a missing key instead of throwing, so the issuer check below fails rather
  // than the parse.
  std::string pool = auth.value("userPoolId", "");
  Answer d = Get(dp, "/" + pool + "/.well-known/openid-configuration");
  EXPECT_EQ(d.status, 200);
  Json doc = d.GetJson();
  EXPECT_EQ(doc["issuer"], dp.Url() + "/" + pool);
  EXPECT_EQ(doc["code_challenge_methods_supported"], Json::array({"S256"}));
  return {auth.value("userPoolWebClientId", ""),
          PathOf(dp, doc.value("authorization_endpoint", "")),
          PathOf(dp, doc.value("token_endpoint", ""))};
}

// A valid authorization request; the refusal tests overwrite a single key of it. The state
// "state-1" must come back unchanged in the redirect.
httputils::QueryParams AuthQuery(const Provider& p, const std::string& redirect = kRedirect) {
  return {{"client_id", {p.client_id}},
          {"code_challenge", {kChallenge}},
          {"code_challenge_method", {"S256"}},
          {"redirect_uri", {redirect}},
          {"response_type", {"code"}},
          {"scope", {"openid email profile aws.cognito.signin.user.admin"}},
          {"state", {"state-1"}}};
}

// Shows the sign-in page, submits it as user and returns the code from the
// redirect to the login's callback.
std::string SignIn(const DevPlatform& dp, const Provider& p, const std::string& user) {
  auto query = AuthQuery(p);
  Answer page = Get(dp, p.authorize + "?" + httputils::EncodeQuery(query));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  // The button is the only "Sign in" on the page: a browser script finds it
  // by that text.
  size_t button = page.body.find("<button type=\"submit\">Sign in</button>");
  EXPECT_NE(button, std::string::npos);
  // 22 is the length of <button type="submit">, so finding "Sign in" first and last at that same
  // offset proves the text appears exactly once, inside the button.
  EXPECT_EQ(page.body.find("Sign in"), button + 22);
  EXPECT_EQ(page.body.rfind("Sign in"), button + 22);
  // The form comes prefilled with the default user; the POST below overrides it with the username
  // field.
  EXPECT_NE(page.body.find("name=\"username\" value=\"developer\""), std::string::npos);
  query["username"] = {user};
  // The POST repeats the whole authorization query as a form body, with the username added.
  Answer r = Send(dp, {"POST", p.authorize, httputils::EncodeQuery(query), "",
                       "application/x-www-form-urlencoded"});
  EXPECT_EQ(r.status, 302);
  std::string location = r.Header("Location");
  EXPECT_TRUE(location.starts_with(kRedirect + "?")) << location;
  // Everything after the first '?' is parsed as the query; the state must echo the one that was
  // sent.
  auto params = httputils::ParseQuery(location.substr(location.find('?') + 1));
  EXPECT_EQ(params["state"], std::vector<std::string>{"state-1"});
  // "" when the redirect carries no code, which callers assert against.
  return params["code"].empty() ? "" : params["code"].front();
}

// An empty verifier leaves code_verifier out of the form entirely, which is the "no verifier" case
// rather than a wrong one.
Answer ExchangeCode(const DevPlatform& dp, const Provider& p, const std::string& code,
                    const std::string& verifier, const std::string& redirect) {
  httputils::QueryParams form = {{"client_id", {p.client_id}},
                                 {"code", {code}},
                                 {"grant_type", {"authorization_code"}},
                                 {"redirect_uri", {redirect}}};
  if (!verifier.empty()) form["code_verifier"] = {verifier};
  return Send(
      dp, {"POST", p.token, httputils::EncodeQuery(form), "", "application/x-www-form-urlencoded"});
}

// A platform that failed to start only records a failure; the test continues, and its later calls
// fail.
std::unique_ptr<DevPlatform> Start(const std::vector<std::string>& args = {}) {
  auto dp = std::make_unique<DevPlatform>(args);
  EXPECT_TRUE(dp->Ok());
  return dp;
}

TEST(DevPlatformTest, CodeFlowWithPkce) {
  struct Case {
    std::string name, verifier, redirect;
    bool second_use;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"correct verifier", kVerifier, kRedirect, false, 200, ""},
      {"wrong verifier", "aBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", kRedirect, false, 400,
       "invalid_grant"},
      {"second use of a code", kVerifier, kRedirect, true, 400, "invalid_grant"},
      {"wrong redirect URI", kVerifier, "http://localhost:8422", false, 400, "invalid_grant"},
      {"no verifier", "", kRedirect, false, 400, "invalid_request"},
  };
  auto dp = Start();
  Provider p = Discover(*dp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case signs in again for a fresh code, so no case spends a code another case uses; only
    // the "second use" case spends its code first, with a correct exchange.
    std::string code = SignIn(*dp, p, "alice");
    ASSERT_FALSE(code.empty());
    if (c.second_use) {
      ASSERT_EQ(ExchangeCode(*dp, p, code, kVerifier, kRedirect).status, 200);
    }
    Answer r = ExchangeCode(*dp, p, code, c.verifier, c.redirect);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Error answers must also carry no-store, not only the answers that hold tokens.
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    Json body = r.GetJson();
    if (c.status != 200) {
      EXPECT_EQ(body.value("error", ""), c.error) << r.body;
      EXPECT_FALSE(body.contains("id_token"));
      continue;
    }
    EXPECT_EQ(body["token_type"], "Bearer");
    EXPECT_FALSE(body.value("access_token", "").empty());
    EXPECT_FALSE(body.value("refresh_token", "").empty());
    std::string id_token = body.value("id_token", "");
    auto claims = jwt::ParseAllClaims(id_token);
    ASSERT_TRUE(claims.has_value()) << id_token;
    // Text() gives a claim as JSON text, so exp is parsed back into a number and email is compared
    // with its quotes.
    auto exp = Json::parse((*claims)["exp"].Text()).get<int64_t>();
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    EXPECT_GT(exp, now);
    EXPECT_EQ((*claims)["email"].Text(), "\"alice@example.com\"");
    EXPECT_FALSE((*claims)["sub"].Text().empty());
    // The ID token is the user's bearer token on the platform API.
    Answer user = Get(*dp, "/user", id_token);
    EXPECT_EQ(user.status, 200);
    EXPECT_EQ(user.GetJson()["name"], "alice");
  }
}

TEST(DevPlatformTest, RefusedAuthorizationRequests) {
  struct Case {
    std::string name, key, value;
    int status;
    std::string location;  // "" when the error is shown, not redirected
  };
  // An unknown client or unregistered redirect URI is answered with an error shown directly (400,
  // no Location); once both are accepted, later errors go to the redirect URI with the state
  // attached.
  const std::vector<Case> cases = {
      {"unknown client", "client_id", "someone-else", 400, ""},
      {"unregistered redirect URI", "redirect_uri", "http://localhost:9999/steal", 400, ""},
      {"plain challenge method", "code_challenge_method", "plain", 302,
       kRedirect + "?error=invalid_request&error_description=code_challenge_method+must+be+S256&"
                   "state=state-1"},
      {"token response type", "response_type", "token", 302,
       kRedirect +
           "?error=unsupported_response_type&error_description=only+the+code+response+type+is+"
           "supported&state=state-1"},
  };
  auto dp = Start();
  Provider p = Discover(*dp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto query = AuthQuery(p);
    query[c.key] = {c.value};
    Answer r = Get(*dp, p.authorize + "?" + httputils::EncodeQuery(query));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Location"), c.location);
    // No refused request may show the sign-in form.
    EXPECT_EQ(r.body.find("Sign in</button>"), std::string::npos);
  }
}

TEST(DevPlatformTest, BearerChecksOnPlatformRoutes) {
  auto dp = Start();
  // A second platform issues a well-formed session that this platform must not accept.
  auto other = Start();
  const std::string cp = "/service/zelto/service-manager";
  struct Token {
    std::string name, value;
  };
  // All refused tokens are made before any route is called. The log count below shows that these
  // session and exchange calls are not logged as platform requests.
  const std::vector<Token> refused = {
      {"missing", ""},
      {"expired", dp->Session("alice", -60)},
      {"foreign", other->Session("alice")},
      {"gateway token", dp->Exchange("dev-api-token")},
      {"not a JWT", "not-a-jwt"},
  };
  const std::vector<Call> routes = {
      {"GET", "/user", ""},
      {"GET", "/permissions/resources/Namespace", ""},
      {"GET", "/permissions/resources/Service", ""},
      {"POST", "/service/reserve/acme", ""},
      {"GET", "/v2/auth/apitoken/svc_dev", ""},
      {"POST", cp + "/runners", R"({"name":"host","enabled":true})"},
      {"GET", cp + "/runners/runner_dev", ""},
  };
  for (const auto& t : refused) {
    // c is a copy, so setting its bearer leaves routes unchanged for the next token.
    for (Call c : routes) {
      SCOPED_TRACE(t.name + ": " + c.method + " " + c.path);
      c.bearer = t.value;
      Answer r = Send(*dp, c);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, R"({"message":"Unauthorized"})");
    }
  }
  // Nothing was created, and a valid token of the same user is accepted.
  std::string alice = dp->Session("alice");
  EXPECT_EQ(Get(*dp, "/permissions/resources/Namespace", alice).body, "[]");
  Json log = dp->PlatformRequests();
  // 5 refused tokens × 7 routes make 35 refused requests, plus the one accepted GET gives 36
  // entries, the first answered 401 and the last 200.
  ASSERT_EQ(log.size(), refused.size() * routes.size() + 1);
  EXPECT_EQ(log[0]["status"], 401);
  EXPECT_EQ(log.back()["status"], 200);
  // The default user owns the preconfigured namespace and service.
  std::string dev = dp->Session("developer");
  EXPECT_EQ(Get(*dp, "/permissions/resources/Namespace", dev).GetJson()[0]["name"], "dev");
  EXPECT_EQ(Get(*dp, "/service/details/dev/service", dev).GetJson()["id"], "svc_dev");
  // Another user's service is answered 404, not 403.
  EXPECT_EQ(Get(*dp, "/service/details/dev/service", alice).status, 404);
}

// A service of alice's, its runner, and an API token for it, all made
// through the platform API and the control plane.
struct Enrolled {
  std::string service_id, runner_id, api_token;
};

// The namespace and service are created only when the details lookup answers 404, so a repeat call
// for the same ns/name reuses them; a new runner is created on every call.
Enrolled Enroll(const DevPlatform& dp, const std::string& session, const std::string& ns,
                const std::string& name) {
  const std::string cp = "/service/zelto/service-manager";
  Enrolled e;
  if (Get(dp, "/service/details/" + ns + "/" + name, session).status == 404) {
    EXPECT_EQ(Post(dp, "/service/reserve/" + ns, "", session).status, 201);
    Answer svc = Post(dp, "/service/register/" + ns + "/" + name, "", session);
    EXPECT_EQ(svc.status, 201) << svc.body;
  }
  e.service_id = Get(dp, "/service/details/" + ns + "/" + name, session).GetJson().value("id", "");
  Answer runner = Post(dp, cp + "/runners", R"({"name":"host-1","enabled":true})", session);
  EXPECT_EQ(runner.status, 201) << runner.body;
  e.runner_id = runner.GetJson().value("id", "");
  Json add = {{"service_id", e.service_id}, {"namespace", ns}, {"service_name", name}};
  Answer added = Post(dp, cp + "/runners/" + e.runner_id + "/services", add.dump(), session);
  EXPECT_EQ(added.status, 200) << added.body;
  // The runner names the service "<ns>-<name>", e.g. "acme-billing".
  Json want = {{"service_id", e.service_id}, {"service_name", ns + "-" + name}};
  EXPECT_EQ(added.GetJson()["services"], Json::array({want}));
  // The token name embeds the first 8 characters of the service id, which substr requires to
  // exist.
  Json req = {{"name", ns + "-" + name + "-agent-token-" + e.service_id.substr(0, 8)},
              {"allowedEndpoints", {"GET /user"}},
              {"expires", "2099-05-01T10:00:00+02:00"}};
  Answer token = Post(dp, "/v2/auth/apitoken/" + e.service_id, req.dump(), session);
  EXPECT_EQ(token.status, 201) << token.body;
  Json t = token.GetJson();
  e.api_token = t.value("token", "");
  t.erase("token");
  // Apart from the secret, the answer must echo the request field for field.
  EXPECT_EQ(t, req);
  return e;
}

// Waits until the gateway has work for the runner, claims it and marks it
// succeeded with response; the claimed execution.
Json ServeOne(const DevPlatform& dp, const std::string& gateway_token, const std::string& runner_id,
              const std::string& response) {
  // The connect call blocks until the gateway has work for the runner; only then is the execution
  // claimed. response is spliced in as raw text and must itself be valid JSON.
  Answer wait = Get(dp, "/agent/connect/" + runner_id, gateway_token);
  EXPECT_EQ(wait.status, 200);
  Answer claim = Post(dp, "/agent/executions/claim-next", Json{{"runner_id", runner_id}}.dump(),
                      gateway_token);
  EXPECT_EQ(claim.status, 200) << claim.body;
  Json e = claim.GetJson();
  Answer mark = Post(dp, "/agent/executions/" + e.value("id", "") + "/succeeded",
                     R"({"execution_response":)" + response + "}", gateway_token);
  EXPECT_EQ(mark.status, 200) << mark.body;
  return e;
}

TEST(DevPlatformTest, ApiTokenFromThePlatformApiWorksAtTheGateway) {
  auto dp = Start();
  std::string alice = dp->Session("alice");
  Enrolled e = Enroll(*dp, alice, "acme", "billing");
  ASSERT_TRUE(e.api_token.starts_with("zat_")) << e.api_token;
  // The secret is shown once: the listing leaves it out.
  Answer list = Get(*dp, "/v2/auth/apitoken/" + e.service_id, alice);
  EXPECT_EQ(list.body.find(e.api_token), std::string::npos);
  EXPECT_EQ(list.GetJson().size(), 1u);

  std::string gateway_token = dp->Exchange(e.api_token);
  ASSERT_FALSE(gateway_token.empty());
  // Accepted for the service's runner, whose queue is empty; the
  // preconfigured runner does not serve this service.
  Json claim = {{"runner_id", e.runner_id}};
  // 204 means the runner is accepted and its queue is empty; 404 is the answer for a runner that
  // does not serve the token's service.
  EXPECT_EQ(Post(*dp, "/agent/executions/claim-next", claim.dump(), gateway_token).status, 204);
  claim["runner_id"] = "runner_dev";
  EXPECT_EQ(Post(*dp, "/agent/executions/claim-next", claim.dump(), gateway_token).status, 404);

  // A call to the service reaches the runner with that service's identity.
  auto call = std::async(std::launch::async, [&] {
    return Send(*dp, {"POST", "/call/acme/billing/sum?x=1", R"({"numbers":[1,2]})"});
  });
  Json served = ServeOne(*dp, gateway_token, e.runner_id, R"({"sum":3})");
  Answer answer = call.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"sum":3})");
  Json event = served["execution_event"];
  EXPECT_EQ(event["service"],
            (Json{{"service_id", e.service_id}, {"service_name", "acme-billing"}}));
  // The path seen by the runner has lost its /call/acme/billing prefix, and the query string
  // arrives as a map of strings.
  EXPECT_EQ(event["http_request"]["path"], "/sum");
  EXPECT_EQ(event["http_request"]["query_string_parameters"], (Json{{"x", "1"}}));
  EXPECT_EQ(event["payload"], (Json{{"numbers", {1, 2}}}));
  EXPECT_EQ(served["runner_id"], e.runner_id);

  // A deleted token is no longer exchanged.
  std::string name = list.GetJson()[0].value("name", "");
  EXPECT_EQ(
      Send(*dp, {"DELETE", "/v2/auth/apitoken/" + e.service_id + "/" + name, "", alice}).status,
      204);
  // Exchanged by hand here, since dp->Exchange would record a failed expectation on the 401 that
  // this step expects.
  httplib::Client c(dp->Url());
  c.set_basic_auth("__token__", e.api_token.c_str());
  auto refused = c.Post("/token", "", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

TEST(DevPlatformTest, AgentsServeEnrolledServicesSideBySide) {
  auto dp = Start();
  std::string alice = dp->Session("alice");
  testutil::TempDir home;
  struct Served {
    std::string ns;
    Enrolled e;
    std::unique_ptr<ScriptedAdapter> agent;
  };
  std::vector<Served> services;
  // Two namespaces with the same service name, so the calls can only be told apart by namespace.
  for (std::string ns : {"acme", "tools"}) {
    Enrolled e = Enroll(*dp, alice, ns, "billing");
    // An adapter that answers each call with the service it was started
    // for and the path it was asked.
    auto script = [ns](const Json& q) -> std::optional<std::string> {
      // The hello message is answered with the acknowledgement; every other message is treated as
      // an execution and answered with a result for its id.
      if (q.value("type", "") == "hello") return R"({"type":"hello_ack","protocol_version":1})";
      const Json& event = q.at("event");
      Json reply = {{"type", "result"},
                    {"execution_id", event.value("execution_id", "")},
                    {"response", {{"served_by", ns}, {"path", event["http_request"]["path"]}}}};
      return reply.dump();
    };
    std::vector<std::string> args = {
        "run",     "--log-stderr", "--no-debug-logf", "--no-keychain", "--invoker",
        "pyzelto", "--id",         e.service_id,      "--namespace",   ns,
        "--name",  "billing",      "--gateway-url",   dp->Url()};
    // The API token and runner id reach the agent through the environment, not through flags.
    Env env = {{"ZELTO_SERVICE_API_TOKEN", e.api_token}, {"ZELTO_SERVICE_RUNNER_ID", e.runner_id}};
    auto agent = std::make_unique<ScriptedAdapter>(args, home.Path(), env, script);
    ASSERT_TRUE(agent->Started());
    services.push_back({ns, e, std::move(agent)});
  }
  std::vector<std::future<Answer>> calls;
  for (const auto& s : services) {
    // ns is captured by value; dp is captured by reference and outlives the futures, which are all
    // waited on below.
    calls.push_back(std::async(std::launch::async, [&dp, ns = s.ns] {
      return Send(*dp, {"GET", "/call/" + ns + "/billing/who", ""});
    }));
  }
  // calls was filled in the same order as services, so index i pairs each answer with its
  // namespace.
  for (size_t i = 0; i < services.size(); i++) {
    Answer a = calls[i].get();
    EXPECT_EQ(a.status, 200) << services[i].agent->StderrText();
    EXPECT_EQ(a.GetJson(), (Json{{"served_by", services[i].ns}, {"path", "/who"}}));
  }
  // Each of the two agents exchanged its API token exactly once.
  EXPECT_EQ(dp->Stats()["token_exchanges"], 2);
  // An unknown namespace is answered 404 without waiting for any agent.
  EXPECT_EQ(Send(*dp, {"GET", "/call/nobody/billing/who", ""}).status, 404);
}

TEST(DevPlatformTest, StateFileSurvivesRestart) {
  testutil::TempDir dir;
  std::string file = dir.File("state.json");
  std::string alice;
  Enrolled e;
  {
    auto dp = Start({"--state", file});
    alice = dp->Session("alice");
    e = Enroll(*dp, alice, "acme", "billing");
  }
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The state file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_EQ(text.str().find(e.api_token), std::string::npos) << "API tokens are kept as digests";

  // A second platform on the same file must load the records written by the first.
  auto dp = Start({"--state", file});
  // The session issued before the restart is still accepted, and the
  // records are all there.
  Json namespaces = Get(*dp, "/permissions/resources/Namespace", alice).GetJson();
  ASSERT_EQ(namespaces.size(), 1u);
  EXPECT_EQ(namespaces[0]["name"], "acme");
  Answer runner = Get(*dp, "/service/zelto/service-manager/runners/" + e.runner_id, alice);
  EXPECT_EQ(runner.status, 200);
  EXPECT_EQ(runner.GetJson()["services"][0]["service_id"], e.service_id);
  EXPECT_FALSE(dp->Exchange(e.api_token).empty());
  // The built-in development token still exchanges alongside the restored one.
  EXPECT_FALSE(dp->Exchange("dev-api-token").empty());
}

TEST(DevPlatformTest, DocumentationPageForBrowsers) {
  const std::string page = "<!DOCTYPE html><title>a & b</title>";
  const std::string as_json =
      R"("\u003c!DOCTYPE html\u003e\u003ctitle\u003ea \u0026 b\u003c/title\u003e")";
  const std::string browser = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  struct Case {
    std::string name, path, accept;
    bool html;
  };
  const std::vector<Case> cases = {
      {"browser", "/docs", browser, true},
      {"browser at the root", "/", browser, true},
      {"no Accept", "/docs", "", false},
      {"anything", "/docs", "*/*", false},
      {"JSON", "/docs", "application/json", false},
      {"JSON preferred", "/docs", "text/html;q=0.5, application/json", false},
      {"another path", "/hello", browser, false},
  };
  auto dp = Start();
  std::string gateway_token = dp->Exchange("dev-api-token");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers h;
    if (!c.accept.empty()) h.emplace("Accept", c.accept);
    // The invoke call blocks until the preconfigured runner's execution is served below with the
    // development token.
    auto call = std::async(std::launch::async, [&] {
      return Send(*dp, {"GET", "/invoke" + c.path, "", "", "", h});
    });
    ServeOne(*dp, gateway_token, "runner_dev", as_json);
    Answer r = call.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), c.html ? "text/html; charset=utf-8" : "application/json");
    EXPECT_EQ(r.body, c.html ? page : as_json);
  }
}

}  // namespace
}  // namespace zelto::e2e
