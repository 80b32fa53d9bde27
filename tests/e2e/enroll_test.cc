// The enroll command through the built binary against the local platform:
// the platform requests it makes, what it caches and writes, what it prints,
// its failures, and two enrollments at once on one machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/testutil/portlock.h"
#include "child.h"
#include "devplatform_fixture.h"
#include "e2e/harness.h"
#include "sdk/httputils/url.h"
#include "sdk/jwt/jwt.h"

namespace zelto::e2e {
namespace {

using Json = nlohmann::json;

// Returns the exact block the enroll command prints last on success. Tests match it against the
// tail of stdout with ends_with, so its spacing and leading newline must match the binary's output
// byte for byte. For example, Summary("dev-billing", "r1") ends with "runner_id      : r1\n
// invoker        : pyzelto\n".
std::string Summary(const std::string& service, const std::string& runner) {
  return "\nEnrolled service:\n  service        : " + service + "\n  runner_id      : " + runner +
         "\n  invoker        : pyzelto\n";
}

// The expiry an enrollment started now asks for: the same local date one
// year ahead (29 February becomes 1 March).
std::string LocalDateNextYear() {
  // Uses local time rather than UTC, because the expected value is the local calendar date one
  // year on. Only the date part of the token's expiry is compared with it.
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  // Only the year is bumped, and mktime normalises the result. So 29 February, which has no match
  // in the next year, rolls over to 1 March while every other day keeps its month and day.
  t.tm_year += 1;
  // A value of -1 makes mktime work out daylight saving for the new date instead of reusing
  // today's flag. Reusing it could shift the time by an hour and, near midnight, change the day.
  t.tm_isdst = -1;
  // The return value is ignored. The call is there only because it normalises t in place.
  mktime(&t);
  char buf[16];
  // A four-digit year gives "YYYY-MM-DD", which is 10 characters plus the terminator and fits in
  // the 16-byte buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &t);
  return buf;
}

// Each test gets its own local platform and temporary home. Enroll records every session token in
// secrets_ and every run in runs_, and TearDown then searches all output and debug logs for those
// secrets.
class EnrollE2ETest : public ::testing::Test {
 protected:
  // The ASSERT stops the test early if the platform did not start. Project() is created because
  // the enrollments run in it and write zelto.service.json there.
  void SetUp() override {
    ASSERT_TRUE(platform_.Ok());
    std::filesystem::create_directories(Project());
  }

  std::string Home() const { return home_.Path(); }
  std::string Project() const { return home_.File("project"); }
  // This directory holds credentials.json, enroll.lock and the logs directory that the tests and
  // TearDown inspect.
  std::string AgentDir() const { return home_.File(".zelto/zelto-service-agent"); }

  // Builds the command without --no-browser, so the browser-login tests can use it unchanged. The
  // --no-keychain flag keeps credentials in the credentials.json file that Credentials() parses.
  std::vector<std::string> Args(const std::string& name, const std::string& ns = "dev") const {
    return platform_.Command(
        "enroll", {"--namespace", ns, "--name", name, "--invoker", "pyzelto", "--no-keychain"});
  }

  // An enrollment with a session token for user and --no-browser.
  RunResult Enroll(const std::string& name, const std::string& user = "developer",
                   const std::string& ns = "dev") {
    // Each call mints a fresh session token and records it in secrets_, so TearDown checks it
    // never appears in output. The run is appended to runs_ for that same check.
    std::string token = platform_.Session(user);
    secrets_.push_back(token);
    auto a = Args(name, ns);
    a.push_back("--no-browser");
    auto r = RunBinary(a, Home(), {{"ZELTO_SESSION_TOKEN", token}}, "", Project());
    runs_.push_back(r);
    return r;
  }

