/*
 * Runs Enroll and its exposed steps against fake permissions, control-plane, session and
 * credential-store objects, where the two platform fakes append every request to one shared call
 * list so a test can check the exact order of platform calls. EnrollTest::Reset rebuilds all
 * fakes, a fixed host name and clock, a summary buffer and a config path in a temporary directory;
 * table-driven tests call it once per row. The cases cover first and repeated enrollment,
 * replacing a stale runner, the step prefix of every failure and which create calls came before
 * it, summary output, session and API token caching, token naming, and the local-time expiry that
 * OneYearAhead computes under several TZ settings.
 */
#include "app/enroll/enroll.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <map>

#include "app/testutil/tempdir.h"
#include "sdk/apiclient/errors.h"
#include "sdk/permissions/permissions_client.h"
#include "sdk/testutil/loopback.h"

namespace zelto::enroll {
namespace {

using permissions::ApiToken;
using permissions::Namespace;

// In-process stand-ins for the platform, the session and the credential
// store. Every platform call is written to one shared list, in order.
using Calls = std::vector<std::string>;

// Joins the not-found sentinel with an HTTP message so that Is(err, kErrNotFound) holds; the
// stale-runner and vanished-runner tests rely on enrollment treating this error differently from
// any other GetRunner failure.
Error NotFound() {
  return Join(apiclient::kErrNotFound, Error::New("http request failed (404): not found"));
}
// The expected messages in the failure table show how this joined error renders: the sentinel's
// text, then ": ", then the HTTP message.
Error Forbidden() {
  return Join(apiclient::kErrForbidden, Error::New("http request failed (403): forbidden"));
}

// A token that has a name and no value, enough to create a name clash in ListApiTokens results.
ApiToken Named(const std::string& name) {
  ApiToken t;
  t.name = name;
  return t;
}

// Answers from in-memory maps and logs each call it expects enrollment to make; calls that
// enrollment should never make return an "unexpected" error, so a stray call fails the case, and
// CreateNamespace also fails the test outright.
struct FakePermissions : permissions::PermissionsClient {
  explicit FakePermissions(Calls* c) : calls(c) {}
  Calls* calls;
  // A Result, so that a case can make the listing itself fail; the default includes "acme", the
  // namespace the fixture's config names.
  Result<std::vector<Namespace>> namespaces =
      std::vector<Namespace>{{"n0", "other", "owner"}, {"n1", "acme", "owner"}};
  // CreateService stores here and GetServiceByName reads here, which is why a second enrollment
  // finds the service the first one created.
  std::map<std::string, permissions::Service> services;  // by "ns/name"
  // Null by default; a case sets one to make that call fail, and because each call is logged
  // before the check, the failing call still appears in the create list.
  Error get_service_err, create_service_err, list_tokens_err, create_token_err;
  // Equal to kServiceId; a case sets it empty, to blanks or to seven characters to reach the
  // empty-ID and malformed-ID failures.
  std::string next_service_id = "3f2a9c41-0000-4000-8000-000000000001";
  std::map<std::string, std::vector<ApiToken>> tokens;  // by service ID
  // Unset gives zt_secret_1, zt_secret_2, ...; a case sets "" to check that an empty token is
  // rejected and never cached.
  std::optional<std::string> next_token;  // the created token's value; default: numbered
  // Kept so tests can check the endpoints and expiry enrollment asked for.
  std::vector<std::string> last_endpoints;
  std::string last_expiry;
  int token_count = 0;

