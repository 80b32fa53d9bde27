/*
 * Tests the browser login end to end against a fake platform that serves the auth settings, the
 * discovery document and the token endpoint. A fake browser command reports the URL it was asked
 * to open, and a thread that plays the user sends the redirect back to the local callback port.
 * Each login runs on the main thread and joins the user thread before any check. The checks cover
 * the token, the page the browser got, the requests the platform saw, the log records, and that
 * the callback port is free again. Table tests at the end cover discovery URL building, PKCE
 * secret generation and authorize URL assembly.
 */
#include "app/login/pkce.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>
#include <regex>

#include "app/login/login_fixture.h"
#include "app/testutil/portlock.h"
#include "app/testutil/tempdir.h"
#include "base/signals.h"
#include "base/strings.h"
#include "base/syserror.h"
#include "sdk/httputils/http_error.h"
#include "sdk/httputils/url.h"
#include "sdk/jwt/jwt.h"
#include "sdk/session/session.h"
#include "sdk/testutil/loopback.h"

namespace zelto::login {
namespace {

using namespace std::chrono_literals;
using namespace fixture;

// Round 0 logs in implicitly: an authenticated request finds no token. Round 1 calls Login
// directly. Afterwards the authorize URL and token request of each round are checked field by
// field, and their secrets must differ between rounds.
TEST_F(LoginTest, TwoLoginsThroughTheSessionAndDirectly) {
  FakeBrowser browser;
  // The platform URL is padded with blanks and a newline, so the session must trim it before
  // building any request URL.
  auto session = NewUserSession("  " + platform_.Url() + " \n", &client_, &log_.Logger());
  auto authed = session::NewHttpClient(session, &client_);

  std::vector<std::string> urls;
  for (int round = 0; round < 2; round++) {
    std::promise<std::string> browser_saw;
    // The user waits for the URL handed to the fake browser, then answers with a code tagged by
    // round and the state copied from that URL, as a real redirect would.
    std::thread user([&] {
      std::string url = browser.AwaitUrl();
      urls.push_back(url);
      auto r = Callback(
          "GET", "/?code=code-" + std::to_string(round) + "&state=" + QueryValue(url, "state"));
      // The promise carries the page back to the main thread; "no answer" separates a callback
      // that got no response from one that got the wrong page.
      browser_saw.set_value(r ? std::to_string(r->status) + " " +
                                    r->get_header_value("Content-Type") + " " + r->body
                              : "no answer");
    });
    if (round == 0) {
      // The request that needs a token logs in and carries on with it.
      auto resp =
          authed.Do(Context::Background(), *httputils::NewRequest("GET", platform_.Url("/whoami")));
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->status_code, 200);
    } else {
      auto token = Login().Login(Context::Background());
      ASSERT_TRUE(token) << token.error().Message();
      RememberToken(*token);
      EXPECT_EQ(jwt::ParseRegisteredClaims(*token)->sub, "alice");
    }
    // Joining before reading urls or the promise matters, because the thread appends to urls
    // without a lock.
    user.join();
    EXPECT_EQ(browser_saw.get_future().get(),
              "200 text/html <html><body><h2>Login successful. You may close this tab.</h2>"
              "</body></html>\n");
    // Each login must release the callback port, or the next round could not bind it.
    EXPECT_TRUE(PortFree()) << "round " << round;
  }

  // The only bearer the platform saw must be the token the session holds now.
  auto [held, valid] = session->GetCachedToken();
  EXPECT_TRUE(valid);
  RememberToken(held);
  EXPECT_EQ(platform_.Bearers(), std::vector<std::string>{"Bearer " + held});