  // The credentials fallback file, by user name ("__runner__", "__self__" or
  // a service ID).
  std::map<std::string, std::string> Credentials() {
    // A missing or empty file yields an empty map. Callers that index it with [] then get empty
    // strings instead of a parse error.
    std::map<std::string, std::string> out;
    std::string text = testutil::ReadFile(AgentDir() + "/credentials.json");
    if (text.empty()) return out;
    // Keys are "zelto-service-agent", a NUL byte, then the user. The '\0' has to be appended as a
    // char, because a string literal would end at the NUL. For example, the key
    // "zelto-service-agent\0__runner__" maps to user "__runner__".
    const std::string prefix = std::string("zelto-service-agent") + '\0';
    Json entries = Json::parse(text);
    for (auto& [k, v] : entries.items()) {
      EXPECT_TRUE(k.starts_with(prefix)) << k;
      std::string user = k.substr(prefix.size());
      out[user] = v.get<std::string>();
      // Every value except the runner ID goes into secrets_, so each token found in the file is
      // also checked by TearDown. Pushing a token already present just repeats the check.
      if (user != "__runner__") secrets_.push_back(v.get<std::string>());  // the rest are secrets
    }
    return out;
  }

  // "METHOD path status" of each platform request from index `from` on.
  std::vector<std::string> PlatformRequests(size_t from = 0) {
    // Passing from as a size taken earlier from the log limits the result to the requests a later
    // run made.
    std::vector<std::string> out;
    Json log = platform_.PlatformRequests();
    for (size_t i = from; i < log.size(); i++) {
      out.push_back(log[i]["method"].get<std::string>() + " " + log[i]["path"].get<std::string>() +
                    " " + std::to_string(log[i]["status"].get<int>()));
    }
    return out;
  }

  // Reserves a namespace for user through the platform API.
  void Reserve(const std::string& user, const std::string& ns) {
    // The port is the digits after the last colon of the platform URL, so a URL ending in ":5123"
    // gives 5123.
    httplib::Client c("127.0.0.1",
                      std::stoi(platform_.Url().substr(platform_.Url().rfind(':') + 1)));
    c.set_bearer_token_auth(platform_.Session(user));
    // The namespace counts as reserved only on a 201. Anything else fails the test and names the
    // namespace.
    auto r = c.Post(("/service/reserve/" + ns).c_str());
    ASSERT_TRUE(r && r->status == 201) << ns;
  }

  // No secret of the test in anything the runs printed or logged.
  void TearDown() override {
    // All debug logs are concatenated into one string. The error_code overload means a missing
    // logs directory gives no entries instead of throwing.
    std::string logs;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(AgentDir() + "/logs", ec)) {
      logs += testutil::ReadFile(e.path().string());
    }
    for (const auto& secret : secrets_) {
      // Secrets shorter than eight characters are skipped, since such a short string could appear
      // in output by coincidence.
      if (secret.size() < 8) continue;
      for (const auto& r : runs_) {
        EXPECT_EQ(r.out.find(secret), std::string::npos) << "stdout: " << r.out;
        EXPECT_EQ(r.err.find(secret), std::string::npos) << "stderr: " << r.err;
      }
      EXPECT_EQ(logs.find(secret), std::string::npos) << "a debug log holds a secret";
    }
  }

