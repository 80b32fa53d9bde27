// The init command through the built binary against the local platform:
// a session token minted for a named user, answers on standard input, the
// exact prompts and records on standard output, and the file it writes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/devplatform_fixture.h"
#include "e2e/harness.h"

namespace zelto::e2e {
namespace {

const char* kControlPlanePath = "/service/zelto/service-manager";

std::string selectList(const std::vector<std::string>& names) {
  std::string s = "\nSelect a namespace:\n";
  size_t i = 1;
  for (const auto& n : names) s += "  " + std::to_string(i++) + ". " + n + "\n";
  s += "  " + std::to_string(i) + ". Create a new namespace\n";
  return s;
}

std::string ask(size_t n) { return "\nEnter a number (1-" + std::to_string(n) + "): "; }

const std::string kName = "New namespace name: ";
const std::string kWritten = "\nService config written\n";

std::string confirmText(const std::string& name) {
  return "Namespaces are platform-wide. Are you sure you want to create a new namespace '\"" +
         name + "\"'? [y/N]: ";
}

// A child whose standard input stays open, for answers that depend on what
// it has shown.
class Interactive {
 public:
  Interactive(const std::vector<std::string>& args, const std::string& home, const Env& env,
              const std::string& cwd) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return;
    std::vector<std::string> envs = build_env(home, env);
    std::string bin = ZELTO_BINARY;
    std::vector<std::string> a = args;
    std::vector<char*> argv = {bin.data()}, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Interactive() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Reads the output until it ends with text; false when it ends or the
  // wait runs out first.
  bool waitFor(const std::string& text) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitTimeout).count();
    pollfd p{out_, POLLIN, 0};
    while (!output_.ends_with(text)) {
      if (poll(&p, 1, static_cast<int>(ms)) <= 0) return false;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Sends sig and waits until the process has taken it off its pending set
  // (its signal thread has read it).
  bool signal(int sig) {
    if (kill(pid_, sig) != 0) return false;
    auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string status = testutil::ReadFile("/proc/" + std::to_string(pid_) + "/status");
      auto at = status.find("ShdPnd:\t");
      if (at == std::string::npos) return false;
      if (status.compare(at + 8, 16, "0000000000000000") == 0) return true;
      std::this_thread::yield();
    }
    return false;
  }
  void answer(const std::string& text) {
    EXPECT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Closes the input, reads the rest and returns the exit code.
  int finish() {
    close(in_);
    in_ = -1;
    char buf[4096];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) output_.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
};

class InitE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = std::make_unique<DevPlatform>(std::vector<std::string>{});
    ASSERT_TRUE(platform_->ok());
    api_ = std::make_unique<httplib::Client>(platform_->url());
  }

  // The session token a browser login would give the user.
  std::string session(const std::string& user, int ttlSeconds = 3600) {
    nlohmann::json body = {{"user", user}, {"ttl_seconds", ttlSeconds}};
    auto r = api_->Post("/_dev/session", body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200);
    return r && r->status == 200 ? nlohmann::json::parse(r->body).at("token").get<std::string>()
                                 : "";
  }

  void reserve(const std::string& token, const std::string& ns) {
    httplib::Headers h = {{"Authorization", "Bearer " + token}};
    auto r = api_->Post("/service/reserve/" + ns, h, "", "application/json");
    ASSERT_TRUE(r && r->status == 201) << ns;
  }

  // "METHOD path status" of every platform request after the first `skip`.
  std::vector<std::string> platformRequests(size_t skip = 0) {
    auto r = api_->Get("/_control/platform-requests");
    EXPECT_TRUE(r && r->status == 200);
    std::vector<std::string> out;
    if (!r || r->status != 200) return out;
    auto list = nlohmann::json::parse(r->body);
    for (size_t i = skip; i < list.size(); i++) {
      out.push_back(list[i]["method"].get<std::string>() + " " +
                    list[i]["path"].get<std::string>() + " " +
                    std::to_string(list[i]["status"].get<int>()));
    }
    return out;
  }

  std::vector<std::string> urlFlags() const {
    std::string url = platform_->url();
    return {"--zelto-url",   url, "--control-plane-url", url + kControlPlanePath,
            "--gateway-url", url};
  }