  // There is one token request per round, in round order, the same order in which urls was filled.
  auto tokens = platform_.TokenRequests();
  ASSERT_EQ(tokens.size(), 2u);
  ASSERT_EQ(urls.size(), 2u);
  std::vector<std::string> verifiers;
  for (size_t i = 0; i < 2; i++) {
    const std::string& url = urls[i];
    Remember(url);
    std::string state = QueryValue(url, "state"), challenge = QueryValue(url, "code_challenge");
    // Parameters come in alphabetical order, the redirect URI is percent-encoded and the scope's
    // spaces become '+'. Only state and challenge vary, so they are read back from the URL and
    // checked separately.
    EXPECT_EQ(url, platform_.Url("/oauth2/authorize") +
                       "?client_id=client-1&code_challenge=" + challenge +
                       "&code_challenge_method=S256&redirect_uri=http%3A%2F%2Flocalhost%3A8421"
                       "&response_type=code&scope=openid+email+profile+aws.cognito.signin.user."
                       "admin&state=" +
                       state);
    // 22 unpadded base64url characters carry 16 bytes: 128 bits at 6 bits per character rounds up
    // to 22.
    EXPECT_EQ(state.size(), 22u);
    EXPECT_TRUE(Base64url(state)) << state;

    EXPECT_EQ(tokens[i].content_type, "application/x-www-form-urlencoded");
    // A dummy URL prefix lets QueryValue read the form body as a query string.
    std::string verifier = QueryValue("http://x/?" + tokens[i].body, "code_verifier");
    verifiers.push_back(verifier);
    secrets_.push_back(verifier);
    EXPECT_EQ(tokens[i].body, "client_id=client-1&code=code-" + std::to_string(i) +
                                  "&code_verifier=" + verifier +
                                  "&grant_type=authorization_code"
                                  "&redirect_uri=http%3A%2F%2Flocalhost%3A8421");
    // 43 characters carry 32 bytes: 256 bits at 6 bits per character rounds up to 43.
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_TRUE(Base64url(verifier)) << verifier;
    // The challenge sent in the authorize URL must be the S256 transform of the verifier sent
    // later. This is what ties the two requests of one round together.
    EXPECT_EQ(S256(verifier), challenge);
    secrets_.push_back("code-" + std::to_string(i));
  }
  // State and verifier are fresh for each login, never reused from an earlier round.
  EXPECT_NE(QueryValue(urls[0], "state"), QueryValue(urls[1], "state"));
  EXPECT_NE(verifiers[0], verifiers[1]);