  // A new platform per test means its request log starts empty. That is why tests can compare
  // PlatformRequests() from index 0.
  DevPlatform platform_{{}};
  testutil::TempDir home_;
  std::vector<std::string> secrets_;
  std::vector<RunResult> runs_;
};

TEST_F(EnrollE2ETest, FirstEnrollmentThenASecondThatCreatesNothing) {
  RunResult first = Enroll("billing");
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(first.err, "");

  auto creds = Credentials();
  // The three expected entries are the runner ID, the session under "__self__", and the API token
  // keyed by the service ID.
  ASSERT_EQ(creds.size(), 3u) << testutil::ReadFile(AgentDir() + "/credentials.json");
  const std::string runner = creds["__runner__"];
  Json file = Json::parse(testutil::ReadFile(Project() + "/zelto.service.json"));
  const std::string sid = file.value("service_id", "");
  ASSERT_FALSE(runner.empty());
  ASSERT_GE(sid.size(), 8u);
  // secrets_[0] is the session token this first Enroll was given, because Enroll pushed it before
  // Credentials() added anything.
  EXPECT_EQ(creds["__self__"], secrets_[0]);
  const std::string api_token = creds[sid];
  ASSERT_FALSE(api_token.empty());
  // The cached token is one the gateway accepts.
  std::string gateway_token = platform_.Exchange(api_token);
  EXPECT_FALSE(gateway_token.empty());
  secrets_.push_back(gateway_token);

  // The first run's full request order: create the runner, list namespaces, look up the service
  // twice (404), register it, fetch the runner, attach the service, look up the API token twice,
  // then create it.
  EXPECT_EQ(PlatformRequests(),
            (std::vector<std::string>{
                "POST /service/zelto/service-manager/runners 201",
                "GET /permissions/resources/Namespace 200",
                "GET /service/details/dev/billing 404",
                "GET /service/details/dev/billing 404",
                "POST /service/register/dev/billing 201",
                "GET /service/zelto/service-manager/runners/" + runner + " 200",
                "POST /service/zelto/service-manager/runners/" + runner + "/services 200",
                "GET /v2/auth/apitoken/" + sid + " 200",
                "GET /v2/auth/apitoken/" + sid + " 200",
                "POST /v2/auth/apitoken/" + sid + " 201",
            }));
  // log[0] is the runner creation. Its name must be this machine's host name.
  Json log = platform_.PlatformRequests();
  char host[256] = {};
  // Passing one byte less than the buffer, with the buffer zero-filled, keeps host NUL-terminated
  // even if gethostname truncates the name.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(Json::parse(log[0]["body"].get<std::string>()),
            (Json{{"name", host},
                  {"description", "Enrolled by the Zelto service agent."},
                  {"enabled", true}}));
  // log[6] is the POST that attaches the service to the runner.
  EXPECT_EQ(Json::parse(log[6]["body"].get<std::string>()),
            (Json{{"service_id", sid}, {"namespace", "dev"}, {"service_name", "billing"}}));
  // log[9] is the token creation. The token name uses the first 8 characters of the service ID,
  // which is why sid is asserted to be at least that long.
  Json token_req = Json::parse(log[9]["body"].get<std::string>());
  EXPECT_EQ(token_req["name"], "dev-billing-agent-token-" + sid.substr(0, 8));
  EXPECT_EQ(token_req["allowedEndpoints"], Json::array({"GET /user"}));
  // Only the prefix up to "T" is compared, because the time of day in the expiry depends on when
  // the request was made.
  EXPECT_TRUE(token_req["expires"].get<std::string>().starts_with(LocalDateNextYear() + "T"))
      << token_req["expires"];

  EXPECT_EQ(file, (Json{{"format_version", "1"},
                        {"service_id", sid},
                        {"namespace", "dev"},
                        {"service_name", "billing"},
                        {"invoker", "pyzelto"},
                        {"zelto_url", platform_.Url()},
                        {"control_plane_url", platform_.ControlPlaneUrl()},
                        {"gateway_url", platform_.Url()}}));
  // The summary names the service as namespace and name joined with a dash, here "dev-billing".
  EXPECT_TRUE(first.out.ends_with(Summary("dev-billing", runner))) << first.out;
  EXPECT_NE(first.out.find("no cached runner id, enrolling runner  component=enroll\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("enrolled service  component=enroll  service=dev-billing  runner_id=" +
                           runner + "  invoker=pyzelto\n"),
            std::string::npos)
      << first.out;
  struct stat st {};
  ASSERT_EQ(stat((AgentDir() + "/enroll.lock").c_str(), &st), 0);
  // The lock file is kept but stays empty. It is used only for locking.
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(stat(AgentDir().c_str(), &st), 0);
  // The agent directory must be private to the owner, mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Snapshot the log size so the check below sees only the second run's requests.
  size_t before = platform_.PlatformRequests().size();
  RunResult second = Enroll("billing");
  // Enroll pushed the second session last, so back() is that token.
  const std::string second_session = secrets_.back();
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  // The second run only verifies the cached runner, the namespace and the existing service. It
  // makes no register, attach or API-token request.
  EXPECT_EQ(PlatformRequests(before),
            (std::vector<std::string>{
                "GET /service/zelto/service-manager/runners/" + runner + " 200",
                "GET /permissions/resources/Namespace 200",
                "GET /service/details/dev/billing 200",
                "GET /service/zelto/service-manager/runners/" + runner + " 200",
            }));
  EXPECT_TRUE(second.out.ends_with(Summary("dev-billing", runner))) << second.out;
  creds = Credentials();
  // The cached API token and runner survive unchanged, while "__self__" now holds the newer
  // session.
  EXPECT_EQ(creds[sid], api_token);
  EXPECT_EQ(creds["__runner__"], runner);
  EXPECT_EQ(creds["__self__"], second_session);
}