  Result<ApiToken> CreateApiToken(const Context&, const std::string& node_id,
                                  const std::string& name, const std::vector<std::string>& eps,
                                  const models::Time& expiry) override {
    calls->push_back("CreateApiToken " + node_id + " " + name);
    last_endpoints = eps;
    // Stored already formatted, so the expiry test compares plain strings.
    last_expiry = permissions::FormatExpiry(expiry);
    if (create_token_err) return Fail(create_token_err);
    ApiToken t = Named(name);
    t.token = next_token.value_or("zt_secret_" + std::to_string(++token_count));
    t.allowed_endpoints = eps;
    t.expires = last_expiry;
    // Kept under the service ID, so a later ListApiTokens for that service returns the token.
    tokens[node_id].push_back(t);
    return t;
  }
  Result<Namespace> CreateNamespace(const Context&, const std::string&) override {
    ADD_FAILURE() << "enrollment never creates a namespace";
    return Fail(Error::New("unexpected"));
  }
  Result<permissions::Service> CreateService(const Context&, const std::string& ns,
                                             const std::string& name,
                                             const std::string& base_url) override {
    calls->push_back("CreateService " + ns + " " + name + " base=" + base_url);
    if (create_service_err) return Fail(create_service_err);
    permissions::Service s{next_service_id, name, "owner", ""};
    services[ns + "/" + name] = s;
    return s;
  }
  Error DeleteApiToken(const Context&, const std::string&, const std::string&) override {
    return Error::New("unexpected");
  }
  Result<permissions::Service> GetService(const Context&, const std::string&) override {
    return Fail(Error::New("unexpected"));
  }
  Result<permissions::Service> GetServiceByName(const Context&, const std::string& ns,
                                                const std::string& name) override {
    calls->push_back("GetServiceByName " + ns + " " + name);
    if (get_service_err) return Fail(get_service_err);
    auto it = services.find(ns + "/" + name);
    // A missing service answers not-found, which sends enrollment on to CreateService;
    // get_service_err covers every other lookup failure.
    if (it == services.end()) return Fail(NotFound());
    return it->second;
  }
  Result<permissions::User> GetUser(const Context&) override {
    return Fail(Error::New("unexpected"));
  }
  Result<std::vector<ApiToken>> ListApiTokens(const Context&, const std::string& node_id) override {
    calls->push_back("ListApiTokens " + node_id);
    if (list_tokens_err) return Fail(list_tokens_err);
    // operator[] gives an empty list for a service with no tokens yet, which is the no-clash path.
    return tokens[node_id];
  }
  Result<std::vector<Namespace>> ListNamespaces(const Context&) override {
    calls->push_back("ListNamespaces");
    return namespaces;
  }
  Result<std::vector<permissions::Service>> ListServices(const Context&) override {
    return Fail(Error::New("unexpected"));
  }
};

// Runners live in a map by ID; GetRunner reads from it, and CreateRunner and AddServiceToRunner
// write to it, so registrations persist across enrollments within a case.
struct FakeControlPlane : servicemanager::ControlPlaneClient {
  explicit FakeControlPlane(Calls* c) : calls(c) {}
  Calls* calls;
  std::map<std::string, models::Runner> runners;
  // Each GetRunner pops one entry and a null Error lets that call answer normally;
  // CausesStayMatchable uses this to pass the cached-runner lookup and fail the registration check
  // that follows it.
  std::deque<Error> get_runner_errs;  // consumed one per GetRunner; null: answer normally
  Error create_err, add_err;
  std::string last_name, last_description;
  bool last_enabled = false;
  int created = 0;
  // Unset gives runner-1, runner-2, ...; "" reaches the empty-runner-ID failure.
  std::optional<std::string> next_id;  // the created runner's ID; default: numbered

  Error AddServiceToRunner(const Context&, const std::string& service_id, const std::string& ns,
                           const std::string& name, const std::string& runner_id) override {
    calls->push_back("AddServiceToRunner " + service_id + " " + ns + " " + name + " " + runner_id);
    if (add_err) return add_err;
    // operator[] also creates an entry for a runner this fake never made, so registering with any
    // ID succeeds.
    auto& r = runners[runner_id];
    // A runner starts with no services list at all; create it before the first append.
    if (!r.services) r.services.emplace();
    // Holding the service ID here is what lets the second enrollment's registration check find the
    // service and skip AddServiceToRunner.
    r.services->push_back({service_id, ns + "-" + name});
    return Error();
  }
  Result<models::Runner> CreateRunner(const Context&, const std::string& name,
                                      const std::string& description, bool enabled) override {
    calls->push_back("CreateRunner " + name);
    last_name = name;
    last_description = description;
    last_enabled = enabled;
    if (create_err) return Fail(create_err);
    models::Runner r;
    r.id = next_id.value_or("runner-" + std::to_string(++created));
    r.name = name;
    // Stored so that the registration check right after creation finds the runner, with no
    // services yet, and the cached-runner check of a later enrollment finds it too.
    runners[r.id] = r;
    return r;
  }
  Result<models::Runner> GetRunner(const Context&, const std::string& runner_id) override {
    calls->push_back("GetRunner " + runner_id);
    if (!get_runner_errs.empty()) {
      Error e = get_runner_errs.front();
      get_runner_errs.pop_front();
      if (e) return Fail(e);
    }
    auto it = runners.find(runner_id);
    // An unknown ID answers not-found, which enrollment reads as a stale cached runner or as a
    // runner with no services.
    if (it == runners.end()) return Fail(NotFound());
    return it->second;
  }
};

// Enrollment only reads the cached token here; each other method returns an error, so a login or
// token refresh during enrollment would fail the test.
struct FakeSession : session::Session {
  std::string token = "header.session-token.sig";
  bool usable = true;
  // The flag says whether the cached token may be used; enrollment caches it in the store only
  // when it is true.
  std::pair<session::ZeltoToken, bool> GetCachedToken() override { return {token, usable}; }
  Result<httputils::Header> GetSessionHeaders(const Context&) override {
    return Fail(Error::New("unexpected"));
  }
  Result<session::ZeltoToken> GetToken(const Context&) override {
    return Fail(Error::New("unexpected"));
  }
  Result<session::ZeltoToken> Login(const Context&) override {
    return Fail(Error::New("unexpected"));
  }
  Error RestoreSession(const Context&, const session::ZeltoToken&) override {
    return Error::New("unexpected");
  }
};

// Entries are mutable because the provider's methods are const; keys are "__runner__" for the
// runner ID, "__self__" for the session token, and service IDs for API tokens.
struct FakeKeychain : keychain::KeychainProvider {
  mutable std::map<std::string, std::string> entries;  // "__runner__", "__self__", service IDs
  // When non-empty, GetApiToken returns it for every service ID before the map is consulted.
  std::string api_token_override;                      // as the environment override
  std::map<std::string, Error> errs;                   // by operation name