  // Each login fetches the auth settings and the discovery document again, so the three-request
  // sequence repeats once per round.
  EXPECT_EQ(platform_.Seen(),
            (std::vector<std::string>{
                "/auth", "/pool_1/.well-known/openid-configuration", "/oauth2/token", "/auth",
                "/pool_1/.well-known/openid-configuration", "/oauth2/token"}));
  // Both messages are counted over all records, and each must appear exactly once per login.
  int opening = 0, success = 0;
  for (auto& r : log_.Records()) {
    if (r["msg"] == "opening browser for login") opening++;
    if (r["msg"] == "login successful") success++;
    if (r["msg"] == "opening browser for login" || r["msg"] == "login successful") {
      EXPECT_EQ(r["level"], "INFO");
      EXPECT_FALSE(r.contains("sdk")) << r.dump();  // the login logs through the logger as given
    }
  }
  EXPECT_EQ(opening, 2);
  EXPECT_EQ(success, 2);
}

// Each case sets the fake token endpoint's status and body and runs one login. It checks both the
// returned error and the HTML failure page that the callback browser gets, where the reason is
// escaped.
TEST_F(LoginTest, TokenEndpointFailures) {
  // Two blanks plus 600 'x' inside the JSON exceed 512 bytes, so the message keeps only the first
  // 512 bytes, with the leading blanks trimmed.
  std::string long_body =
      "  {\"error\":\"invalid_grant\",\"error_description\":\"" + std::string(600, 'x') + "\"}";
  struct Case {
    std::string name;
    int status;
    std::string body, want;
    // The reason as the failure page shows it; empty: the same as want.
    std::string page_reason = "";
  };
  const std::vector<Case> cases = {
      {"provider error cut at 512 bytes", 400, long_body,
       "exchange authorization code: token exchange: status 400: " +
           TrimSpace(long_body.substr(0, 512))},
      {"short provider error", 401, "{\"error\":\"invalid_client\"}\n",
       "exchange authorization code: token exchange: status 401: {\"error\":\"invalid_client\"}"},
      {"no id_token", 200, R"({"access_token":"a","refresh_token":"r"})",
       "exchange authorization code: id_token missing from token response"},
      {"empty id_token", 200, R"({"id_token":""})",
       "exchange authorization code: id_token missing from token response"},
      {"not a JSON object", 200, "[1]",
       "exchange authorization code: decode token response: not a JSON object"},
      {"id_token not a string", 200, R"({"id_token":5})",
       "exchange authorization code: decode token response: \"id_token\" is not a string"},
      {"id_token not a JWT", 200, R"({"id_token":"abc"})",
       "parse claims from session token: invalid token"},
      {"id_token without exp", 200, "{\"id_token\":\"" + IdToken(R"({"sub":"u"})") + "\"}",
       "parse claims from session token: claim \"exp\" not present"},
      // The provider's words are text on the page: no markup, no controls.
      {"markup and controls in the provider's answer", 502, "<script>x()</script>\x1b[2J & 'q'",
       "exchange authorization code: token exchange: status 502: <script>x()</script>\x1b[2J & 'q'",
       "exchange authorization code: token exchange: status 502: &lt;script&gt;x()&lt;/script&gt;"
       "\\x1b[2J &amp; &#39;q&#39;"},
  };
  // Each case is copied rather than bound by reference, because page_reason is filled in below.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // For example, want ending in "\"id_token\" is not a string" becomes a page reason with
    // &quot;id_token&quot;. The assertion forces any case that needs other escapes to state its
    // page_reason explicitly.
    if (c.page_reason.empty()) {
      // Quotes are the only character of these reasons the page writes
      // otherwise.
      for (char ch : c.want) {
        ASSERT_EQ(std::string("<>&'\x1b").find(ch), std::string::npos);
        c.page_reason += ch == '"' ? std::string("&quot;") : std::string(1, ch);
      }
    }
    platform_.token_status = c.status;
    platform_.token_body = c.body;
    FakeBrowser browser;
    std::string page;
    std::thread user([&] {
      std::string url = browser.AwaitUrl();
      Remember(url);
      auto r = Callback("GET", "/?code=c1&state=" + QueryValue(url, "state"));
      page =
          r ? std::to_string(r->status) + " " + r->get_header_value("Content-Type") + " " + r->body
            : "no answer";
    });
    auto token = Login().Login(Context::Background());
    user.join();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Message(), c.want);
    // The browser that brought the code is told the login failed, and why.
    EXPECT_EQ(page, "400 text/html; charset=utf-8 <html><body><h2>Login failed: " + c.page_reason +
                        "</h2></body></html>\n");
    // The port is freed after a failed exchange as well as after a successful one.
    EXPECT_TRUE(PortFree());
  }
  // A token answer that is not JSON names only where it went wrong.
  platform_.token_status = 200;
  // A body that is not JSON at all, whose text must not appear in the error.
  platform_.token_body = "secret-looking-text";
  FakeBrowser browser;
  std::thread user([&] {
    std::string url = browser.AwaitUrl();
    Remember(url);
    (void)Callback("GET", "/?code=c1&state=" + QueryValue(url, "state"));
  });
  auto token = Login().Login(Context::Background());
  user.join();
  ASSERT_FALSE(token);
  EXPECT_TRUE(
      token.error().Message().starts_with("exchange authorization code: decode token response: "))
      << token.error().Message();
  // The decode failure names where it went wrong but must not echo the body back.
  EXPECT_EQ(token.error().Message().find("secret-looking-text"), std::string::npos);
}

// Several failures run one after another in a single test. platform_.Seen() accumulates their
// requests and is checked once at the end.
TEST_F(LoginTest, FailuresBeforeTheBrowser) {
  FakeBrowser browser;
  // A login without a platform URL.
  auto none = PkceLogin(" \t", &client_, &log_.Logger()).Login(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "login requires a zelto url");

  // The platform refuses the auth settings.
  platform_.auth_status = 503;
  platform_.auth_body = R"({"message":"down"})";
  auto refused = Login().Login(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("fetch auth config: "))
      << refused.error().Message();
  // The wrapped error still exposes the HttpError with the platform's status.
  ASSERT_NE(As<httputils::HttpError>(refused.error()), nullptr);
  EXPECT_EQ(As<httputils::HttpError>(refused.error())->status_code, 503);

  // A region that would change the provider's host name: no request is sent.
  platform_.auth_status = 200;
  platform_.auth_body =
      R"({"region":"evil.example.com/x","userPoolId":"pool_1","userPoolWebClientId":"c"})";
  auto bad_region = Login().Login(Context::Background());
  ASSERT_FALSE(bad_region);
  EXPECT_EQ(bad_region.error().Message(),
            "fetch OIDC config: invalid region \"evil.example.com/x\": only letters, digits and "
            "hyphens are allowed");

  // Port 8421 taken: the login fails at once and no browser is started.
  platform_.auth_body =
      R"({"region":"local-1","userPoolId":"pool_1","userPoolWebClientId":"client-1"})";
  // The test binds the callback port itself so that the login's own bind fails.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;  // past the TIME_WAIT of earlier logins, as the login itself
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kCallbackPort);
  inet_pton(AF_INET, kCallbackHost, &a.sin_addr);
  // The socket must be bound and listening before Login runs, and it is closed only after Login
  // returns.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  auto taken = Login().Login(Context::Background());
  close(fd);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(),
            "start login callback server on port 8421: listen tcp 127.0.0.1:8421: bind: address "
            "already in use; another login may be in progress (an enroll or init waiting on its "
            "browser): finish it or stop it and try again, or log in without a browser with "
            "--no-browser and a session token in ZELTO_SESSION_TOKEN");
  // The errno of the failed bind is kept in the error chain.
  EXPECT_EQ(ErrnoOf(taken.error()), EADDRINUSE);

  // Only the logins that got past the blank-URL check reached /auth, one request each. Only the
  // port-taken login got as far as discovery, because the invalid region stops that login first.
  EXPECT_EQ(platform_.Seen(),
            (std::vector<std::string>{"/auth", "/auth", "/auth",
                                      "/pool_1/.well-known/openid-configuration"}));
  // A zero wait finds no URL handed to the browser.
  EXPECT_EQ(browser.AwaitUrl(0), "");
  EXPECT_TRUE(Messages().empty()) << log_.GetLines().size();
}