TEST_F(EnrollE2ETest, AStaleCachedRunnerIsReplaced) {
  std::filesystem::create_directories(AgentDir());
  testutil::WriteFile(AgentDir() + "/credentials.json",
                      R"({"zelto-service-agent\u0000__runner__": "runner-gone"})");
  RunResult r = Enroll("billing");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string runner = Credentials()["__runner__"];
  EXPECT_NE(runner, "runner-gone");
  auto requests = PlatformRequests();
  ASSERT_GE(requests.size(), 2u);
  // The cached runner is checked first. Its 404 leads directly to creating a new runner, with a
  // warning printed.
  EXPECT_EQ(requests[0], "GET /service/zelto/service-manager/runners/runner-gone 404");
  EXPECT_EQ(requests[1], "POST /service/zelto/service-manager/runners 201");
  EXPECT_NE(r.out.find("warn: found stale runner id, re-enrolling runner  component=enroll\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with(Summary("dev-billing", runner))) << r.out;
}

TEST_F(EnrollE2ETest, FailuresAndTheirMessages) {
  Reserve("bob", "a");
  Reserve("bob", "b");
  struct Case {
    std::string name, user;
    // When extra is set, it replaces the whole argument list, including "enroll" itself.
    std::vector<std::string> extra;  // flags instead of the usual ones; empty: the usual
    std::string out_line;            // a line expected on standard output
    std::string err;                 // standard error, exactly
    // This is true for cases that got past input parsing and reached the platform. Input errors
    // end before the lock file is created.
    bool lock_file;                  // whether the lock file exists afterwards
  } cases[] = {
      {"no namespaces at all",
       "alice",
       {},
       "error: enrollment failed  component=enroll  err=create service: namespace \"dev\" not "
       "found; you have no accessible namespaces\n",
       "",
       true},
      {"the namespace not among the user's",
       "bob",
       {},
       "error: enrollment failed  component=enroll  err=create service: namespace \"dev\" not "
       "found. Your namespaces: [a b]\n",
       "",
       true},
      {"no flags",
       "developer",
       {"enroll", "--no-browser"},
       "",
       "error: failed to read input: --namespace [namespace] required\n",
       false},
      {"an unknown invoker",
       "developer",
       {"enroll", "--namespace", "dev", "--name", "x", "--invoker", "nope", "--no-browser"},
       "",
       "",
       false},
  };
  // Each case gets its own home, so lock files and cached credentials from one case cannot affect
  // the next.
  for (const auto& c : cases) {
    testutil::TempDir home;
    std::string proj = home.File("project");
    std::filesystem::create_directories(proj);
    std::string token = platform_.Session(c.user);
    secrets_.push_back(token);
    auto a = c.extra.empty() ? Args("billing") : c.extra;
    // --no-browser is added only to the usual flags. The extra lists already carry it.
    if (c.extra.empty()) a.push_back("--no-browser");
    RunResult r = RunBinary(a, home.Path(), {{"ZELTO_SESSION_TOKEN", token}}, "", proj);
    runs_.push_back(r);
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.out << r.err;
    // Three shapes of check. If out_line is set, the error goes to stdout with stderr empty. If
    // err is set, stderr must match exactly. If neither is set, as for the unknown invoker, only
    // the stderr prefix is checked.
    if (!c.out_line.empty()) {
      EXPECT_NE(r.out.find(c.out_line), std::string::npos) << c.name << ": " << r.out;
      EXPECT_EQ(r.err, "") << c.name;
    } else if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.name;
    } else {
      EXPECT_TRUE(r.err.starts_with("error: failed to read input: ")) << c.name << ": " << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(proj + "/zelto.service.json")) << c.name;
    EXPECT_EQ(std::filesystem::exists(home.File(".zelto/zelto-service-agent/enroll.lock")),
              c.lock_file)
        << c.name;
  }
}

// Without a loadable HTTP library the enrollment ends at once, naming the
// library, before the lock is taken and before any request.
TEST_F(EnrollE2ETest, AnUnloadableHttpLibraryEndsEnrollmentAtOnce) {
  testutil::TempDir libs;
  // This file sits first on LD_LIBRARY_PATH under the library's name but cannot be loaded. That
  // makes the binary's load fail with a message containing this path.
  testutil::WriteFile(libs.Path() + "/libcurl.so.4", "not a library");
  std::string token = platform_.Session("developer");
  secrets_.push_back(token);
  auto a = Args("billing");
  a.push_back("--no-browser");
  size_t before = platform_.PlatformRequests().size();
  RunResult r = RunBinary(
      a, Home(), {{"ZELTO_SESSION_TOKEN", token}, {"LD_LIBRARY_PATH", libs.Path()}}, "", Project());
  runs_.push_back(r);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with(
      "error: enrollment failed  component=enroll  err=load libcurl.so.4: " + libs.Path() +
      "/libcurl.so.4: "))
      << r.out;
  EXPECT_EQ(r.err, "");
  // No lock file and no new platform requests prove that the failure happened before both.
  EXPECT_FALSE(std::filesystem::exists(AgentDir() + "/enroll.lock"));
  EXPECT_EQ(platform_.PlatformRequests().size(), before);
}