  // An injected error for the operation wins; otherwise a missing key answers
  // kErrCredentialNotFound, which enrollment must treat as nothing cached, since a first
  // enrollment with an empty store succeeds.
  Result<std::string> Get(const std::string& op, const std::string& key) const {
    if (auto it = errs.find(op); it != errs.end()) return Fail(it->second);
    auto it = entries.find(key);
    if (it == entries.end()) return Fail(keychain::kErrCredentialNotFound);
    return it->second;
  }
  // Also fails before writing when an error is injected for the operation, so a failed cache
  // leaves no entry behind.
  Error Set(const std::string& op, const std::string& key, const std::string& v) const {
    if (auto it = errs.find(op); it != errs.end()) return it->second;
    entries[key] = v;
    return Error();
  }
  Error DeleteApiToken(const std::string&) const override { return Error::New("unexpected"); }
  Error DeleteSessionToken() const override { return Error::New("unexpected"); }
  Result<std::vector<std::string>> RemoveSessionToken(const osutils::LockWait&) const override {
    return Fail(Error::New("unexpected"));
  }
  Result<std::string> GetApiToken(const std::string& id) const override {
    if (!api_token_override.empty()) return api_token_override;
    return Get("GetApiToken", id);
  }
  Result<std::string> GetRunnerId() const override { return Get("GetRunnerID", "__runner__"); }
  Result<std::string> GetSessionToken() const override {
    return Get("GetSessionToken", "__self__");
  }
  Error SetApiToken(const std::string& id, const std::string& t) const override {
    return Set("SetApiToken", id, t);
  }
  Error SetRunnerId(const std::string& id) const override {
    return Set("SetRunnerID", "__runner__", id);
  }
  Error SetSessionToken(const std::string& t) const override {
    return Set("SetSessionToken", "__self__", t);
  }
  // Injected under "CheckWritable"; the failure table expects no create call at all when it fails.
  Error CheckWritable() const override {
    auto it = errs.find("CheckWritable");
    return it == errs.end() ? Error() : it->second;
  }
};

// Returns the fixture's shared fakes, so tests can arrange and inspect them after Reset built the
// client.
struct FakeClient : client::ZeltoClient {
  std::shared_ptr<permissions::PermissionsClient> perms;
  std::shared_ptr<servicemanager::ControlPlaneClient> cp;
  std::shared_ptr<session::Session> sess;
  std::shared_ptr<permissions::PermissionsClient> Permissions() const override { return perms; }
  std::shared_ptr<servicemanager::ControlPlaneClient> ServiceManager() const override { return cp; }
  std::shared_ptr<session::Session> Session() const override { return sess; }
};

// The ID FakePermissions gives a created service by default.
constexpr const char* kServiceId = "3f2a9c41-0000-4000-8000-000000000001";
// The full name acme-billing, then "-agent-token-", then the first eight bytes of kServiceId,
// 3f2a9c41.
constexpr const char* kTokenName = "acme-billing-agent-token-3f2a9c41";
// runner-1 is the ID of the first runner FakeControlPlane creates in a fresh fixture.
constexpr const char* kSummary =
    "\nEnrolled service:\n"
    "  service        : acme-billing\n"
    "  runner_id      : runner-1\n"
    "  invoker        : pyzelto\n";

class EnrollTest : public ::testing::Test {
 public:  // the case tables arrange the fakes directly
  // The same Reset that table rows call, so each case and each test starts from one identical
  // state.
  void SetUp() override { Reset(); }

