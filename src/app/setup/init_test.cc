/*
 * Drives the setup's Init end to end against in-memory fakes: a permissions client that holds
 * namespaces and records creations, and a client that hands it out. A fixture runs each case in a
 * fresh temporary working directory and feeds its answers through a pipe. Prompter output goes to
 * an in-memory file that output() reads back, log lines collect in logs_, and the saved
 * zelto.service.json is read from the temporary directory. Tests check the exact prompt
 * transcript, the file's text, the names the platform was asked to create and the error chain.
 */
#include "app/setup/init.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>

#include "app/config/config.h"
#include "app/constants/urls.h"
#include "app/logutils/logger.h"
#include "app/testutil/tempdir.h"
#include "sdk/constants/errors.h"

namespace zelto::setup {
namespace {

using testutil::ReadFile;
using testutil::TempDir;

// The platform's namespaces in memory; records what it was asked to create.
class fakePermissions : public permissions::PermissionsClient {
 public:
  // ListNamespaces returns this list, and haveNamespaces and successful creations add to it.
  std::vector<permissions::Namespace> namespaces;
  // When set, ListNamespaces fails with it instead of listing.
  Error listError;
  Error createError;
  std::vector<std::string> created;

  Result<std::vector<permissions::Namespace>> ListNamespaces(const Context&) override {
    if (listError) return Fail(listError);
    return namespaces;
  }
  Result<permissions::Namespace> CreateNamespace(const Context&, const std::string& ns) override {
    // The name is recorded before the failure check, so a failed creation still shows as
    // attempted.
    created.push_back(ns);
    if (createError) return Fail(createError);
    // The id is "ns-" plus the name, unlike the "id-" prefix that haveNamespaces gives.
    permissions::Namespace n{"ns-" + ns, ns, "owner"};
    namespaces.push_back(n);
    return n;
  }
  // The setup uses nothing else.
  Result<permissions::ApiToken> CreateApiToken(const Context&, const std::string&,
                                               const std::string&, const std::vector<std::string>&,
                                               const models::Time&) override {
    return Fail(unexpected("CreateApiToken"));
  }
  Result<permissions::Service> CreateService(const Context&, const std::string&, const std::string&,
                                             const std::string&) override {
    return Fail(unexpected("CreateService"));
  }
  Error DeleteApiToken(const Context&, const std::string&, const std::string&) override {
    return unexpected("DeleteApiToken");
  }
  Result<permissions::Service> GetService(const Context&, const std::string&) override {
    return Fail(unexpected("GetService"));
  }
  Result<permissions::Service> GetServiceByName(const Context&, const std::string&,
                                                const std::string&) override {
    return Fail(unexpected("GetServiceByName"));
  }
  Result<permissions::User> GetUser(const Context&) override { return Fail(unexpected("GetUser")); }
  Result<std::vector<permissions::ApiToken>> ListApiTokens(const Context&,
                                                           const std::string&) override {
    return Fail(unexpected("ListApiTokens"));
  }
  Result<std::vector<permissions::Service>> ListServices(const Context&) override {
    return Fail(unexpected("ListServices"));
  }

 private:
  static Error unexpected(const char* op) {
    // Fails the current test but still returns an error, so the call gets a failed result.
    ADD_FAILURE() << "unexpected call to " << op;
    return Error::New(op);
  }
};

class fakeClient : public client::ZeltoClient {
 public:
  explicit fakeClient(std::shared_ptr<fakePermissions> p) : p_(std::move(p)) {}
  // Every call hands out the same fake, so a test reads what Init did through perms_.
  std::shared_ptr<permissions::PermissionsClient> Permissions() const override { return p_; }
  std::shared_ptr<servicemanager::ControlPlaneClient> ServiceManager() const override {
    return nullptr;
  }
  std::shared_ptr<session::Session> Session() const override { return nullptr; }

 private:
  std::shared_ptr<fakePermissions> p_;
};

const std::string kSelect = "\nSelect a namespace:\n";
// The prompter's question for a menu of one item; kAsk3 is the question for three.
const std::string kAsk1 = "\nEnter a number (1-1): ";
const std::string kAsk3 = "\nEnter a number (1-3): ";
const std::string kName = "New namespace name: ";
const std::string kWritten = "\nService config written\n";

// The name sits inside the double quotes that Quote adds, within the question's single quotes, and
// the question ends with the [y/N] suffix.
std::string confirmText(const std::string& name) {
  return "Namespaces are platform-wide. Are you sure you want to create a new namespace '\"" +
         name + "\"'? [y/N]: ";
}

// One run of the setup in a fresh working directory, with piped answers.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SaveServiceConfig writes into the working directory, so each test moves into its own
    // temporary one and TearDown moves back.
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    perms_ = std::make_shared<fakePermissions>();
    // An in-memory file holds the prompter's output. output() reads it from offset 0, so it holds
    // everything written since SetUp, across runs.
    out_ = ::memfd_create("init-out", 0);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    ::close(out_);
  }

