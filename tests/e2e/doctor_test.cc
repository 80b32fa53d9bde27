// doctor through the built binary against the local platform: every check
// passing after an enrollment, and the failures a new user meets (nothing
// enrolled, the platform down, a broken configuration, a refused token),
// in text and JSON, changing nothing and printing no secret.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "e2e/devplatform_fixture.h"
#include "e2e/harness.h"
#include "sdk/testutil/loopback.h"

namespace zelto::e2e {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// A loopback port nothing listens on: bound by the kernel's choice, then
// released.
int ClosedPort() {
  // Binding with sin_port left at zero by the value-initialised address lets the kernel choose a
  // free loopback port; getsockname then reads that choice back into a.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port comes back in network byte order and is turned into a host integer for building URLs.
  return ntohs(a.sin_port);
}

// Each test gets its own platform and a temporary HOME, and every binary run uses the project
// directory under that HOME as its working directory.
class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.Ok());
    fs::create_directories(Project());
  }

  std::string Project() const { return home_.File("project"); }
  std::string Credentials() const {
    return home_.File(".zelto/zelto-service-agent/credentials.json");
  }

  // The session token goes to the binary through the environment rather than the arguments, and it
  // is recorded in secrets_ first so that every later Doctor call checks that it is not printed.
  RunResult Enroll(const std::string& name) {
    std::string token = platform_.Session("developer");
    secrets_.push_back(token);
    return RunBinary(
        {"enroll", "--zelto-url", platform_.Url(), "--control-plane-url",
         platform_.ControlPlaneUrl(), "--gateway-url", platform_.Url(), "--namespace", "dev",
         "--name", name, "--invoker", "pyzelto", "--no-keychain", "--no-browser"},
        home_.Path(), {{"ZELTO_SESSION_TOKEN", token}}, "", Project());
  }

  // --no-keychain always comes first, so the credential checks read the fallback file under HOME;
  // values a test adds to secrets_ are checked only in Doctor calls made after they are added.
  RunResult Doctor(const std::vector<std::string>& extra = {}, const Env& env = {}) {
    std::vector<std::string> args = {"doctor", "--no-keychain"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = RunBinary(args, home_.Path(), env, "", Project());
    // Both stdout and stderr of every call are searched for every recorded secret, in text and
    // JSON mode alike.
    for (const auto& s : secrets_) {
      EXPECT_EQ(r.out.find(s), std::string::npos) << "a secret in: " << r.out;
      EXPECT_EQ(r.err.find(s), std::string::npos) << "a secret in: " << r.err;
    }
    return r;
  }

  // Every file under HOME with its mode and content: what doctor must leave
  // as it found it.
  std::map<std::string, std::string> Snapshot() const {
    // Each entry maps a full path to its decimal st_mode, followed by ":" and the contents for
    // regular files; lstat keeps links from being followed, and an added or removed file changes
    // the key set.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home_.Path())) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      std::string v = std::to_string(st.st_mode);
      if (e.is_regular_file()) v += ":" + testutil::ReadFile(e.path().string());
      out[e.path().string()] = v;
    }
    return out;
  }

  // status and id of each check, in order: "ok config", ...
  static std::vector<std::string> Statuses(const Json& report) {
    std::vector<std::string> out;
    // The order follows the report's checks array, which is also the order of the text lines.
    for (const auto& c : report["checks"]) {
      out.push_back(c["status"].get<std::string>() + " " + c["id"].get<std::string>());
    }
    return out;
  }

  void WriteConfig(const std::string& text) {
    // This is the default path the configuration check reads when no --config is given.
    testutil::WriteFile(Project() + "/zelto.service.json", text);
  }

  DevPlatform platform_{{}};
  testutil::TempDir home_;
  // Every string that must never appear in doctor's output; tests add credential values to it
  // after enrolling.
  std::vector<std::string> secrets_;
};

