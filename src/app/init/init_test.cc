/*
 * Runs the init setup end to end against an in-memory permissions client, then checks the printed
 * menu and prompts, the namespaces asked for, the log lines and the zelto.service.json left in a
 * temporary working directory. FakeClient hands Init a shared FakePermissions that the test reads
 * back through perms_. InitTest::Run feeds the answers through a pipe, sends the prompts to a
 * memory file and logs to logs_, then calls Init. Output, File and FileWritten read the results
 * afterwards.
 */
#include "app/init/init.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>

#include "app/config/config.h"
#include "app/logutils/logger.h"
#include "app/platform/urls.h"
#include "app/testutil/tempdir.h"
#include "sdk/apiclient/errors.h"

namespace zelto::init {
namespace {

using testutil::ReadFile;
using testutil::TempDir;

// The platform's namespaces in memory; records what it was asked to create.
class FakePermissions : public permissions::PermissionsClient {
 public:
  // What ListNamespaces returns; HaveNamespaces adds entries with ids "id-" plus the name, and
  // CreateNamespace adds ones with "ns-" plus the name.
  std::vector<permissions::Namespace> namespaces;
  // When set, ListNamespaces fails with it instead of listing.
  Error list_error;
  // When set, CreateNamespace fails with it after recording the name.
  Error create_error;
  // Every name CreateNamespace was called with, in order, including calls that then failed.
  std::vector<std::string> created;

  Result<std::vector<permissions::Namespace>> ListNamespaces(const Context&) override {
    if (list_error) return Fail(list_error);
    return namespaces;
  }
  Result<permissions::Namespace> CreateNamespace(const Context&, const std::string& ns) override {
    // Recorded before the error check, so a refused creation still shows that the platform was
    // asked.
    created.push_back(ns);
    if (create_error) return Fail(create_error);
    // The new namespace joins the list, so a later Run on the same fake lists it too.
    permissions::Namespace n{"ns-" + ns, ns, "owner"};
    namespaces.push_back(n);
    return n;
  }
  // The setup uses nothing else.
  Result<permissions::ApiToken> CreateApiToken(const Context&, const std::string&,
                                               const std::string&, const std::vector<std::string>&,
                                               const models::Time&) override {
    // Each method below marks the test failed through Unexpected and returns an error, so a stray
    // call is both reported and visible to Init.
    return Fail(Unexpected("CreateApiToken"));
  }
  Result<permissions::Service> CreateService(const Context&, const std::string&, const std::string&,
                                             const std::string&) override {
    return Fail(Unexpected("CreateService"));
  }
  Error DeleteApiToken(const Context&, const std::string&, const std::string&) override {
    return Unexpected("DeleteApiToken");
  }
  Result<permissions::Service> GetService(const Context&, const std::string&) override {
    return Fail(Unexpected("GetService"));
  }
  Result<permissions::Service> GetServiceByName(const Context&, const std::string&,
                                                const std::string&) override {
    return Fail(Unexpected("GetServiceByName"));
  }
  Result<permissions::User> GetUser(const Context&) override { return Fail(Unexpected("GetUser")); }
  Result<std::vector<permissions::ApiToken>> ListApiTokens(const Context&,
                                                           const std::string&) override {
    return Fail(Unexpected("ListApiTokens"));
  }
  Result<std::vector<permissions::Service>> ListServices(const Context&) override {
    return Fail(Unexpected("ListServices"));
  }

 private:
  // ADD_FAILURE is non-fatal, so the test goes on and Init receives an ordinary error named after
  // the operation.
  static Error Unexpected(const char* op) {
    ADD_FAILURE() << "unexpected call to " << op;
    return Error::New(op);
  }
};

class FakeClient : public client::ZeltoClient {
 public:
  explicit FakeClient(std::shared_ptr<FakePermissions> p) : p_(std::move(p)) {}
  // Returns the same shared fake the test holds, so its fields show what Init did.
  std::shared_ptr<permissions::PermissionsClient> Permissions() const override { return p_; }
  // Null here and for Session: the setup reaches the platform only through Permissions.
  std::shared_ptr<servicemanager::ControlPlaneClient> ServiceManager() const override {
    return nullptr;
  }
  std::shared_ptr<session::Session> Session() const override { return nullptr; }