  struct Platform {
    std::string zeltoURL, controlPlaneURL, gatewayURL, env;
  };
  static Platform production() {
    // Production's built-in URLs, which the saved file leaves out as defaults.
    const auto* urls = constants::lookupPlatformURLs("production");
    return {urls->zelto, urls->controlPlane, urls->gateway, "production"};
  }

  Error run(const std::string& input, const std::string& invoker = "pyzelto",
            Platform p = production()) {
    int fds[2];
    // All input is written and the write end is closed before Init runs, so the reader sees end of
    // input right after the last answer. An answer without its line feed ends there too, as the
    // "1" case shows.
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    prompt::LineReader reader(fds[0], "/dev/stdin");
    prompt::Prompter prompter(&reader, out_);
    auto handler = std::make_shared<logutils::textHandler>(
        [this](std::string_view line) {
          // Log lines from every run within one test pile up here, and nothing clears them.
          logs_ += line;
          return Error();
        },
        log::Level::Info);
    fakeClient client(perms_);
    Error err = Init(Context::background(), client, p.zeltoURL, p.controlPlaneURL,
                     log::Logger(handler), p.gatewayURL, p.env, invoker, prompter);
    ::close(fds[0]);
    return err;
  }

  std::string output() const {
    std::string s(4096, '\0');
    // Reads at most 4096 bytes. A failed read gives an empty string rather than a negative size.
    ssize_t n = ::pread(out_, s.data(), s.size(), 0);
    s.resize(n > 0 ? n : 0);
    return s;
  }
  bool fileWritten() const { return std::filesystem::exists(dir_.file("zelto.service.json")); }
  std::string file() const { return ReadFile(dir_.file("zelto.service.json")); }
  void haveNamespaces(std::initializer_list<const char*> names) {
    // Seeded ids start with "id-", and the order given becomes the menu's order.
    for (const char* n : names) perms_->namespaces.push_back({std::string("id-") + n, n, "owner"});
  }

  TempDir dir_;
  std::filesystem::path old_cwd_;
  std::shared_ptr<fakePermissions> perms_;
  int out_ = -1;
  std::string logs_;
};

TEST_F(InitTest, ChoosesAnExistingNamespace) {
  haveNamespaces({"acme", "tools"});
  // Of acme, tools and create, option 2 is tools.
  Error err = run("2\n");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(output(),
            kSelect + "  1. acme\n  2. tools\n  3. Create a new namespace\n" + kAsk3 + kWritten);
  // Production with its built-in URLs: only what differs from the defaults.
  EXPECT_EQ(file(),
            "{\n  \"format_version\": \"1\",\n  \"namespace\": \"tools\",\n"
            "  \"invoker\": \"pyzelto\"\n}");
  EXPECT_TRUE(perms_->created.empty());
  EXPECT_EQ(logs_, "");
}

TEST_F(InitTest, NoNamespacesCreatesOne) {
  // A blank name is refused, then the name is lower-cased before the question.
  Error err = run("1\n   \n  My-Team \ny\n");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(output(), kSelect + "  1. Create a new namespace\n" + kAsk1 + kName +
                          "Namespace name cannot be empty.\n" + kName + confirmText("my-team") +
                          "Namespace '\"my-team\"' created.\n" + kWritten);
  EXPECT_EQ(perms_->created, std::vector<std::string>{"my-team"});
  EXPECT_EQ(logs_, "creating namespace  namespace=my-team\n");
  EXPECT_EQ(file(),
            "{\n  \"format_version\": \"1\",\n  \"namespace\": \"my-team\",\n"
            "  \"invoker\": \"pyzelto\"\n}");
}