TEST_F(EnrollE2ETest, ATokenOnThePlatformWithoutACachedCopyStopsEnrollment) {
  // Another machine (another home) enrolled the service and holds its token.
  testutil::TempDir other_home;
  std::filesystem::create_directories(other_home.File("project"));
  std::string token = platform_.Session("developer");
  secrets_.push_back(token);
  auto a = Args("billing");
  a.push_back("--no-browser");
  // A second home stands in for another machine. It shares the platform but has its own
  // credentials file.
  RunResult other = RunBinary(a, other_home.Path(), {{"ZELTO_SESSION_TOKEN", token}}, "",
                              other_home.File("project"));
  runs_.push_back(other);
  ASSERT_EQ(other.exit_code, 0) << other.out << other.err;
  std::string sid =
      Json::parse(testutil::ReadFile(other_home.File("project/zelto.service.json")))["service_id"];

  // This placeholder content checks that the failed run leaves an existing project file untouched.
  testutil::WriteFile(Project() + "/zelto.service.json", "left as it was");
  RunResult r = Enroll("billing");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The token name is derived the same way as in the first test: "dev-billing-agent-token-"
  // followed by the first 8 characters of the service ID.
  std::string name = "dev-billing-agent-token-" + sid.substr(0, 8);
  EXPECT_NE(r.out.find("error: API token already exists. Please delete this token and re-run  "
                       "component=enroll  name=" +
                       name + "  error=api token already exists\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with(
      "error: enrollment failed  component=enroll  err=resolve api token: api token already "
      "exists\n"))
      << r.out;
  EXPECT_EQ(testutil::ReadFile(Project() + "/zelto.service.json"), "left as it was");
  auto creds = Credentials();
  EXPECT_EQ(creds.count(sid), 0u);
  // The runner created before the failure stays cached in this home.
  EXPECT_FALSE(creds["__runner__"].empty());  // the runner stays for the next run
}