  std::vector<std::string> args(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a = {"init"};
    auto urls = urlFlags();
    a.insert(a.end(), urls.begin(), urls.end());
    a.push_back("--no-browser");
    a.push_back("--no-keychain");
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  RunResult init(const std::string& token, const std::string& input,
                 const std::vector<std::string>& extra = {}) {
    return run_binary(args(extra), home_.path(), {{"ZELTO_SESSION_TOKEN", token}}, input,
                      project_.path());
  }

  std::string configPath() const { return project_.file("zelto.service.json"); }
  bool configWritten() const { return std::filesystem::exists(configPath()); }

  // The file as written for the platform's URLs with the production default.
  std::string expectedFile(const std::string& ns) const {
    std::string url = platform_->url();
    return "{\n  \"format_version\": \"1\",\n  \"namespace\": \"" + ns +
           "\",\n  \"invoker\": \"pyzelto\",\n  \"zelto_url\": \"" + url +
           "\",\n  \"control_plane_url\": \"" + url + kControlPlanePath +
           "\",\n  \"gateway_url\": \"" + url + "\"\n}";
  }

  testutil::TempDir home_;
  testutil::TempDir project_;
  std::unique_ptr<DevPlatform> platform_;
  std::unique_ptr<httplib::Client> api_;
};

TEST_F(InitE2ETest, ChoosesOneOfTwoNamespaces) {
  std::string token = session("alice");
  reserve(token, "acme");
  reserve(token, "tools");
  // An earlier file is replaced whole.
  testutil::WriteFile(configPath(), "{\"namespace\": \"old\", \"service_id\": \"svc-old\"}");

  RunResult r = init(token, "2\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, selectList({"acme", "tools"}) + ask(3) + kWritten);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testutil::ReadFile(configPath()), expectedFile("tools"));
  EXPECT_EQ(platformRequests(2),
            std::vector<std::string>{"GET /permissions/resources/Namespace 200"});
  EXPECT_EQ(r.out.find(token), std::string::npos);
}

// Without a loadable HTTP library init ends before its first prompt or
// request, naming the library.
TEST_F(InitE2ETest, AnUnloadableHttpLibraryEndsInitAtOnce) {
  testutil::TempDir libs;
  testutil::WriteFile(libs.path() + "/libcurl.so.4", "not a library");
  std::string token = session("alice");
  size_t before = platformRequests().size();
  RunResult r = run_binary(args(), home_.path(),
                           {{"ZELTO_SESSION_TOKEN", token}, {"LD_LIBRARY_PATH", libs.path()}},
                           "1\n", project_.path());
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("error: init failed  err=load libcurl.so.4: " + libs.path() +
                                "/libcurl.so.4: "))
      << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(configWritten());
  EXPECT_EQ(platformRequests().size(), before);
}

TEST_F(InitE2ETest, UserWithoutNamespacesCreatesOne) {
  std::string token = session("bob");
  // A blank name is refused; the name is lower-cased before the question.
  RunResult r = init(token, "1\n   \n  My-Team \ny\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, selectList({}) + ask(1) + kName + "Namespace name cannot be empty.\n" + kName +
                       confirmText("my-team") + "creating namespace  namespace=my-team\n" +
                       "Namespace '\"my-team\"' created.\n" + kWritten);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testutil::ReadFile(configPath()), expectedFile("my-team"));
  EXPECT_EQ(platformRequests(), (std::vector<std::string>{
                                    "GET /permissions/resources/Namespace 200",
                                    "GET /permissions/resources/Namespace 200",
                                    "POST /service/reserve/my-team 201",
                                }));

