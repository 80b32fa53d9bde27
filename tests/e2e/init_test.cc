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
#include "e2e/terminal.h"

namespace zelto::e2e {
namespace {

const char* kControlPlanePath = "/service/zelto/service-manager";

std::string SelectList(const std::vector<std::string>& names) {
  std::string s = "\nSelect a namespace:\n";
  size_t i = 1;
  for (const auto& n : names) s += "  " + std::to_string(i++) + ". " + n + "\n";
  s += "  " + std::to_string(i) + ". Create a new namespace\n";
  return s;
}

std::string Ask(size_t n) { return "\nEnter a number (1-" + std::to_string(n) + "): "; }

const std::string kName = "New namespace name: ";
const std::string kWritten = "\nService config written\n";

std::string ConfirmText(const std::string& name) {
  return "Namespaces are platform-wide. Are you sure you want to create a new namespace '\"" +
         name + "\"'? [y/N]: ";
}

// A child whose standard input stays open, for answers that depend on what
// it has shown.
class Interactive {
 public:
  Interactive(const std::vector<std::string>& args, const std::string& home, const Env& env,
              const std::string& cwd)
      : process_([&] {
          SpawnSpec spec = AgentSpec(args, home, env, cwd);
          spec.err = Stream::kOut;
          return spec;
        }()),
        talk_(process_.Out(), process_.In(),
              std::chrono::duration_cast<std::chrono::milliseconds>(kWaitTimeout)) {}

  // Reads the output until it ends with text; false when it ends or the
  // wait runs out first.
  bool WaitFor(const std::string& text) { return talk_.WaitFor(text); }
  // Sends sig and waits until the process has taken it off its pending set
  // (its signal thread has read it).
  bool Signal(int sig) {
    if (!process_.Signal(sig)) return false;
    auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string status =
          testutil::ReadFile("/proc/" + std::to_string(process_.Pid()) + "/status");
      auto at = status.find("ShdPnd:\t");
      if (at == std::string::npos) return false;
      if (status.compare(at + 8, 16, "0000000000000000") == 0) return true;
      std::this_thread::yield();
    }
    return false;
  }
  void Answer(const std::string& text) { EXPECT_TRUE(talk_.Write(text)) << text; }
  // Closes the input, reads the rest and returns the exit code.
  int Finish() {
    process_.CloseIn();
    talk_.ReadRest();
    return process_.Wait();
  }
  const std::string& Output() const { return talk_.Output(); }