// Signs in at the local provider as `user`, as a browser would, and lands on
// the login's callback.
bool SignIn(const DevPlatform& platform, const std::string& auth_url, const std::string& user) {
  // Parses the sign-in URL and posts its query plus a username as a form. The provider is reached
  // on the platform's port, whatever host the URL names.
  auto u = httputils::ParseUrl(auth_url);
  if (!u) return false;
  httplib::Client idp("127.0.0.1", std::stoi(platform.Url().substr(platform.Url().rfind(':') + 1)));
  // Turning off encoding sends the already-escaped path and query exactly as given, with no double
  // escaping.
  idp.set_url_encode(false);
  auto posted = idp.Post(u->escaped_path.c_str(), u->raw_query + "&username=" + user,
                         "application/x-www-form-urlencoded");
  // A successful sign-in answers 302. The Location header carries the callback query for the login
  // listener.
  if (!posted || posted->status != 302) return false;
  auto cb = httputils::ParseUrl(posted->get_header_value("Location"));
  if (!cb) return false;
  httplib::Client local("127.0.0.1", 8421);
  local.set_url_encode(false);
  auto done = local.Get(("/?" + cb->raw_query).c_str());
  return done && done->status == 200;
}

// The first enrollment holds the machine's lock while it waits for its
// browser login; two more start meanwhile: one is interrupted while it waits,
// the other waits it out and reuses the first one's runner.
TEST_F(EnrollE2ETest, TwoEnrollmentsAtOnce) {
  // The lock is held for the whole test, because the first child listens on 8421 and SignIn
  // connects to it there.
  testutil::CallbackPortLock port;
  ASSERT_TRUE(port.Held());
  // The browser: an xdg-open that hands the sign-in URL to the test.
  testutil::TempDir bin;
  std::string report = bin.File("report");
  ASSERT_EQ(mkfifo(report.c_str(), 0600), 0);
  // Opening the FIFO read-write keeps open from blocking until a writer appears, so the script can
  // write whenever the child launches it.
  int report_fd = open(report.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(report_fd, 0);
  // This fake xdg-open, found first on PATH, writes its argument, the sign-in URL, into the FIFO
  // instead of opening a browser.
  testutil::WriteFile(bin.File("xdg-open"),
                      "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"" + report + "\"\n");
  chmod(bin.File("xdg-open").c_str(), 0755);

  // The first child gets no session token, so it starts a browser login and holds the enrollment
  // lock while it waits.
  Child first(Args("billing"), Home(),
              {{"PATH", bin.Path() + ":/usr/local/bin:/usr/bin:/bin"},
               {"ZELTO_IDENTITY_PROVIDER_URL", platform_.IdpUrl()}},
              Project());
  std::string auth_url;
  {
    pollfd p{report_fd, POLLIN, 0};
    // poll takes milliseconds, so the timeout's count is scaled by 1000. A result of 0 means the
    // URL never arrived.
    ASSERT_GT(poll(&p, 1, static_cast<int>(kWaitTimeout.count() * 1000)), 0);
    char buf[4096];
    ssize_t n = ::read(report_fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    auth_url.assign(buf, static_cast<size_t>(n));
    // Keeps only the first line, which drops the newline that printf added.
    auth_url = auth_url.substr(0, auth_url.find('\n'));
  }
  close(report_fd);

  const std::string waiting =
      "warn: another enrollment is in progress on this machine (it may be waiting on a browser "
      "login) \u2014 waiting for it to finish  component=enroll\n";
  std::string token = platform_.Session("developer");
  secrets_.push_back(token);
  auto no_browser = [&](std::vector<std::string> a) {
    a.push_back("--no-browser");
    return a;
  };
  // This child starts while the first holds the lock. It is interrupted only after it prints the
  // waiting warning, so the cancellation happens during the wait.
  Child interrupted(no_browser(Args("reports")), Home(), {{"ZELTO_SESSION_TOKEN", token}},
                    Project());
  ASSERT_TRUE(interrupted.WaitFor(waiting));
  interrupted.Signal(SIGINT);
  RunResult gave_up = interrupted.Wait();
  runs_.push_back(gave_up);
  EXPECT_EQ(gave_up.exit_code, 1);
  // A cancelled waiter prints exactly the warning and the cancellation error, and nothing else.
  EXPECT_EQ(
      gave_up.out,
      waiting +
          "error: enrollment cancelled while waiting for the enrollment lock  component=enroll\n");

  // The second child waits on the same lock. It can finish only after SignIn lets the first
  // enrollment complete.
  Child second(no_browser(Args("reports")), Home(), {{"ZELTO_SESSION_TOKEN", token}}, Project());
  ASSERT_TRUE(second.WaitFor(waiting));

  ASSERT_TRUE(SignIn(platform_, auth_url, "developer"));
  RunResult one = first.Wait();
  runs_.push_back(one);
  ASSERT_EQ(one.exit_code, 0) << one.out << one.err;
  RunResult two = second.Wait();
  runs_.push_back(two);
  ASSERT_EQ(two.exit_code, 0) << two.out << two.err;

  std::string runner = Credentials()["__runner__"];
  EXPECT_TRUE(one.out.ends_with(Summary("dev-billing", runner))) << one.out;
  EXPECT_TRUE(two.out.ends_with(Summary("dev-reports", runner))) << two.out;
  // The waiting warning appears once, however long the wait lasted.
  EXPECT_EQ(Count(two.out, waiting), 1u) << two.out;
  EXPECT_NE(two.out.find("found cached runner id, skipping runner enrollment  component=enroll\n"),
            std::string::npos)
      << two.out;
  // Counting runner creations across all runs shows that the waiter reused the first enrollment's
  // runner instead of making its own.
  size_t runners_created = 0;
  for (const auto& line : PlatformRequests()) {
    if (line == "POST /service/zelto/service-manager/runners 201") runners_created++;
  }
  EXPECT_EQ(runners_created, 1u);
  // The first enrollment's bearer was the ID token of its login, now cached.
  EXPECT_FALSE(Credentials()["__self__"].empty());
}

// The session has no token: the browser login runs inside the enrollment,
// with headless chromium clicking "Sign in" on the local platform's page, and
// the enrollment carries on with the user's ID token as its bearer.
TEST_F(EnrollE2ETest, ABrowserLoginInsideTheEnrollment) {
  testutil::CallbackPortLock port;
  ASSERT_TRUE(port.Held());
  const std::string harness = std::string(ZELTO_TEST_SOURCE_DIR) + "/tests/browser";
  ASSERT_TRUE(std::filesystem::exists(harness + "/node_modules/puppeteer-core"))
      << "run scripts/install-deps: it installs the browser harness";
  // The browser runs detached from the enrollment; it reports its end
  // through a FIFO.
  testutil::TempDir bin;
  std::string report = bin.File("report");
  ASSERT_EQ(mkfifo(report.c_str(), 0600), 0);
  int report_fd = open(report.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(report_fd, 0);
  // The script runs the sign-in page automation on the URL and saves the page's output to "page".
  // It then writes the script's exit status into the FIFO.
  testutil::WriteFile(bin.File("xdg-open"), "#!/bin/sh\nnode '" + harness +
                                                "/signin.js' \"$1\" > '" + bin.File("page") +
                                                "' 2>&1\necho \"exit=$?\" > '" + report + "'\n");
  chmod(bin.File("xdg-open").c_str(), 0755);

  RunResult r = RunBinary(Args("billing"), Home(),
                          {{"PATH", bin.Path() + ":/usr/local/bin:/usr/bin:/bin"},
                           {"ZELTO_IDENTITY_PROVIDER_URL", platform_.IdpUrl()}},
                          "", Project());
  runs_.push_back(r);
  std::string browser_exit;
  pollfd p{report_fd, POLLIN, 0};
  // The poll result is not asserted. If the browser never reports, browser_exit stays empty and
  // the EXPECT below fails.
  if (poll(&p, 1, static_cast<int>(kWaitTimeout.count() * 1000)) > 0) {
    char buf[64];
    ssize_t n = ::read(report_fd, buf, sizeof buf);
    if (n > 0) browser_exit.assign(buf, static_cast<size_t>(n));
  }
  close(report_fd);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << testutil::ReadFile(bin.File("page"));
  EXPECT_EQ(browser_exit, "exit=0\n");
  auto creds = Credentials();
  EXPECT_TRUE(r.out.ends_with(Summary("dev-billing", creds["__runner__"]))) << r.out;
  EXPECT_EQ(testutil::ReadFile(bin.File("page")), "Login successful. You may close this tab.\n");
  // The token the session held, and sent, is the ID token of the sign-in
  // page's default user, who owns the namespace the service went into.
  auto claims = jwt::ParseAllClaims(creds["__self__"]);
  ASSERT_TRUE(claims);
  // Text() returns the claim's JSON form, so string claims keep their quotes.
  EXPECT_EQ(claims->at("token_use").Text(), "\"id\"");
  EXPECT_EQ(claims->at("cognito:username").Text(), "\"developer\"");
  // No request was rejected with 401, so the ID token was accepted as the bearer throughout.
  for (const auto& line : PlatformRequests()) EXPECT_FALSE(line.ends_with(" 401")) << line;
}

// A login is cached as soon as it succeeds: an enrollment that fails after
// it (a namespace the user does not have) keeps it, and the attempts after
// it log in with it instead of opening the browser again.
TEST_F(EnrollE2ETest, AFailedEnrollmentKeepsItsLogin) {
  testutil::CallbackPortLock port;
  ASSERT_TRUE(port.Held());
  const std::string harness = std::string(ZELTO_TEST_SOURCE_DIR) + "/tests/browser";
  ASSERT_TRUE(std::filesystem::exists(harness + "/node_modules/puppeteer-core"))
      << "run scripts/install-deps: it installs the browser harness";
  testutil::TempDir bin;
  std::string opened = bin.File("opened");
  // Each browser opened adds a line; the sign-in runs before the script ends.
  testutil::WriteFile(bin.File("xdg-open"), "#!/bin/sh\necho \"$1\" >> '" + opened + "'\nnode '" +
                                                harness + "/signin.js' \"$1\" > '" +
                                                bin.File("page") + "' 2>&1\n");
  chmod(bin.File("xdg-open").c_str(), 0755);
  const Env env = {{"PATH", bin.Path() + ":/usr/local/bin:/usr/bin:/bin"},
                   {"ZELTO_IDENTITY_PROVIDER_URL", platform_.IdpUrl()}};
  for (int attempt = 0; attempt < 3; attempt++) {
    SCOPED_TRACE(attempt);
    // The namespace "nosuch" makes every attempt fail after login. The attempts differ only in
    // whether a cached login already exists.
    RunResult r = RunBinary(Args("billing", "nosuch"), Home(), env, "", Project());
    runs_.push_back(r);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("error: enrollment failed  component=enroll"), std::string::npos) << r.out;
    EXPECT_FALSE(Credentials()["__self__"].empty()) << "the login was not kept";
  }
  // Only the first attempt opened a browser. The later two used the cached login.
  EXPECT_EQ(SplitLines(testutil::ReadFile(opened)).size(), 1u) << testutil::ReadFile(opened);
  EXPECT_FALSE(std::filesystem::exists(Project() + "/zelto.service.json"));
}

// Port 8421 held by another program: the enrollment fails at once, says so
// without repeating it in every record, and names the ways on.
TEST_F(EnrollE2ETest, TheCallbackPortInUseNamesTheNextSteps) {
  testutil::CallbackPortLock port;
  ASSERT_TRUE(port.Held());
  // A listener bound on loopback port 8421 makes the enrollment's own bind fail. SO_REUSEADDR lets
  // this bind succeed even if an earlier test left the port in TIME_WAIT.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8421);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  RunResult r = RunBinary(Args("billing"), Home(),
                          {{"ZELTO_IDENTITY_PROVIDER_URL", platform_.IdpUrl()}}, "", Project());
  ::close(fd);
  runs_.push_back(r);
  EXPECT_EQ(r.exit_code, 1);
  const std::string steps =
      "listen tcp 127.0.0.1:8421: bind: address already in use; another login may be in "
      "progress (an enroll or init waiting on its browser): finish it or stop it and try again, "
      "or log in without a browser with --no-browser and a session token in ZELTO_SESSION_TOKEN";
  EXPECT_TRUE(r.out.ends_with(steps + "\n")) << r.out;
  // The login's record and the enrollment's; no third from the request.
  EXPECT_EQ(Count(r.out, "bind: address already in use"), 2u) << r.out;
  EXPECT_EQ(r.out.find("http request failed"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zelto::e2e