TEST_F(DoctorTest, EverythingPassesAfterAnEnrollment) {
  RunResult enrolled = Enroll("billing");
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.out << enrolled.err;
  // The fallback file is a JSON object of string values; the entries whose keys end in __runner__
  // hold the runner ID, which doctor does print, so every other value is recorded as a secret.
  Json creds = Json::parse(testutil::ReadFile(Credentials()));
  for (const auto& [k, v] : creds.items()) {
    if (!k.ends_with("__runner__"))
      secrets_.push_back(v.get<std::string>());  // the rest are secrets
  }
  // The request log and the snapshot are taken after enrollment, so the checks below cover only
  // the two doctor runs.
  size_t requests_before = platform_.PlatformRequests().size();
  auto before = Snapshot();

  RunResult text = Doctor();
  EXPECT_EQ(text.exit_code, 0) << text.out << text.err;
  EXPECT_EQ(text.err, "");
  auto lines = SplitLines(text.out);
  // Eight check lines plus one summary line.
  ASSERT_EQ(lines.size(), 9u) << text.out;
  // The same order as the JSON ids checked below, from config to runtime.
  const char* names[] = {"configuration file", "credential store", "runner ID",
                         "API token",          "session token",    "platform API",
                         "agent gateway",      "adapter runtime"};
  for (size_t i = 0; i < 8; i++) {
    // The status is padded to five characters: "ok" plus three spaces, where "fail " and "warn "
    // take a single space.
    EXPECT_TRUE(lines[i].starts_with(std::string("ok   ") + names[i] + ": ")) << lines[i];
  }
  EXPECT_EQ(lines[0],
            "ok   configuration file: " + Project() + "/zelto.service.json: service dev/billing");
  EXPECT_EQ(lines[1], "ok   credential store: keyring skipped (--no-keychain); fallback file " +
                          Credentials() + " (mode 0600)");
  EXPECT_EQ(lines[3], "ok   API token: cached in the fallback file (value not shown)");
  // The runner ID, the session token's expiry and the clock offset change from run to run, so only
  // the start of those lines is compared.
  EXPECT_TRUE(lines[2].starts_with("ok   runner ID: cached in the fallback file: ")) << lines[2];
  EXPECT_TRUE(lines[4].starts_with("ok   session token: cached in the fallback file, valid until "))
      << lines[4];
  EXPECT_TRUE(lines[5].starts_with("ok   platform API: " + platform_.Url() +
                                   " answers (http); clock offset "))
      << lines[5];
  EXPECT_EQ(lines[6], "ok   agent gateway: " + platform_.Url() + " accepts the API token");
  EXPECT_EQ(lines[7], "ok   adapter runtime: python3 at /usr/bin/python3");
  EXPECT_EQ(lines[8], "all 8 checks passed");

  // The JSON run also falls under the secret check in Doctor and under the snapshot comparison
  // below.
  RunResult json = Doctor({"--output", "json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  Json report = Json::parse(json.out);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(Statuses(report),
            (std::vector<std::string>{"ok config", "ok credential_store", "ok runner_id",
                                      "ok api_token", "ok session_token", "ok platform_api",
                                      "ok gateway", "ok runtime"}));
  // A passing check has no fix member at all, not even an empty one.
  for (const auto& c : report["checks"]) EXPECT_FALSE(c.contains("fix")) << c.dump();

  // Nothing changed: no file, and on the platform only reads of the
  // identity provider's settings (the gateway's exchange claims nothing).
  EXPECT_EQ(Snapshot(), before);
  auto requests = platform_.PlatformRequests();
  // Requests are read from requests_before onward, so this covers both doctor runs, and any method
  // or path other than GET /auth fails.
  for (size_t i = requests_before; i < requests.size(); i++) {
    EXPECT_EQ(
        requests[i]["method"].get<std::string>() + " " + requests[i]["path"].get<std::string>(),
        "GET /auth");
  }
  // A missing claims counter counts as zero.
  EXPECT_EQ(platform_.Stats().value("claims", 0), 0) << platform_.Stats().dump();
}

TEST_F(DoctorTest, NotEnrolledOnThisMachine) {
  // What init leaves: a namespace and the platform, no service yet.
  WriteConfig(
      "{\"format_version\": \"1\", \"namespace\": \"dev\", \"invoker\": \"pyzelto\", "
      "\"zelto_url\": \"" +
      platform_.Url() + "\", \"control_plane_url\": \"" + platform_.ControlPlaneUrl() +
      "\", \"gateway_url\": \"" + platform_.Url() + "\"}");
  // Nothing was enrolled in this HOME, so there is no fallback file and no cached token.
  RunResult r = Doctor({"--output", "json"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  Json report = Json::parse(r.out);
  EXPECT_EQ(report["ok"], false);
  // The credential store passes without a file, the session token only warns, and the gateway is
  // skipped because there is no API token to offer it.
  EXPECT_EQ(Statuses(report),
            (std::vector<std::string>{"ok config", "ok credential_store", "fail runner_id",
                                      "fail api_token", "warn session_token", "ok platform_api",
                                      "skip gateway", "ok runtime"}));
  // The suggested command is rebuilt from the configuration's values; the name is a placeholder
  // because the configuration names no service, and --no-keychain carries over from doctor's own
  // flag.
  const std::string enroll =
      "zelto-service-agent enroll --namespace dev --name '<service name>' "
      "--invoker pyzelto --zelto-url " +
      platform_.Url() + " --control-plane-url " + platform_.ControlPlaneUrl() + " --gateway-url " +
      platform_.Url() + " --no-keychain";
  // Index 2 is runner_id, in the order the Statuses comparison fixes.
  EXPECT_EQ(report["checks"][2]["detail"],
            "not cached: the service is not enrolled on this machine");
  EXPECT_EQ(report["checks"][2]["fix"], "enroll the service on this machine: " + enroll);
  EXPECT_EQ(report["checks"][3]["fix"], "enroll it: " + enroll);

  RunResult text = Doctor();
  EXPECT_EQ(text.exit_code, 1);
  auto lines = SplitLines(text.out);
  ASSERT_EQ(lines.size(), 9u) << text.out;
  // The text form is the status, the name, ": ", the detail and then " (fix: ...)" when a fix
  // exists.
  EXPECT_EQ(lines[2],
            "fail runner ID: not cached: the service is not enrolled on this machine (fix: "
            "enroll the service on this machine: " +
                enroll + ")");
  EXPECT_EQ(lines[4],
            "warn session token: none cached; the next init or enroll logs in through the "
            "browser");
  // Two fails, one warn and one skip give three here, so the summary does not count every non-ok
  // status.
  EXPECT_EQ(lines[8], "3 of 8 checks did not pass");
}

TEST_F(DoctorTest, PlatformDownAndTokenRefused) {
  RunResult enrolled = Enroll("billing");
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.out << enrolled.err;
  Json creds = Json::parse(testutil::ReadFile(Credentials()));
  for (const auto& [k, v] : creds.items()) {
    if (!k.ends_with("__runner__"))
      secrets_.push_back(v.get<std::string>());  // the rest are secrets
  }
  // The configuration enrollment wrote is read now so that only its URLs can be replaced later.
  Json cfg = Json::parse(testutil::ReadFile(Project() + "/zelto.service.json"));

  // A token the gateway does not know, through the environment override.
  RunResult refused = Doctor({"--output", "json"}, {{"ZELTO_SERVICE_API_TOKEN", "not-a-token"}});
  EXPECT_EQ(refused.exit_code, 1);
  Json report = Json::parse(refused.out);
  // Index 6 is the gateway check.
  EXPECT_EQ(report["checks"][6]["status"], "fail");
  EXPECT_TRUE(
      report["checks"][6]["detail"].get<std::string>().starts_with("the API token was refused: "))
      << report["checks"][6].dump();
  // The fix re-runs enrollment with --replace-token, which replaces the refused token on the
  // platform.
  EXPECT_TRUE(
      report["checks"][6]["fix"].get<std::string>().ends_with("--no-keychain --replace-token"))
      << report["checks"][6].dump();

  // A platform on a port where nothing listens.
  std::string down = "http://127.0.0.1:" + std::to_string(ClosedPort());
  cfg["zelto_url"] = down;
  // The control plane URL keeps the path suffix that enrollments use below the platform URL.
  cfg["control_plane_url"] = down + "/service/zelto/service-manager";
  cfg["gateway_url"] = down;
  WriteConfig(cfg.dump());
  RunResult r = Doctor({"--output", "json"});
  EXPECT_EQ(r.exit_code, 1);
  report = Json::parse(r.out);
  // The token and session checks only read the cache, so they still pass; only the checks that
  // connect fail.
  EXPECT_EQ(Statuses(report),
            (std::vector<std::string>{"ok config", "ok credential_store", "ok runner_id",
                                      "ok api_token", "ok session_token", "fail platform_api",
                                      "fail gateway", "ok runtime"}));
  EXPECT_NE(report["checks"][5]["detail"].get<std::string>().find("Couldn't connect"),
            std::string::npos)
      << report["checks"][5].dump();
  EXPECT_TRUE(
      report["checks"][5]["fix"].get<std::string>().starts_with("check that the platform is up"));
}

// A token from the environment that the gateway refuses and echoes back,
// plain, percent-encoded and JSON-escaped: the report says where the token
// came from and shows it in none of those forms.
TEST_F(DoctorTest, ARefusedTokenFromTheEnvironmentIsNeverShown) {
  RunResult enrolled = Enroll("billing");
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.out << enrolled.err;
  // The '/', '+' and '=' characters change under percent-encoding and JSON escaping, so each form
  // of the token differs from the plain one.
  const std::string env_token = "zt_env/opaque+t0ken=value";
  const std::string percent = "zt_env%2Fopaque%2Bt0ken%3Dvalue";
  // JSON allows '/' to be escaped as "\/", which is the form this string holds.
  const std::string escaped = "zt_env\\/opaque+t0ken=value";
  testutil::LoopbackServer gateway;
  std::string seen;  // the password of the Basic credentials the gateway got
  // Basic credentials arrive as standard base64, so '+' and '/' are mapped to '-' and '_' for the
  // URL-safe decoder; what follows the first ':' is the password, which is the API token.
  gateway.Server().Post("/token", [&](const httplib::Request& q, httplib::Response& r) {
    std::string auth = q.get_header_value("Authorization");
    std::string b64 = auth.substr(auth.find(' ') + 1);
    for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    auto decoded = DecodeBase64Url(b64);
    // A failed decode leaves seen empty, and the check on the echo below then fails.
    seen = decoded ? decoded->substr(decoded->find(':') + 1) : "";
    r.status = 401;
    // The 401 body carries the token three times: plain inside the error text, JSON-escaped, and
    // percent-encoded in a query string.
    r.set_content(R"({"error":"invalid api token )" + seen + R"(","token":")" + escaped +
                      R"(","retry":"/token?api_token=)" + percent + R"("})",
                  "application/json");
  });
  gateway.Start();
  Json cfg = Json::parse(testutil::ReadFile(Project() + "/zelto.service.json"));
  // Only the gateway is redirected, so the platform API check still reaches the real platform.
  cfg["gateway_url"] = gateway.Url();
  WriteConfig(cfg.dump());

  // The assignment replaces the list, so from here on the three forms and the inner fragment are
  // the strings searched for.
  secrets_ = {env_token, percent, escaped, "opaque+t0ken"};
  // The value is padded with spaces, yet the gateway saw it without them, so doctor trims it
  // before use.
  const Env env = {{"ZELTO_SERVICE_API_TOKEN", " " + env_token + " "}};
  RunResult text = Doctor({}, env);
  EXPECT_EQ(seen, env_token);  // the echo did carry it
  EXPECT_EQ(text.exit_code, 1);
  auto lines = SplitLines(text.out);
  ASSERT_EQ(lines.size(), 9u) << text.out;
  EXPECT_EQ(lines[3], "ok   API token: set by ZELTO_SERVICE_API_TOKEN (value not shown)");
  // Each of the three echoed forms becomes [REDACTED], and the fix names the gateway URL taken
  // from the rewritten configuration.
  EXPECT_EQ(
      lines[6],
      "fail agent gateway: the API token was refused: unauthorized: http request failed (401): "
      R"({"error":"invalid api token [REDACTED]","token":"[REDACTED]",)"
      R"("retry":"/token?api_token=[REDACTED]"})"
      " (fix: replace the token: zelto-service-agent enroll --namespace dev --name billing "
      "--invoker pyzelto --zelto-url " +
          platform_.Url() + " --control-plane-url " + platform_.ControlPlaneUrl() +
          " --gateway-url " + gateway.Url() + " --no-keychain --replace-token)");

  RunResult json = Doctor({"--output", "json"}, env);
  EXPECT_EQ(json.exit_code, 1);
  Json report = Json::parse(json.out);
  EXPECT_EQ(report["checks"][3]["detail"], "set by ZELTO_SERVICE_API_TOKEN (value not shown)");
  EXPECT_NE(report["checks"][6]["detail"].get<std::string>().find("invalid api token [REDACTED]"),
            std::string::npos)
      << report["checks"][6].dump();
}