 private:
  Process process_;
  Conversation talk_;
};

class InitE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = std::make_unique<DevPlatform>(std::vector<std::string>{});
    ASSERT_TRUE(platform_->Ok());
    api_ = std::make_unique<httplib::Client>(platform_->Url());
  }

  // The session token a browser login would give the user.
  std::string Session(const std::string& user, int ttl_seconds = 3600) {
    nlohmann::json body = {{"user", user}, {"ttl_seconds", ttl_seconds}};
    auto r = api_->Post("/_dev/session", body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200);
    return r && r->status == 200 ? nlohmann::json::parse(r->body).at("token").get<std::string>()
                                 : "";
  }

  void Reserve(const std::string& token, const std::string& ns) {
    httplib::Headers h = {{"Authorization", "Bearer " + token}};
    auto r = api_->Post("/service/reserve/" + ns, h, "", "application/json");
    ASSERT_TRUE(r && r->status == 201) << ns;
  }

  // "METHOD path status" of every platform request after the first `skip`.
  std::vector<std::string> PlatformRequests(size_t skip = 0) {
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

  std::vector<std::string> UrlFlags() const {
    std::string url = platform_->Url();
    return {"--zelto-url",   url, "--control-plane-url", url + kControlPlanePath,
            "--gateway-url", url};
  }

  std::vector<std::string> Args(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a = {"init"};
    auto urls = UrlFlags();
    a.insert(a.end(), urls.begin(), urls.end());
    a.push_back("--no-browser");
    a.push_back("--no-keychain");
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  RunResult Init(const std::string& token, const std::string& input,
                 const std::vector<std::string>& extra = {}) {
    return RunBinary(Args(extra), home_.Path(), {{"ZELTO_SESSION_TOKEN", token}}, input,
                     project_.Path());
  }

  std::string ConfigPath() const { return project_.File("zelto.service.json"); }
  bool ConfigWritten() const { return std::filesystem::exists(ConfigPath()); }

  // The file as written for the platform's URLs with the production default.
  std::string ExpectedFile(const std::string& ns) const {
    std::string url = platform_->Url();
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
  std::string token = Session("alice");
  Reserve(token, "acme");
  Reserve(token, "tools");
  // An earlier file is replaced whole.
  testutil::WriteFile(ConfigPath(), "{\"namespace\": \"old\", \"service_id\": \"svc-old\"}");

  RunResult r = Init(token, "2\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, SelectList({"acme", "tools"}) + Ask(3) + kWritten);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testutil::ReadFile(ConfigPath()), ExpectedFile("tools"));
  EXPECT_EQ(PlatformRequests(2),
            std::vector<std::string>{"GET /permissions/resources/Namespace 200"});
  EXPECT_EQ(r.out.find(token), std::string::npos);
}

// Without a loadable HTTP library init ends before its first prompt or
// request, naming the library.
TEST_F(InitE2ETest, AnUnloadableHttpLibraryEndsInitAtOnce) {
  testutil::TempDir libs;
  testutil::WriteFile(libs.Path() + "/libcurl.so.4", "not a library");
  std::string token = Session("alice");
  size_t before = PlatformRequests().size();
  RunResult r = RunBinary(Args(), home_.Path(),
                          {{"ZELTO_SESSION_TOKEN", token}, {"LD_LIBRARY_PATH", libs.Path()}}, "1\n",
                          project_.Path());
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("error: init failed  err=load libcurl.so.4: " + libs.Path() +
                                "/libcurl.so.4: "))
      << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(ConfigWritten());
  EXPECT_EQ(PlatformRequests().size(), before);
}

TEST_F(InitE2ETest, UserWithoutNamespacesCreatesOne) {
  std::string token = Session("bob");
  // A blank name is refused; the name is lower-cased before the question.
  RunResult r = Init(token, "1\n   \n  My-Team \ny\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, SelectList({}) + Ask(1) + kName + "Namespace name cannot be empty.\n" + kName +
                       ConfirmText("my-team") + "creating namespace  namespace=my-team\n" +
                       "Namespace '\"my-team\"' created.\n" + kWritten);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testutil::ReadFile(ConfigPath()), ExpectedFile("my-team"));
  EXPECT_EQ(PlatformRequests(), (std::vector<std::string>{
                                    "GET /permissions/resources/Namespace 200",
                                    "GET /permissions/resources/Namespace 200",
                                    "POST /service/reserve/my-team 201",
                                }));

  // Run again: the new namespace is listed and can be chosen.
  r = Init(token, "1\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, SelectList({"my-team"}) + Ask(2) + kWritten);
}

TEST_F(InitE2ETest, FailuresAtThePrompts) {
  std::string token = Session("carol");
  Reserve(token, "acme");
  const std::string list = SelectList({"acme"}) + Ask(2);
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
       list + kName + ConfirmText("lab") +
           "error: init failed  err=select namespace: namespace creation cancelled\n"},
      {"an empty confirmation declines", "2\nlab\n\n",
       list + kName + ConfirmText("lab") +
           "error: init failed  err=select namespace: namespace creation cancelled\n"},
      {"the name of an existing namespace", "2\nACME\ny\n",
       list + kName + ConfirmText("acme") + "creating namespace  namespace=acme\n" +
           "error: init failed  err=select namespace: create namespace \"acme\": duplicate "
           "resource\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Init(token, c.input);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(ConfigWritten());
  }
  // Nothing was ever created: the duplicate was found by listing.
  for (const auto& q : PlatformRequests(1)) EXPECT_TRUE(q.starts_with("GET ")) << q;
}

TEST_F(InitE2ETest, AnInvalidInvokerIsRefusedBeforeAnyQuestionOrRequest) {
  std::string token = Session("dave");
  RunResult r = Init(token, "1\nteam-a\ny\n", {"--invoker", "nodezelto"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "error: init failed  err=create service config: invalid service config: invalid "
            "invoker label: nodezelto; one of: pyzelto\n");
  EXPECT_FALSE(ConfigWritten());
  EXPECT_TRUE(PlatformRequests().empty());
}

TEST_F(InitE2ETest, ConfigurationErrorsOnlyAfterTheNamespaceStep) {
  std::string token = Session("dave");
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> flags;
    std::string out;
  } cases[] = {
      {"environment",
       "1\nteam-a\ny\n",
       {"--platform-env", "staging"},
       SelectList({}) + Ask(1) + kName + ConfirmText("team-a") +
           "creating namespace  namespace=team-a\nNamespace '\"team-a\"' created.\n" +
           "error: init failed  err=create service config: invalid service config: invalid "
           "platform env: staging\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Init(token, c.input, c.flags);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(ConfigWritten());
  }
  // The namespace created before the refusal stays on the platform.
  auto requests = PlatformRequests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "POST /service/reserve/team-a 201"),
            requests.end());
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
      {"expired", Session("erin", 0),
       "error: failed to restore user session  err=the session token in ZELTO_SESSION_TOKEN "
       "is expired\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r =
        RunBinary(Args(), home_.Path(), {{"ZELTO_SESSION_TOKEN", c.token}}, "1\n", project_.Path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(ConfigWritten());
  }
  EXPECT_EQ(PlatformRequests(), std::vector<std::string>{});
}

TEST_F(InitE2ETest, WithoutNoBrowserAUsableTokenIsUsedAndSaid) {
  std::string token = Session("heidi");
  std::vector<std::string> a = {"init"};
  for (const auto& f : UrlFlags()) a.push_back(f);
  a.push_back("--no-keychain");
  RunResult r = RunBinary(a, home_.Path(), {{"ZELTO_SESSION_TOKEN", " " + token + "\n"}},
                          "1\nh\ny\n", project_.Path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "authenticated with the session token from ZELTO_SESSION_TOKEN\n" +
                       SelectList({}) + Ask(1) + kName + ConfirmText("h") +
                       "creating namespace  namespace=h\nNamespace '\"h\"' created.\n" + kWritten);
  EXPECT_EQ(testutil::ReadFile(ConfigPath()), ExpectedFile("h"));
}

// The questions up to one that waits: each step waits for what init shows,
// then answers it; the last text shown is the question left waiting.
struct QuestionSteps {
  const char* name;
  std::vector<std::pair<std::string, std::string>> answered;  // shown, then typed
  std::string waiting;                                        // shown, never answered
};

std::vector<QuestionSteps> UpToEachQuestion(const std::string& list) {
  return {
      {"the choice", {}, list},
      {"the name", {{list, "2\n"}}, kName},
      {"the confirmation", {{list, "2\n"}, {kName, "lab\n"}}, ConfirmText("lab")},
  };
}

// What the program showed, as a terminal shows it: line feeds as CR LF.
std::string OnScreen(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string Without(std::string text, const std::string& part) {
  for (size_t at; (at = text.find(part)) != std::string::npos;) text.erase(at, part.size());
  return text;
}

const std::string kInterrupted = "\nerror: init failed  err=select namespace: interrupted\n";

// SIGINT or SIGTERM while a question waits for its answer on an open pipe:
// init ends at once, the question's line ended, failing with "interrupted";
// nothing is created or written.
TEST_F(InitE2ETest, ASignalAtAQuestionEndsInitAtOnce) {
  std::string token = Session("frank");
  Reserve(token, "acme");
  const size_t before = PlatformRequests().size();
  const std::string list = SelectList({"acme"}) + Ask(2);
  for (int sig : {SIGINT, SIGTERM}) {
    for (const auto& q : UpToEachQuestion(list)) {
      SCOPED_TRACE(std::string(q.name) + (sig == SIGINT ? ", SIGINT" : ", SIGTERM"));
      Interactive child(Args(), home_.Path(), {{"ZELTO_SESSION_TOKEN", token}}, project_.Path());
      std::string shown;
      for (const auto& [text, answer] : q.answered) {
        ASSERT_TRUE(child.WaitFor(text)) << child.Output();
        child.Answer(answer);
        shown += text;
      }
      ASSERT_TRUE(child.WaitFor(q.waiting)) << child.Output();
      shown += q.waiting;
      // Standard input stays open: only the signal can end the question.
      ASSERT_TRUE(child.Signal(sig));
      EXPECT_EQ(child.Finish(), 1);
      EXPECT_EQ(child.Output(), shown + kInterrupted);
      EXPECT_FALSE(ConfigWritten());
    }
  }
  // Nothing was created.
  for (const auto& q : PlatformRequests(before)) EXPECT_TRUE(q.starts_with("GET ")) << q;
}

// On a terminal: Ctrl-C (the terminal's interrupt character) or SIGTERM at
// each question ends init at once with "interrupted", and the terminal's
// settings are as they were while the question waited.
TEST_F(InitE2ETest, OnATerminalCtrlCOrSigtermEndsTheQuestion) {
  std::string token = Session("ivan");
  Reserve(token, "acme");
  const size_t before = PlatformRequests().size();
  const std::string list = SelectList({"acme"}) + Ask(2);
  for (bool ctrl_c : {true, false}) {
    for (const auto& q : UpToEachQuestion(list)) {
      SCOPED_TRACE(std::string(q.name) + (ctrl_c ? ", Ctrl-C" : ", SIGTERM"));
      OnTerminal term(Args(), home_.Path(), {{"ZELTO_SESSION_TOKEN", token}}, project_.Path());
      ASSERT_TRUE(term.Started());
      // The answers are echoed by the terminal: the transcript holds them.
      std::string transcript;
      for (const auto& [text, answer] : q.answered) {
        transcript += text;
        ASSERT_TRUE(term.WaitFor(OnScreen(transcript))) << term.Output();
        term.Type(answer);
        transcript += answer;
      }
      transcript += q.waiting;
      ASSERT_TRUE(term.WaitFor(OnScreen(transcript))) << term.Output();
      auto waiting = term.Settings();
      ASSERT_TRUE(waiting);
      if (ctrl_c) {
        term.Interrupt();
      } else {
        ASSERT_TRUE(term.Signal(SIGTERM));
      }
      EXPECT_EQ(term.Finish(), 1);
      // The terminal echoes Ctrl-C as ^C, where the question waited.
      EXPECT_EQ(Without(term.Output(), "^C"), OnScreen(transcript + kInterrupted));
      if (ctrl_c) EXPECT_NE(term.Output().find(OnScreen(q.waiting) + "^C"), std::string::npos);
      auto after = term.Settings();
      ASSERT_TRUE(after);
      EXPECT_EQ(after->c_lflag, waiting->c_lflag);
      EXPECT_EQ(after->c_iflag, waiting->c_iflag);
      EXPECT_EQ(after->c_oflag, waiting->c_oflag);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(after->c_cc), NCCS),
                std::string(reinterpret_cast<const char*>(waiting->c_cc), NCCS));
      EXPECT_EQ(after->c_lflag & (ICANON | ECHO | ISIG), unsigned{ICANON | ECHO | ISIG});
      EXPECT_FALSE(ConfigWritten());
    }
  }
  for (const auto& q : PlatformRequests(before)) EXPECT_TRUE(q.starts_with("GET ")) << q;
}

}  // namespace
}  // namespace zelto::e2e