  // A fresh platform, store and output, for each case of a table.
  void Reset() {
    // Cleared before the platform fakes are rebuilt with a pointer to it; calls_ is declared
    // before them, so the pointer stays valid.
    calls_.clear();
    perms_ = std::make_shared<FakePermissions>(&calls_);
    cp_ = std::make_shared<FakeControlPlane>(&calls_);
    session_ = std::make_shared<FakeSession>();
    store_ = FakeKeychain{};
    out_.clear();
    // A file left by the previous row would make ConfigWritten true for a case that failed.
    std::filesystem::remove(dir_.File("zelto.service.json"));
    client_.perms = perms_;
    client_.cp = cp_;
    client_.sess = session_;
    config::ServiceConfig dto;
    dto.format_version = "1";
    // Enroll must return the platform's ID in place of this one and leave cfg_ unchanged, as the
    // first test checks.
    dto.service_id = "ignored-id";
    dto.namespace_name = "acme";
    dto.service_name = "billing";
    dto.invoker_label = "pyzelto";
    dto.platform_env = "development";
    auto cfg = config::BuildServiceConfig(dto);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    cfg_.emplace(*cfg);
    // A fixed name keeps the expected CreateRunner call stable on any build machine.
    env_.hostname = [] { return std::string("build-box"); };
    // 2024-02-29T12:30:45Z, a leap day.
    env_.now = [] { return std::chrono::system_clock::from_time_t(1709209845); };
    // Collects the summary; a test replaces it with a writer that fails.
    env_.out = [this](std::string_view s) {
      out_ += s;
      return Error();
    };
    env_.config_path = dir_.File("zelto.service.json");
  }

  Result<config::ServiceConfig> Enroll() {
    // Passes a pointer into cfg_, so a test can check afterwards that the input was not changed.
    return enroll::Enroll(Context::Background(), client_, &*cfg_, store_, log_.Logger(), env_);
  }
  // The messages of the records so far, with their level when not info.
  std::vector<std::string> Messages() const {
    // Info records show the bare message and other levels get a prefix, e.g. "WARN found stale
    // runner id, re-enrolling runner".
    std::vector<std::string> out;
    for (const auto& r : log_.Records()) {
      std::string level = r["level"];
      out.push_back((level == "INFO" ? "" : level + " ") + r["msg"].get<std::string>());
    }
    return out;
  }
  bool ConfigWritten() const { return std::filesystem::exists(env_.config_path); }

  Calls calls_;
  std::shared_ptr<FakePermissions> perms_;
  std::shared_ptr<FakeControlPlane> cp_;
  std::shared_ptr<FakeSession> session_;
  FakeKeychain store_;
  FakeClient client_;
  std::optional<config::ServiceConfig> cfg_;
  Environment env_;
  std::string out_;
  testutil::TempDir dir_;
  testutil::CapturedLog log_;
};

TEST_F(EnrollTest, FirstEnrollmentCreatesAndCachesEverything) {
  auto got = Enroll();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->service_id, kServiceId);
  EXPECT_EQ(cfg_->service_id, "ignored-id");  // the input is not changed

  // Runner first, then the namespace check, the service lookup and creation, the registration
  // check (GetRunner) before AddServiceToRunner, then the token name clash check (ListApiTokens)
  // before CreateApiToken.
  EXPECT_EQ(calls_, (Calls{
                        "CreateRunner build-box",
                        "ListNamespaces",
                        "GetServiceByName acme billing",
                        "CreateService acme billing base=",
                        "GetRunner runner-1",
                        std::string("AddServiceToRunner ") + kServiceId + " acme billing runner-1",
                        std::string("ListApiTokens ") + kServiceId,
                        std::string("CreateApiToken ") + kServiceId + " " + kTokenName,
                    }));
  EXPECT_EQ(cp_->last_description, "Enrolled by the Zelto service agent.");
  EXPECT_TRUE(cp_->last_enabled);
  EXPECT_EQ(perms_->last_endpoints, std::vector<std::string>{"GET /user"});