TEST_F(DoctorTest, MissingOrBrokenConfiguration) {
  struct Case {
    const char* name;
    // nullopt means no file is written for the case.
    std::optional<std::string> file;
    std::string detail;
    std::string fix;
  } cases[] = {
      {"missing", std::nullopt, Project() + "/zelto.service.json not found",
       "run `zelto-service-agent init` in the project directory, or pass --config"},
      {"not JSON", "{\"namespace\": ", "",
       "correct the file, or run `zelto-service-agent init` to write it again"},
      {"invalid invoker",
       "{\"format_version\": \"1\", \"namespace\": \"dev\", \"invoker\": \"py\"}",
       Project() + "/zelto.service.json: invalid service config: invalid invoker label: py; one "
                   "of: pyzelto",
       "correct the file, or run `zelto-service-agent init` to write it again"},
  };
  // The file is removed on every pass so that a previous case's file never lingers into the next
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Project() + "/zelto.service.json");
    if (c.file) WriteConfig(*c.file);
    RunResult r = Doctor({"--output", "json"});
    EXPECT_EQ(r.exit_code, 1);
    Json report = Json::parse(r.out);
    // With no usable configuration, every check that needs it is skipped, while the credential
    // store and session token checks still run.
    EXPECT_EQ(Statuses(report),
              (std::vector<std::string>{"fail config", "ok credential_store", "fail runner_id",
                                        "skip api_token", "warn session_token", "skip platform_api",
                                        "skip gateway", "skip runtime"}));
    // An empty detail, as in the "not JSON" case, means the detail is not compared.
    if (!c.detail.empty()) {
      EXPECT_EQ(report["checks"][0]["detail"], c.detail);
    }
    EXPECT_EQ(report["checks"][0]["fix"], c.fix);
  }
  // Another file named by --config.
  WriteConfig("{}");
  RunResult other = Doctor({"--config", home_.File("elsewhere.json")});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_TRUE(other.out.starts_with("fail configuration file: " + home_.File("elsewhere.json") +
                                    " not found"))
      << other.out;

  // An unknown format fails on stderr with exit code 1.
  RunResult bad = Doctor({"--output", "yaml"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "error: --output must be text or json\n");
}

TEST_F(DoctorTest, AFallbackFileOthersCanReadFails) {
  RunResult enrolled = Enroll("billing");
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.out << enrolled.err;
  Json creds = Json::parse(testutil::ReadFile(Credentials()));
  for (const auto& [k, v] : creds.items()) {
    if (!k.ends_with("__runner__"))
      secrets_.push_back(v.get<std::string>());  // the rest are secrets
  }
  // Mode 0644 lets group and others read the file, and the fix offered is chmod 600.
  ASSERT_EQ(::chmod(Credentials().c_str(), 0644), 0);
  RunResult r = Doctor();
  EXPECT_EQ(r.exit_code, 1);
  auto lines = SplitLines(r.out);
  // Only the credential store line is compared, so just two lines are required.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "fail credential store: keyring skipped (--no-keychain); fallback file " +
                          Credentials() +
                          " has mode 0644: others may read the credentials (fix: "
                          "chmod 600 " +
                          Credentials() + ")");
}

}  // namespace
}  // namespace zelto::e2e