  // Run again: the new namespace is listed and can be chosen.
  r = init(token, "1\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, selectList({"my-team"}) + ask(2) + kWritten);
}

TEST_F(InitE2ETest, FailuresAtThePrompts) {
  std::string token = session("carol");
  reserve(token, "acme");
  const std::string list = selectList({"acme"}) + ask(2);
  struct Case {
    const char* name;
    std::string input;
    std::string out;
  } cases[] = {
      {"end of input at the choice", "", list + "error: init failed  err=select namespace: EOF\n"},
      {"unterminated choice", "1", list + "error: init failed  err=select namespace: EOF\n"},
      {"end of input at the name", "2\n",
       list + kName + "error: init failed  err=select namespace: EOF\n"},
      {"end of input at the confirmation declines", "2\nlab\n",
       list + kName + confirmText("lab") +
           "error: init failed  err=select namespace: namespace creation cancelled\n"},
      {"an empty confirmation declines", "2\nlab\n\n",
       list + kName + confirmText("lab") +
           "error: init failed  err=select namespace: namespace creation cancelled\n"},
      {"the name of an existing namespace", "2\nACME\ny\n",
       list + kName + confirmText("acme") + "creating namespace  namespace=acme\n" +
           "error: init failed  err=select namespace: create namespace \"acme\": duplicate "
           "resource\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = init(token, c.input);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(configWritten());
  }
  // Nothing was ever created: the duplicate was found by listing.
  for (const auto& q : platformRequests(1)) EXPECT_TRUE(q.starts_with("GET ")) << q;
}

TEST_F(InitE2ETest, ConfigurationErrorsOnlyAfterTheNamespaceStep) {
  std::string token = session("dave");
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> flags;
    std::string out;
  } cases[] = {
      {"invoker",
       "1\nteam-a\ny\n",
       {"--invoker", "nodezelto"},
       selectList({}) + ask(1) + kName + confirmText("team-a") +
           "creating namespace  namespace=team-a\nNamespace '\"team-a\"' created.\n" +
           "error: init failed  err=create service config: invalid service config: invalid "
           "invoker label: nodezelto\n"},
      {"environment",
       "1\n",
       {"--platform-env", "staging"},
       selectList({"team-a"}) + ask(2) +
           "error: init failed  err=create service config: invalid service config: invalid "
           "platform env: staging\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = init(token, c.input, c.flags);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(configWritten());
  }
  // The namespace created before the refusal stays on the platform.
  EXPECT_EQ(platformRequests().at(2), "POST /service/reserve/team-a 201");
}

TEST_F(InitE2ETest, SessionTokenProblems) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::string out;
  } cases[] = {
      {"missing", std::nullopt,
       "error: failed to restore user session  err=ZELTO_SESSION_TOKEN is required with "
       "--no-browser\n"},
      {"blank", "  ",
       "error: failed to restore user session  err=ZELTO_SESSION_TOKEN is required with "
       "--no-browser\n"},
      {"expired", session("erin", 0),
       "error: failed to restore user session  err=the session token in ZELTO_SESSION_TOKEN "
       "is expired\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_binary(args(), home_.path(), {{"ZELTO_SESSION_TOKEN", c.token}}, "1\n",
                             project_.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(configWritten());
  }
  EXPECT_EQ(platformRequests(), std::vector<std::string>{});
}

TEST_F(InitE2ETest, WithoutNoBrowserAUsableTokenIsUsedAndSaid) {
  std::string token = session("heidi");
  std::vector<std::string> a = {"init"};
  for (const auto& f : urlFlags()) a.push_back(f);
  a.push_back("--no-keychain");
  RunResult r = run_binary(a, home_.path(), {{"ZELTO_SESSION_TOKEN", " " + token + "\n"}},
                           "1\nh\ny\n", project_.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "authenticated with the session token from ZELTO_SESSION_TOKEN\n" +
                       selectList({}) + ask(1) + kName + confirmText("h") +
                       "creating namespace  namespace=h\nNamespace '\"h\"' created.\n" + kWritten);
  EXPECT_EQ(testutil::ReadFile(configPath()), expectedFile("h"));
}

TEST_F(InitE2ETest, SignalWhileChoosingStillWritesTheFile) {
  std::string token = session("frank");
  reserve(token, "acme");
  Interactive child(args(), home_.path(), {{"ZELTO_SESSION_TOKEN", token}}, project_.path());
  ASSERT_TRUE(child.waitFor(ask(2))) << child.output();
  ASSERT_TRUE(child.signal(SIGINT));
  child.answer("1\n");
  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(child.output(), selectList({"acme"}) + ask(2) + kWritten);
  EXPECT_EQ(testutil::ReadFile(configPath()), expectedFile("acme"));
}

TEST_F(InitE2ETest, SignalWhileNamingFailsAtTheNextRequest) {
  std::string token = session("grace");
  Interactive child(args(), home_.path(), {{"ZELTO_SESSION_TOKEN", token}}, project_.path());
  ASSERT_TRUE(child.waitFor(ask(1))) << child.output();
  child.answer("1\n");
  ASSERT_TRUE(child.waitFor(kName)) << child.output();
  ASSERT_TRUE(child.signal(SIGTERM));
  // The prompts go on reading; the cancellation stops the request that follows.
  child.answer("lab\n");
  ASSERT_TRUE(child.waitFor(confirmText("lab"))) << child.output();
  child.answer("y\n");
  EXPECT_EQ(child.finish(), 1);
  const std::string before = selectList({}) + ask(1) + kName + confirmText("lab") +
                             "creating namespace  namespace=lab\n" +
                             "error: init failed  err=select namespace: create namespace \"lab\": ";
  EXPECT_TRUE(child.output().starts_with(before)) << child.output();
  EXPECT_TRUE(child.output().ends_with("context canceled\n")) << child.output();
  EXPECT_TRUE(child.output().find("GET \"" + platform_->url() +
                                  "/permissions/resources/Namespace\": context canceled\n") !=
              std::string::npos)
      << child.output();
  EXPECT_FALSE(configWritten());
  // Nothing was created.
  for (const auto& q : platformRequests()) EXPECT_TRUE(q.starts_with("GET ")) << q;
}

}  // namespace
}  // namespace zelto::e2e