// PATH is replaced with an empty directory so the browser command cannot be found, and standard
// error is redirected into a pipe that the user thread reads like a terminal.
TEST_F(LoginTest, NoBrowserPrintsTheUrlAndALaterCallbackCompletes) {
  testutil::TempDir empty_dir;  // a search path without xdg-open
  const char* path = getenv("PATH");
  std::string old_path = path ? path : "";
  setenv("PATH", empty_dir.Path().c_str(), 1);

  int pipefd[2];
  // O_CLOEXEC keeps spawned commands from inheriting extra pipe ends. Closing pipefd[1] leaves
  // standard error as the only writer.
  ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
  int saved_err = dup(STDERR_FILENO);
  dup2(pipefd[1], STDERR_FILENO);
  close(pipefd[1]);

  std::string printed;
  std::thread user([&] {
    // The user reads the URL from the terminal and opens it by hand.
    while (std::count(printed.begin(), printed.end(), '\n') < 3) {
      pollfd p{pipefd[0], POLLIN, 0};
      if (poll(&p, 1, kWaitMs) <= 0) return;
      char b[4096];
      ssize_t n = read(pipefd[0], b, sizeof b);
      if (n <= 0) return;
      printed.append(b, static_cast<size_t>(n));
    }
    // rfind from size-2 skips the trailing newline and finds the one before the last line. For
    // "a\nb\nURL\n" this gives "URL\n", and pop_back leaves "URL".
    std::string url = printed.substr(printed.rfind('\n', printed.size() - 2) + 1);
    url.pop_back();
    (void)Callback("GET", "/?code=c1&state=" + QueryValue(url, "state"));
  });
  auto token = Login().Login(Context::Background());
  user.join();
  // Standard error is restored before any assertion, so test output reaches the real terminal.
  dup2(saved_err, STDERR_FILENO);
  close(saved_err);
  close(pipefd[0]);
  setenv("PATH", old_path.c_str(), 1);

  ASSERT_TRUE(token) << token.error().Message();
  RememberToken(*token);
  std::string url = printed.substr(printed.rfind('\n', printed.size() - 2) + 1);
  url.pop_back();
  Remember(url);
  EXPECT_TRUE(url.starts_with(platform_.Url("/oauth2/authorize?client_id=client-1&")));
  // The whole output must be these three lines, with nothing else printed.
  EXPECT_EQ(printed,
            "could not open browser: start \"xdg-open\": no such file or directory\n"
            "Open this URL to log in:\n" +
                url + "\n");
}

// The discovery document cannot be read: the failure keeps its text, and a
// record of its own names the URL the login tried.
TEST_F(LoginTest, ADiscoveryFailureNamesTheUrl) {
  // The override points the provider at a path of the fake platform that has no discovery
  // document, which yields a 404.
  setenv(kIdentityProviderUrlEnv, platform_.Url("/nowhere").c_str(), 1);
  FakeBrowser browser;
  auto token = Login().Login(Context::Background());
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().Message().starts_with("fetch OIDC config: http request failed (404)"))
      << token.error().Message();
  auto records = log_.Records();
  // Exactly one log record is written, the error that names the URL tried.
  ASSERT_EQ(records.size(), 1u) << log_.GetLines().size();
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["msg"], "could not read the identity provider's discovery document");
  EXPECT_EQ(records[0]["url"], platform_.Url("/nowhere/pool_1/.well-known/openid-configuration"));
  EXPECT_EQ(browser.AwaitUrl(0), "");
}