TEST_F(InitTest, CreateOptionIsTheLastOneAfterTheUsersNamespaces) {
  haveNamespaces({"acme", "tools"});
  // With two namespaces the create option is 3, and "yes" confirms like y.
  Error err = run("3\nlab\nyes\n");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(perms_->created, std::vector<std::string>{"lab"});
  EXPECT_NE(file().find("\"namespace\": \"lab\""), std::string::npos);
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fake, so earlier cases leave no namespaces or creations behind. The
    // working directory, the output file and logs_ carry over, and no case writes a file or logs.
    perms_ = std::make_shared<fakePermissions>();
    haveNamespaces({"acme", "tools"});
    Error err = run(c.input);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(perms_->created, c.created);
    EXPECT_FALSE(fileWritten());
    EXPECT_EQ(logs_, "");
  }
}

TEST_F(InitTest, EndOfInputIsMatchable) {
  // End of input at the very first prompt stays matchable through the wrapping.
  Error err = run("");
  EXPECT_TRUE(is(err, prompt::ErrEndOfInput));
}

TEST_F(InitTest, ListFailure) {
  // join keeps ErrForbidden matchable, and its message becomes the start of the error text.
  perms_->listError = join(constants::ErrForbidden, Error::New("http request failed (403)"));
  Error err = run("1\n");
  EXPECT_EQ(err.message(), "list namespaces: forbidden: http request failed (403)");
  EXPECT_TRUE(is(err, constants::ErrForbidden));
  // The list fails before any prompt, so nothing is printed.
  EXPECT_EQ(output(), "");
  EXPECT_FALSE(fileWritten());
}

TEST_F(InitTest, CreateFailureNamesTheNamespace) {
  perms_->createError = constants::ErrDuplicateResource;
  // "Acme" is lower-cased to acme before the platform is asked.
  Error err = run("1\nAcme\ny\n");
  EXPECT_EQ(err.message(), "select namespace: create namespace \"acme\": duplicate resource");
  EXPECT_TRUE(is(err, constants::ErrDuplicateResource));
  // The log line is written before the call, so it appears even though creation fails.
  EXPECT_EQ(logs_, "creating namespace  namespace=acme\n");
  EXPECT_EQ(output().find("created."), std::string::npos);
  EXPECT_FALSE(fileWritten());
}

TEST_F(InitTest, ConfigurationErrorsComeAfterTheNamespaceStep) {
  haveNamespaces({"acme"});
  auto platform = production();
  // The label is refused only after the namespace step, so the menu and the question were already
  // printed.
  Error err = run("1\n", "nodezelto", platform);
  EXPECT_EQ(err.message(),
            "create service config: invalid service config: invalid invoker label: nodezelto");
  EXPECT_EQ(output(),
            kSelect + "  1. acme\n  2. Create a new namespace\n" + "\nEnter a number (1-2): ");

  // The created namespace stays when the configuration is refused.
  platform.env = "staging";
  err = run("2\nfresh\ny\n", "pyzelto", platform);
  EXPECT_EQ(err.message(),
            "create service config: invalid service config: invalid platform env: staging");
  EXPECT_TRUE(is(err, config::ErrInvalidServiceConfig));
  EXPECT_EQ(perms_->created, std::vector<std::string>{"fresh"});
  EXPECT_FALSE(fileWritten());
}

TEST_F(InitTest, DevelopmentWritesTheEnvironmentAndNoURLs) {
  haveNamespaces({"acme"});
  const auto* dev = constants::lookupPlatformURLs("development");
  // Development's URLs are its own defaults, so only the environment is added to the file.
  Error err = run("1\n", "pyzelto", {dev->zelto, dev->controlPlane, dev->gateway, "development"});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(file(),
            "{\n  \"format_version\": \"1\",\n  \"namespace\": \"acme\",\n"
            "  \"invoker\": \"pyzelto\",\n  \"platform_env\": \"development\"\n}");
}

TEST_F(InitTest, OverriddenURLsAreWrittenAndAnOldFileReplaced) {
  // A file already present is replaced whole, and none of its keys survive.
  testutil::WriteFile(dir_.file("zelto.service.json"),
                      "{\"old\": true, \"padding\": \"xxxxxxxx\"}");
  haveNamespaces({"acme"});
  Error err =
      run("1\n", "pyzelto",
          {"http://127.0.0.1:1/api", "http://127.0.0.1:2", "http://127.0.0.1:3", "production"});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(file(),
            "{\n  \"format_version\": \"1\",\n  \"namespace\": \"acme\",\n"
            "  \"invoker\": \"pyzelto\",\n  \"zelto_url\": \"http://127.0.0.1:1/api\",\n"
            "  \"control_plane_url\": \"http://127.0.0.1:2\",\n"
            "  \"gateway_url\": \"http://127.0.0.1:3\"\n}");
}

}  // namespace
}  // namespace zelto::setup