  // The session entry comes from FakeSession's cached token, which is usable by default.
  EXPECT_EQ(store_.entries, (std::map<std::string, std::string>{
                                {"__runner__", "runner-1"},
                                {"__self__", "header.session-token.sig"},
                                {kServiceId, "zt_secret_1"},
                            }));
  // The saved file carries the platform's service ID, not "ignored-id".
  EXPECT_EQ(testutil::ReadFile(env_.config_path),
            "{\n  \"format_version\": \"1\",\n  \"service_id\": \"" + std::string(kServiceId) +
                "\",\n  \"namespace\": \"acme\",\n  \"service_name\": \"billing\",\n"
                "  \"invoker\": \"pyzelto\",\n  \"platform_env\": \"development\"\n}");
  EXPECT_EQ(out_, kSummary);

  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "no cached runner id, enrolling runner",
                            "runner created",
                            "creating service",
                            "no cached api token, creating token",
                            "creating service api token",
                            "created api token",
                            "enrolled service",
                        }));
  // The indexes follow the message list above: record 1 is "runner created", record 6 "enrolled
  // service".
  auto records = log_.Records();
  EXPECT_EQ(records[1]["runner_id"], "runner-1");
  EXPECT_EQ(records[2]["namespace"], "acme");
  EXPECT_EQ(records[2]["service_name"], "billing");
  EXPECT_EQ(records[4]["service_id"], kServiceId);
  EXPECT_EQ(records[4]["token_name"], kTokenName);
  EXPECT_EQ(records[5]["token_name"], kTokenName);
  EXPECT_EQ(records[6]["service"], "acme-billing");
  EXPECT_EQ(records[6]["runner_id"], "runner-1");
  EXPECT_EQ(records[6]["invoker"], "pyzelto");
  // Neither the API token value nor the session token may appear in any log line.
  for (const auto& line : log_.GetLines()) {
    EXPECT_EQ(line.find("zt_secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("session-token"), std::string::npos) << line;
  }
}

TEST_F(EnrollTest, SecondEnrollmentCreatesNothing) {
  ASSERT_TRUE(Enroll().has_value());
  calls_.clear();
  out_.clear();
  size_t before = log_.Records().size();
  // Removing the cached session token and the config file shows that a second enrollment writes
  // both again.
  store_.entries.erase("__self__");
  std::filesystem::remove(env_.config_path);

  auto got = Enroll();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->service_id, kServiceId);
  // Only reads: GetRunner twice, once to confirm the cached runner and once to check the
  // registration; no token listing because the cached token is found first.
  EXPECT_EQ(calls_, (Calls{"GetRunner runner-1", "ListNamespaces", "GetServiceByName acme billing",
                           "GetRunner runner-1"}));
  EXPECT_EQ(out_, kSummary);
  EXPECT_EQ(store_.entries["__self__"], "header.session-token.sig");  // cached again
  EXPECT_TRUE(ConfigWritten());
  auto all = Messages();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
            (std::vector<std::string>{
                "found cached runner id, skipping runner enrollment",
                "creating service",
                "service already exists, skipping service creation",
                "service already registered for the runner, skipping service registration",
                "found cached api token, skipping token creation",
                "enrolled service",
            }));
}

TEST_F(EnrollTest, AStaleCachedRunnerIsReplaced) {
  struct Case {
    std::string name;
    bool known_with_empty_id;
  } cases[] = {{"unknown to the control plane", false}, {"known with an empty ID", true}};
  for (const auto& c : cases) {
    Reset();
    store_.entries = {{"__runner__", "old-runner"}};
    // A default Runner has an empty ID; the control plane knowing the runner is not enough to
    // reuse it.
    if (c.known_with_empty_id) cp_->runners["old-runner"] = models::Runner{};
    size_t before = log_.Records().size();

    auto got = Enroll();
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    // rbegin is the largest ID, and "runner-1" sorts after "old-runner" ('r' after 'o'), so this
    // checks the store now holds the new runner.
    EXPECT_EQ(store_.entries["__runner__"], cp_->runners.rbegin()->first) << c.name;
    EXPECT_EQ(calls_[0], "GetRunner old-runner") << c.name;
    EXPECT_EQ(calls_[1], "CreateRunner build-box") << c.name;
    auto all = Messages();
    EXPECT_EQ(all[before], "WARN found stale runner id, re-enrolling runner") << c.name;
    EXPECT_EQ(all[before + 1], "runner created") << c.name;
  }
}