 private:
  std::shared_ptr<FakePermissions> p_;
};

// Expected prompt texts; the number range counts the menu's options, e.g. two namespaces plus the
// create option give "(1-3)".
const std::string kSelect = "\nSelect a namespace:\n";
const std::string kAsk1 = "\nEnter a number (1-1): ";
const std::string kAsk3 = "\nEnter a number (1-3): ";
const std::string kName = "New namespace name: ";
const std::string kWritten = "\nService config written\n";

// The name is shown in double quotes inside single quotes, e.g. '"lab"'.
std::string ConfirmText(const std::string& name) {
  return "Namespaces are platform-wide. Are you sure you want to create a new namespace '\"" +
         name + "\"'? [y/N]: ";
}

// One run of the setup in a fresh working directory, with piped answers.
class InitTest : public ::testing::Test {
 protected:
  // Init writes into the working directory, so each test moves into its own TempDir. out_ is a
  // memory file that receives the prompts and is read back from offset 0.
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.Path());
    perms_ = std::make_shared<FakePermissions>();
    out_ = ::memfd_create("init-out", 0);
  }
  // Restores the directory so the next test starts where the process began.
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    ::close(out_);
  }

  struct Platform {
    std::string zelto_url, control_plane_url, gateway_url, env;
  };
  // Production with its built-in URLs writes a file without URL fields. The lookup's result is
  // used unchecked.
  static Platform Production() {
    const auto* urls = platform::LookupPlatformUrls("production");
    return {urls->zelto, urls->control_plane, urls->gateway, "production"};
  }

  // The whole input is written and the write end closed before Init runs, so reading past the
  // input sees end of file. That is how the end-of-input cases arise. The input must fit in the
  // pipe's buffer, since nothing reads it yet.
  Error Run(const std::string& input, const std::string& invoker = "pyzelto",
            Platform p = Production()) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    prompt::LineReader reader(fds[0], "/dev/stdin");
    prompt::Prompter prompter(&reader, out_);
    // Each formatted log line is appended to logs_ at info level and up; logs_ is never cleared
    // between runs of one test.
    auto handler = std::make_shared<logutils::TextHandler>(
        [this](std::string_view line) {
          logs_ += line;
          return Error();
        },
        log::Level::kInfo);
    FakeClient client(perms_);
    Error err = Init(Context::Background(), client, p.zelto_url, p.control_plane_url,
                     log::Logger(handler), p.gateway_url, p.env, invoker, prompter);
    ::close(fds[0]);
    return err;
  }

  // Reads at most 4096 bytes from the start; a failed read gives an empty string.
  std::string Output() const {
    std::string s(4096, '\0');
    ssize_t n = ::pread(out_, s.data(), s.size(), 0);
    s.resize(n > 0 ? n : 0);
    return s;
  }
  bool FileWritten() const { return std::filesystem::exists(dir_.File("zelto.service.json")); }
  std::string File() const { return ReadFile(dir_.File("zelto.service.json")); }
  void HaveNamespaces(std::initializer_list<const char*> names) {
    for (const char* n : names) perms_->namespaces.push_back({std::string("id-") + n, n, "owner"});
  }

  TempDir dir_;
  std::filesystem::path old_cwd_;
  std::shared_ptr<FakePermissions> perms_;
  int out_ = -1;
  std::string logs_;
};

TEST_F(InitTest, ChoosesAnExistingNamespace) {
  HaveNamespaces({"acme", "tools"});
  // "2" picks tools, the second of acme and tools.
  Error err = Run("2\n");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Output(),
            kSelect + "  1. acme\n  2. tools\n  3. Create a new namespace\n" + kAsk3 + kWritten);
  // Production with its built-in URLs: only what differs from the defaults.
  EXPECT_EQ(File(),
            "{\n  \"format_version\": \"1\",\n  \"namespace\": \"tools\",\n"
            "  \"invoker\": \"pyzelto\"\n}");
  EXPECT_TRUE(perms_->created.empty());
  EXPECT_EQ(logs_, "");
}