// xdg-open starts but opens nothing (no display over SSH): the URL is on
// standard error at once, and opening it by hand completes the login.
TEST_F(LoginTest, ABrowserCommandThatOpensNothingStillShowsTheUrl) {
  // The fake browser command runs but exits with status 3 without opening anything.
  FakeBrowser browser("exit 3\n");
  int pipefd[2];
  ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
  int saved_err = dup(STDERR_FILENO);
  dup2(pipefd[1], STDERR_FILENO);
  close(pipefd[1]);

  std::string printed;
  std::thread user([&] {
    // This variant prints only two lines, the heading and the URL.
    while (std::count(printed.begin(), printed.end(), '\n') < 2) {
      pollfd p{pipefd[0], POLLIN, 0};
      if (poll(&p, 1, kWaitMs) <= 0) return;
      char b[4096];
      ssize_t n = read(pipefd[0], b, sizeof b);
      if (n <= 0) return;
      printed.append(b, static_cast<size_t>(n));
    }
    // Everything after the first newline is the URL line; pop_back drops its newline.
    std::string url = printed.substr(printed.find('\n') + 1);
    url.pop_back();
    (void)Callback("GET", "/?code=c1&state=" + QueryValue(url, "state"));
  });
  auto token = Login().Login(Context::Background());
  user.join();
  dup2(saved_err, STDERR_FILENO);
  close(saved_err);
  close(pipefd[0]);

  ASSERT_TRUE(token) << token.error().Message();
  RememberToken(*token);
  const std::string head = "Opening your browser to log in. If it does not open, visit:\n";
  ASSERT_TRUE(printed.starts_with(head)) << printed;
  std::string url = printed.substr(head.size());
  url.pop_back();
  Remember(url);
  EXPECT_TRUE(url.starts_with(platform_.Url("/oauth2/authorize?client_id=client-1&"))) << url;
  // The output is exactly the heading and the URL; the command's failure status adds no line.
  EXPECT_EQ(printed, head + url + "\n");
}

TEST_F(LoginTest, TimesOutWithTheWaitInItsMessage) {
  FakeBrowser browser;
  std::thread user([&] { Remember(browser.AwaitUrl()); });  // a browser that never comes back
  // The fixture's Login overload shortens the callback wait to 30ms, so the timeout shows up
  // within the test.
  auto token = Login(30ms).Login(Context::Background());
  user.join();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "login timed out after 30ms waiting for browser callback");
  // The real wait is written in the same duration format the message uses.
  EXPECT_EQ(FormatDuration(kCallbackWait), "10m0s");  // the wait as the message writes it
  EXPECT_TRUE(PortFree());
}

TEST_F(LoginTest, CancelledContextEndsTheWait) {
  FakeBrowser browser;
  // Cancellation comes from the user thread only after the URL is handed over, so it lands during
  // the wait for the callback.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread user([&, cancel = cancel] {
    Remember(browser.AwaitUrl());
    cancel();
  });
  auto token = Login().Login(ctx);
  user.join();
  ASSERT_FALSE(token);
  // The error must be the canceled error itself, not just text that mentions it.
  EXPECT_TRUE(token.error().Same(kErrCanceled)) << token.error().Message();
  EXPECT_TRUE(PortFree());
}