TEST_F(EnrollTest, FailuresCarryTheirStepsPrefixes) {
  struct Case {
    std::string name;
    std::function<void(EnrollTest&)> arrange;
    std::string message;
    std::vector<std::string> create_calls;  // the create calls made before the failure
  };
  // Builds an arrange step that injects an error for one store operation.
  auto key_err = [](std::string op, std::string msg) {
    return [op, msg](EnrollTest& t) { t.store_.errs[op] = Error::New(msg); };
  };
  const std::string sid = kServiceId;
  std::vector<Case> cases = {
      {"a store that cannot be written",
       key_err("CheckWritable", "open lock file: not a regular file"),
       "credential store not writable: open lock file: not a regular file",
       {}},
      {"an empty runner ID from the control plane",
       [](EnrollTest& t) { t.cp_->next_id = ""; },
       "resolve runner ID: create runner: control plane returned an empty runner id",
       {"CreateRunner build-box"}},
      {"reading the cached runner",
       key_err("GetRunnerID", "keyring locked"),
       "resolve runner ID: get cached runner id: keyring locked",
       {}},
      {"looking the cached runner up",
       [](EnrollTest& t) {
         // A cached runner makes the first GetRunner the lookup of that runner, which this case
         // fails with a forbidden error.
         t.store_.entries["__runner__"] = "r9";
         t.cp_->get_runner_errs = {Forbidden()};
       },
       "resolve runner ID: get runner: forbidden: http request failed (403): forbidden",
       {}},
      {"creating the runner",
       [](EnrollTest& t) { t.cp_->create_err = Error::New("boom"); },
       "resolve runner ID: create runner: boom",
       {"CreateRunner build-box"}},
      {"caching the runner",
       key_err("SetRunnerID", "disk full"),
       "resolve runner ID: cache runner id: disk full",
       {"CreateRunner build-box"}},
      {"listing namespaces",
       [](EnrollTest& t) { t.perms_->namespaces = Fail(Error::New("boom")); },
       "create service: list namespaces: boom",
       {"CreateRunner build-box"}},
      {"a namespace missing among others",
       [](EnrollTest& t) {
         // The message lists the names the platform returned, in order, so the user can spot a
         // typo.
         t.perms_->namespaces = std::vector<Namespace>{{"1", "a", ""}, {"2", "b", ""}};
       },
       R"(create service: namespace "acme" not found. Your namespaces: [a b])",
       {"CreateRunner build-box"}},
      {"the platform's names shown escaped",
       [](EnrollTest& t) {
         // The names are shown escaped, not printed raw, in the error message.
         t.perms_->namespaces =
             std::vector<Namespace>{{"1", "a", ""}, {"2", "b\x1b]0;pwned\x07\nerror: x", ""}};
       },
       R"(create service: namespace "acme" not found. Your namespaces: [a b\x1b]0;pwned\x07\nerror: x])",
       {"CreateRunner build-box"}},
      {"a namespace missing in other letter case",
       [](EnrollTest& t) {
         // The namespace match is case-sensitive: "Acme" does not satisfy "acme".
         t.perms_->namespaces = std::vector<Namespace>{{"1", "Acme", ""}};
       },
       R"(create service: namespace "acme" not found. Your namespaces: [Acme])",
       {"CreateRunner build-box"}},
      {"no namespaces at all",
       [](EnrollTest& t) { t.perms_->namespaces = std::vector<Namespace>{}; },
       R"(create service: namespace "acme" not found; you have no accessible namespaces)",
       {"CreateRunner build-box"}},
      {"looking the service up",
       [](EnrollTest& t) { t.perms_->get_service_err = Forbidden(); },
       "create service: get service: forbidden: http request failed (403): forbidden",
       {"CreateRunner build-box"}},
      {"creating the service",
       [](EnrollTest& t) { t.perms_->create_service_err = Error::New("bad request: x"); },
       "create service: create service: bad request: x",
       {"CreateRunner build-box", "CreateService acme billing base="}},
      {"a service without an ID",
       [](EnrollTest& t) { t.perms_->next_service_id = ""; },
       "create service: empty id for acme-billing",
       {"CreateRunner build-box", "CreateService acme billing base="}},
      {"a service ID of blanks",
       [](EnrollTest& t) { t.perms_->next_service_id = "        "; },
       "create service: empty id for acme-billing",
       {"CreateRunner build-box", "CreateService acme billing base="}},
      {"checking the registration",
       [](EnrollTest& t) { t.cp_->get_runner_errs = {Forbidden()}; },
       "create service: check service registered for runner: forbidden: http request failed "
       "(403): forbidden",
       {"CreateRunner build-box", "CreateService acme billing base="}},
      {"registering the service",
       [](EnrollTest& t) { t.cp_->add_err = Error::New("conflict"); },
       "create service: conflict",
       {"CreateRunner build-box", "CreateService acme billing base=",
        "AddServiceToRunner " + sid + " acme billing runner-1"}},
      {"a malformed service ID",
       [](EnrollTest& t) { t.perms_->next_service_id = "3f2a9c4"; },
       "resolve api token: get api token name: malformed service id 3f2a9c4",
       {"CreateRunner build-box",
        "CreateService acme billing base=", "AddServiceToRunner 3f2a9c4 acme billing runner-1"}},
      {"reading the cached token",
       key_err("GetApiToken", "keyring locked"),
       "resolve api token: get cached api token: keyring locked",
       {"CreateRunner build-box", "CreateService acme billing base=",
        "AddServiceToRunner " + sid + " acme billing runner-1"}},
      {"listing tokens",
       [](EnrollTest& t) { t.perms_->list_tokens_err = Error::New("boom"); },
       "resolve api token: list api tokens: boom",
       {"CreateRunner build-box", "CreateService acme billing base=",
        "AddServiceToRunner " + sid + " acme billing runner-1"}},
      {"a token of the name already there",
       [](EnrollTest& t) { t.perms_->tokens[kServiceId] = {Named(kTokenName)}; },
       "resolve api token: api token already exists",
       {"CreateRunner build-box", "CreateService acme billing base=",
        "AddServiceToRunner " + sid + " acme billing runner-1"}},
      {"creating the token",
       [](EnrollTest& t) { t.perms_->create_token_err = Error::New("boom"); },
       "resolve api token: create api token: boom",
       {"CreateRunner build-box",
        "CreateService acme billing base=", "AddServiceToRunner " + sid + " acme billing runner-1",
        "CreateApiToken " + sid + " " + kTokenName}},
      {"an empty token from the platform",
       [](EnrollTest& t) { t.perms_->next_token = ""; },
       "resolve api token: create api token: platform returned an empty token",
       {"CreateRunner build-box",
        "CreateService acme billing base=", "AddServiceToRunner " + sid + " acme billing runner-1",
        "CreateApiToken " + sid + " " + kTokenName}},
      {"caching the token",
       key_err("SetApiToken", "disk full"),
       "cache api token: disk full",
       {"CreateRunner build-box",
        "CreateService acme billing base=", "AddServiceToRunner " + sid + " acme billing runner-1",
        "CreateApiToken " + sid + " " + kTokenName}},
  };
  // Each row starts fresh; apart from its message it checks that nothing was created after the
  // failing step, no config file or summary was written, and no empty value was cached.
  for (const auto& c : cases) {
    Reset();
    c.arrange(*this);

    auto got = Enroll();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
    Calls creates;
    for (const auto& call : calls_) {
      // Create and Add calls are the ones that change the platform; lookups are left out of the
      // comparison.
      if (call.starts_with("Create") || call.starts_with("Add")) creates.push_back(call);
    }
    EXPECT_EQ(creates, c.create_calls) << c.name;
    EXPECT_FALSE(ConfigWritten()) << c.name;
    EXPECT_EQ(out_, "") << c.name;
    for (const auto& [user, value] : store_.entries) {
      EXPECT_NE(value, "") << c.name << ": " << user << " cached empty";
    }
  }
}