TEST_F(InitTest, NoNamespacesCreatesOne) {
  // A blank name is refused, then the name is lower-cased before the question.
  Error err = Run("1\n   \n  My-Team \ny\n");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Output(), kSelect + "  1. Create a new namespace\n" + kAsk1 + kName +
                          "Namespace name cannot be empty.\n" + kName + ConfirmText("my-team") +
                          "Namespace '\"my-team\"' created.\n" + kWritten);
  EXPECT_EQ(perms_->created, std::vector<std::string>{"my-team"});
  // The message, then two spaces, then the namespace field.
  EXPECT_EQ(logs_, "creating namespace  namespace=my-team\n");
  EXPECT_EQ(File(),
            "{\n  \"format_version\": \"1\",\n  \"namespace\": \"my-team\",\n"
            "  \"invoker\": \"pyzelto\"\n}");
}

TEST_F(InitTest, CreateOptionIsTheLastOneAfterTheUsersNamespaces) {
  HaveNamespaces({"acme", "tools"});
  // With two namespaces the create option is number 3; "yes" confirms as "y" does.
  Error err = Run("3\nlab\nyes\n");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(perms_->created, std::vector<std::string>{"lab"});
  EXPECT_NE(File().find("\"namespace\": \"lab\""), std::string::npos);
}

TEST_F(InitTest, FailuresBeforeTheFileIsWritten) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
    std::vector<std::string> created;
  } cases[] = {
      {"end of input at the choice", "", "select namespace: EOF", {}},
      {"unterminated answer at the choice", "1", "select namespace: EOF", {}},
      {"end of input at the name", "3\n", "select namespace: EOF", {}},
      {"end of input at the confirmation declines",
       "3\nlab\n",
       "select namespace: namespace creation cancelled",
       {}},
      {"empty confirmation declines",
       "3\nlab\n\n",
       "select namespace: namespace creation cancelled",
       {}},
      {"no declines", "3\nlab\nno\n", "select namespace: namespace creation cancelled", {}},
  };
  // Each case gets a fresh fake, but out_, logs_ and the directory are shared. The output is not
  // checked here, and the empty logs_ check holds only because no case logs anything.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    perms_ = std::make_shared<FakePermissions>();
    HaveNamespaces({"acme", "tools"});
    Error err = Run(c.input);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(perms_->created, c.created);
    EXPECT_FALSE(FileWritten());
    EXPECT_EQ(logs_, "");
  }
}

// A name from the platform is shown escaped (it cannot draw menu lines or
// drive the terminal) and refused when chosen; a typed one is refused before
// it is created. Nothing is written either way.
TEST_F(InitTest, NamesWithControlCharactersAreShownEscapedAndRefused) {
  // A namespace name with a terminal escape sequence, a bell and a newline followed by text shaped
  // like a menu item.
  const std::string hostile = "evil\x1b]0;pwned\x07\n  9. fake";
  perms_->namespaces.push_back({"id-acme", "acme", "owner"});
  perms_->namespaces.push_back({"id-evil", hostile, "owner"});
  Error err = Run("2\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "create service config: invalid service config: namespace name contains control "
            R"(characters or invalid UTF-8: "evil\x1b]0;pwned\a\n  9. fake")");
  // Is finds the error kind beneath the "create service config" wrapping.
  EXPECT_TRUE(Is(err, config::kErrInvalidServiceConfig));
  // The name is printed escaped on one line, so its " 9. fake" stays inside item 2 and no raw
  // escape reaches the output.
  EXPECT_EQ(Output(), kSelect + "  1. acme\n" + R"(  2. evil\x1b]0;pwned\x07\n  9. fake)" +
                          "\n  3. Create a new namespace\n" + kAsk3);
  EXPECT_FALSE(FileWritten());

  ::close(out_);
  // A fresh memory file, so the second run's output is checked on its own. perms_ is kept, so the
  // menu again has three options.
  out_ = ::memfd_create("init-out", 0);
  // "3" asks to create, and the typed name contains a bell; it is refused before the confirmation
  // question.
  err = Run("3\nlab\x07x\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.Message(),
      R"(select namespace: namespace name contains control characters or invalid UTF-8: "lab\ax")");
  EXPECT_TRUE(perms_->created.empty());
  EXPECT_EQ(Output().find("Are you sure"), std::string::npos);
  EXPECT_EQ(Output().find('\x1b'), std::string::npos);
  EXPECT_FALSE(FileWritten());
  EXPECT_EQ(logs_, "");
}