// SIGINT while the login waits for the browser: the watcher of the commands
// cancels the login, and the port is free afterwards. Runs in a child process
// of its own, where every thread blocks the signal but the watcher's.
TEST(LoginSignalTest, SigintDuringTheWait) {
  // The threadsafe style re-executes the test binary for the child, so the child starts with its
  // own threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<testutil::CallbackPortLock> port;
  // The flag is set only in the re-executed child, so only the parent takes the lock.
  if (GTEST_FLAG_GET(internal_run_death_test).empty())
    port.emplace();  // the child's parent holds it
  // The fake browser script sends SIGINT to the child's own pid. The watcher cancels its context,
  // and the login returns canceled. The child reports the result and the port state on standard
  // error, and _exit(0) skips destructors and exit handlers.
  EXPECT_EXIT(
      {
        SignalWatcher watcher(Context::Background());
        FakePlatform platform;
        setenv(kIdentityProviderUrlEnv, platform.Url().c_str(), 1);
        setenv("ZELTO_TEST_LOGIN_PID", std::to_string(getpid()).c_str(), 1);
        FakeBrowser browser("kill -INT \"$ZELTO_TEST_LOGIN_PID\"\n");
        httputils::HttpClient client(nullptr, 29s);
        auto token = PkceLogin(platform.Url(), &client, nullptr).Login(watcher.GetContext());
        fprintf(stderr, "login: %s\nport free: %d\n",
                token ? "ok" : token.error().Message().c_str(), PortFree());
        fflush(stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "login: context canceled\nport free: 1\n");
}

// The pool ID is percent-encoded as one path segment, so "a/b?c" and ".." cannot change the path.
// An override replaces the provider base but keeps its path, without doubling a trailing slash.
// Plain http is allowed only for localhost, 127.x.x.x and [::1]. The region is checked even when
// an override is given.
TEST(DiscoveryUrlTest, RegionPoolAndProviderOverride) {
  struct Case {
    std::string region, pool, override, want, error;
  };
  const std::string kOverrideError =
      "ZELTO_IDENTITY_PROVIDER_URL must be an https URL, or an http URL of a loopback host";
  const std::vector<Case> cases = {
      {"eu-west-1", "eu-west-1_AbC", "",
       "https://cognito-idp.eu-west-1.amazonaws.com/eu-west-1_AbC/.well-known/"
       "openid-configuration",
       ""},
      {"local-1", "a/b?c", "",
       "https://cognito-idp.local-1.amazonaws.com/a%2Fb%3Fc/.well-known/"
       "openid-configuration",
       ""},
      {"local-1", "..", "",
       "https://cognito-idp.local-1.amazonaws.com/%2E%2E/.well-known/"
       "openid-configuration",
       ""},
      {"local-1", "p", "https://idp.example.com",
       "https://idp.example.com/p/.well-known/"
       "openid-configuration",
       ""},
      {"local-1", "p", "http://127.0.0.1:9/idp/",
       "http://127.0.0.1:9/idp/p/.well-known/"
       "openid-configuration",
       ""},
      {"local-1", "p", "http://localhost:9",
       "http://localhost:9/p/.well-known/openid-configuration", ""},
      {"local-1", "p", "http://127.1.2.3", "http://127.1.2.3/p/.well-known/openid-configuration",
       ""},
      {"local-1", "p", "http://[::1]:9", "http://[::1]:9/p/.well-known/openid-configuration", ""},
      {"local-1", "p", "http://example.com", "", kOverrideError},
      {"local-1", "p", "http://128.0.0.1", "", kOverrideError},
      {"local-1", "p", "http://[::2]:9", "", kOverrideError},
      {"local-1", "p", "ftp://127.0.0.1", "", kOverrideError},
      {"local-1", "p", "/just/a/path", "", kOverrideError},
      {"", "p", "", "", "invalid region \"\": only letters, digits and hyphens are allowed"},
      {"us-east-1.evil", "p", "", "",
       "invalid region \"us-east-1.evil\": only letters, digits and hyphens are allowed"},
      {"a@b", "p", "https://idp.example.com", "",
       "invalid region \"a@b\": only letters, digits and hyphens are allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region + " " + c.pool + " " + c.override);
    auto got = DiscoveryUrl(c.region, c.pool, c.override);
    // An empty error field marks a case that must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// Two independent generations must differ, and each verifier's challenge must be its S256
// transform.
TEST(PkceTest, FreshSecretsOfTheRightShape) {
  auto a = GeneratePkce(), b = GeneratePkce();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_TRUE(Base64url(a->verifier));
  EXPECT_EQ(a->challenge, S256(a->verifier));
  EXPECT_NE(a->verifier, b->verifier);
  auto s1 = RandomState(), s2 = RandomState();
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->size(), 22u);
  EXPECT_TRUE(Base64url(*s1));
  EXPECT_NE(*s1, *s2);
  // The client ID is form-encoded: the space becomes '+' and '&' becomes %26.
  EXPECT_EQ(BuildAuthUrl("https://idp/authorize?x", "c d&e", "CH", "ST"),
            "https://idp/authorize?x?client_id=c+d%26e&code_challenge=CH&code_challenge_method="
            "S256&redirect_uri=http%3A%2F%2Flocalhost%3A8421&response_type=code&scope=openid+"
            "email+profile+aws.cognito.signin.user.admin&state=ST");
}

}  // namespace
}  // namespace zelto::login