// The summary is the enrollment's answer: one that cannot be written fails
// the enrollment, after everything was cached and saved.
TEST_F(EnrollTest, ASummaryThatCannotBeWrittenFails) {
  // Everything before the summary still happens, so the runner, the token and the config file stay
  // in place.
  env_.out = [](std::string_view) { return Error::New("write /dev/stdout: broken pipe"); };
  auto got = Enroll();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "print summary: write /dev/stdout: broken pipe");
  EXPECT_EQ(store_.entries.count("__runner__"), 1u);
  EXPECT_EQ(store_.entries.count(kServiceId), 1u);
  EXPECT_TRUE(ConfigWritten());
}

TEST_F(EnrollTest, CausesStayMatchable) {
  // The first GetRunner, which confirms the cached runner, answers normally; the second, the
  // registration check, fails with forbidden.
  cp_->get_runner_errs = {Error(), Forbidden()};
  store_.entries["__runner__"] = "r9";
  // A non-empty ID, so the cached runner is reused rather than replaced.
  cp_->runners["r9"].id = "r9";
  auto got = Enroll();
  ASSERT_FALSE(got.has_value());
  // The sentinel stays reachable through the step prefixes added on top of it.
  EXPECT_TRUE(Is(got.error(), apiclient::kErrForbidden)) << got.error().Message();
  EXPECT_TRUE(got.error().Message().starts_with(
      "create service: check service registered for runner: forbidden"))
      << got.error().Message();
}

TEST_F(EnrollTest, ATokenAlreadyOnThePlatformIsReportedByName) {
  // A token with another name does not clash; only the computed name does.
  perms_->tokens[kServiceId] = {Named("other"), Named(kTokenName)};
  auto got = Enroll();
  ASSERT_FALSE(got.has_value());
  auto rec = log_.WithMsg("API token already exists. Please delete this token and re-run");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["level"], "ERROR");
  EXPECT_EQ(rec[0]["name"], kTokenName);
  EXPECT_EQ(rec[0]["error"], "api token already exists");
  // The existing token's value cannot be read, so nothing may be cached for the service.
  EXPECT_EQ(store_.entries.count(kServiceId), 0u);
}

TEST_F(EnrollTest, AnOverriddenTokenCountsAsCached) {
  store_.api_token_override = "zt_from_env";
  auto got = Enroll();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  for (const auto& call : calls_) {
    EXPECT_FALSE(call.starts_with("CreateApiToken") || call.starts_with("ListApiTokens")) << call;
  }
  // The overridden value reaches SetApiToken, so it ends up cached in the store.
  EXPECT_EQ(store_.entries[kServiceId], "zt_from_env");
  EXPECT_EQ(log_.WithMsg("found cached api token, skipping token creation").size(), 1u);
}