TEST_F(InitTest, EndOfInputIsMatchable) {
  Error err = Run("");
  EXPECT_TRUE(Is(err, prompt::kErrEndOfInput));
}

TEST_F(InitTest, ListFailure) {
  // Join puts the forbidden kind first, giving "forbidden: http request failed (403)" in the
  // message and keeping it matchable.
  perms_->list_error = Join(apiclient::kErrForbidden, Error::New("http request failed (403)"));
  Error err = Run("1\n");
  EXPECT_EQ(err.Message(), "list namespaces: forbidden: http request failed (403)");
  EXPECT_TRUE(Is(err, apiclient::kErrForbidden));
  // The list fails before the menu is printed, so nothing reaches the output.
  EXPECT_EQ(Output(), "");
  EXPECT_FALSE(FileWritten());
}

TEST_F(InitTest, CreateFailureNamesTheNamespace) {
  perms_->create_error = apiclient::kErrDuplicateResource;
  // "Acme" is lower-cased before creation, so the error names "acme".
  Error err = Run("1\nAcme\ny\n");
  EXPECT_EQ(err.Message(), "select namespace: create namespace \"acme\": duplicate resource");
  EXPECT_TRUE(Is(err, apiclient::kErrDuplicateResource));
  EXPECT_EQ(logs_, "creating namespace  namespace=acme\n");
  EXPECT_EQ(Output().find("created."), std::string::npos);
  EXPECT_FALSE(FileWritten());
}

TEST_F(InitTest, ConfigurationErrorsComeAfterTheNamespaceStep) {
  HaveNamespaces({"acme"});
  auto platform = Production();
  // The invalid invoker label is refused only when the configuration is built, after the menu has
  // been shown and the namespace chosen.
  Error err = Run("1\n", "nodezelto", platform);
  EXPECT_EQ(err.Message(),
            "create service config: invalid service config: invalid invoker label: nodezelto; one "
            "of: pyzelto");
  EXPECT_EQ(Output(),
            kSelect + "  1. acme\n  2. Create a new namespace\n" + "\nEnter a number (1-2): ");

  // The created namespace stays when the configuration is refused.
  platform.env = "staging";
  err = Run("2\nfresh\ny\n", "pyzelto", platform);
  EXPECT_EQ(err.Message(),
            "create service config: invalid service config: invalid platform env: staging");
  EXPECT_TRUE(Is(err, config::kErrInvalidServiceConfig));
  EXPECT_EQ(perms_->created, std::vector<std::string>{"fresh"});
  EXPECT_FALSE(FileWritten());
}

TEST_F(InitTest, DevelopmentWritesTheEnvironmentAndNoUrls) {
  HaveNamespaces({"acme"});
  const auto* dev = platform::LookupPlatformUrls("development");
  // Development's own URLs are left out of the file; only platform_env is added.
  Error err = Run("1\n", "pyzelto", {dev->zelto, dev->control_plane, dev->gateway, "development"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(File(),
            "{\n  \"format_version\": \"1\",\n  \"namespace\": \"acme\",\n"
            "  \"invoker\": \"pyzelto\",\n  \"platform_env\": \"development\"\n}");
}

TEST_F(InitTest, OverriddenUrlsAreWrittenAndAnOldFileReplaced) {
  // An old file with other fields; the exact comparison below shows none of its text survives.
  testutil::WriteFile(dir_.File("zelto.service.json"),
                      "{\"old\": true, \"padding\": \"xxxxxxxx\"}");
  HaveNamespaces({"acme"});
  Error err =
      Run("1\n", "pyzelto",
          {"http://127.0.0.1:1/api", "http://127.0.0.1:2", "http://127.0.0.1:3", "production"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(File(),
            "{\n  \"format_version\": \"1\",\n  \"namespace\": \"acme\",\n"
            "  \"invoker\": \"pyzelto\",\n  \"zelto_url\": \"http://127.0.0.1:1/api\",\n"
            "  \"control_plane_url\": \"http://127.0.0.1:2\",\n"
            "  \"gateway_url\": \"http://127.0.0.1:3\"\n}");
}

}  // namespace
}  // namespace zelto::init