TEST_F(EnrollTest, TheSessionTokenIsCachedOnlyWhenUsable) {
  session_->usable = false;
  ASSERT_TRUE(Enroll().has_value());
  EXPECT_EQ(store_.entries.count("__self__"), 0u);
  // An unusable session token is skipped silently, with no warning.
  EXPECT_TRUE(log_.WithMsg("failed to cache the session token").empty());

  session_->usable = true;
  // A failure to cache the session token only warns; the enrollment still succeeds.
  store_.errs["SetSessionToken"] = Error::New("keyring gone");
  auto got = Enroll();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto warn = log_.WithMsg("failed to cache the session token");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "WARN");
  EXPECT_EQ(warn[0]["error"], "keyring gone");
}

TEST_F(EnrollTest, ARunnerThatVanishedIsRegisteredAgain) {
  // The runner lookup of the registration check answers "not found".
  cp_->get_runner_errs = {NotFound()};
  auto got = Enroll();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Calls 0 to 3 are CreateRunner, ListNamespaces, GetServiceByName and CreateService; a not-found
  // lookup counts as no services, so registration follows.
  EXPECT_EQ(calls_[4], "GetRunner runner-1");
  EXPECT_EQ(calls_[5], std::string("AddServiceToRunner ") + kServiceId + " acme billing runner-1");
}

TEST_F(EnrollTest, AMissingConfigurationIsRefused) {
  // The runner step runs before the config is needed, which is why the null config is reported
  // under the create-service prefix.
  auto got = enroll::Enroll(Context::Background(), client_, nullptr, store_, log_.Logger(), env_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "create service: service config is required");
  // The step called directly reports the bare message, with no prefix.
  auto token = ResolveApiToken(Context::Background(), client_, nullptr, store_, log_.Logger());
  EXPECT_EQ(token.error().Message(), "service config is required");
}

// The service ID is checked before the full name, so both empty gives the ID error; fewer than
// eight bytes is malformed, exactly eight is taken whole.
TEST(ApiTokenName, Table) {
  struct Case {
    std::string id, full, want;
  } cases[] = {
      {"3f2a9c41-aaaa", "acme-billing", "acme-billing-agent-token-3f2a9c41"},
      {"12345678", "a-b", "a-b-agent-token-12345678"},
      {"", "a-b", "error: service id required"},
      {"1234567", "a-b", "error: malformed service id 1234567"},
      {"", "", "error: service id required"},
      {"12345678", "", "error: service full name required"},
  };
  for (const auto& c : cases) {
    auto got = ApiTokenName(c.id, c.full);
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.want) << c.id;
  }
}

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Saved only when TZ was set, so the destructor can tell restoring apart from unsetting.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes the C library's local-time functions read the new TZ value.
    tzset();
  }
  ~ScopedTz() {
    // Put back exactly what was there before, including the absence of TZ.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Each row sets TZ, parses a UTC instant and compares the formatted expiry: fractional seconds are
// dropped, the leap day becomes the first of March, and the offset is the one in force on the
// resulting day.
TEST(OneYearAhead, SameLocalDateAndTimeNextYear) {
  struct Case {
    const char* tz;
    const char* now;
    const char* want;
  } cases[] = {
      {"UTC0", "2024-05-01T10:11:12.75Z", "2025-05-01T10:11:12Z"},
      {"UTC0", "2024-02-29T12:30:45Z", "2025-03-01T12:30:45Z"},
      // Central European time: +01:00 in winter, +02:00 in summer.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-01-15T09:00:00Z", "2025-01-15T10:00:00+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-07-01T08:00:00Z", "2025-07-01T10:00:00+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-02-29T20:00:00Z", "2025-03-01T21:00:00+01:00"},
      // Still 28 February in UTC, already 29 February here.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-02-28T23:30:00Z", "2025-03-01T00:30:00+01:00"},
      {"<-0530>5:30", "2023-12-31T23:59:59Z", "2024-12-31T18:29:59-05:30"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    auto now = models::Time::Parse(c.now);
    ASSERT_TRUE(now.has_value()) << c.now;
    // The TZ guard stays in scope for the whole iteration, so each row's formatting uses its own
    // zone.
    EXPECT_EQ(permissions::FormatExpiry(OneYearAhead(now->TimePoint())), c.want)
        << c.tz << " " << c.now;
  }
}

TEST_F(EnrollTest, TheTokenExpiresOneYearAheadInLocalTime) {
  // The fixture's clock sits on a leap day, so in UTC the expiry is the first of March of the next
  // year at the same time.
  ScopedTz tz("UTC0");
  ASSERT_TRUE(Enroll().has_value());
  EXPECT_EQ(perms_->last_expiry, "2025-03-01T12:30:45Z");
}

TEST(Hostname, IsTheOnesTheSystemReports) {
  // The zeroed buffer and size minus one keep a terminating null even if the name fills the call's
  // limit.
  char buf[256] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(Hostname(), std::string(buf));
}

}  // namespace
}  // namespace zelto::enroll
