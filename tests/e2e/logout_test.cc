// The logout command through the built binary: it removes the cached session
// token from the keyring and from the fallback file, and leaves the API
// tokens and the runner ID where they are.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/keychain/secret_service_testenv.h"
#include "e2e/child.h"
#include "e2e/harness.h"

namespace zelto::e2e {
namespace {

using keychain::testenv::PrivateSecretService;

constexpr const char* kKeyringService = "zelto-service-agent";

class LogoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.Path() + "/.zelto/zelto-service-agent");
  }

  std::string CredentialsPath() const {
    return home_.Path() + "/.zelto/zelto-service-agent/credentials.json";
  }
  nlohmann::json Credentials() const {
    return nlohmann::json::parse(testutil::ReadFile(CredentialsPath()));
  }

  testutil::TempDir home_;
};

// The file as an enrollment without a keyring leaves it.
const char* kEnrolledFile =
    "{\"zelto-service-agent\\u0000svc-1\": \"api-token-1\", "
    "\"zelto-service-agent\\u0000__runner__\": \"runner-1\", "
    "\"zelto-service-agent\\u0000__self__\": \"session-token\"}";

TEST_F(LogoutTest, FallbackFile) {
  testutil::WriteFile(CredentialsPath(), kEnrolledFile);
  chmod(CredentialsPath().c_str(), 0600);

  auto first = RunBinary({"logout", "--no-keychain"}, home_.Path());
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "Removed the cached session token from " + CredentialsPath() + ".\n");
  EXPECT_EQ(first.err, "");
  auto left = Credentials();
  EXPECT_EQ(left, nlohmann::json::parse("{\"zelto-service-agent\\u0000svc-1\": \"api-token-1\", "
                                        "\"zelto-service-agent\\u0000__runner__\": \"runner-1\"}"))
      << left.dump();
  struct stat st {};
  ASSERT_EQ(stat(CredentialsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Nothing left to remove is no failure.
  auto second = RunBinary({"logout", "--no-keychain"}, home_.Path());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "No session token is cached; nothing to remove.\n");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(Credentials(), left);

  // No file at all: none is created.
  std::filesystem::remove(CredentialsPath());
  auto none = RunBinary({"logout", "--no-keychain"}, home_.Path());
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "No session token is cached; nothing to remove.\n");
  EXPECT_FALSE(std::filesystem::exists(CredentialsPath()));
}

// A file that cannot be read is a failure: the token may still be in it.
TEST_F(LogoutTest, UnreadableFallbackFileFails) {
  testutil::WriteFile(CredentialsPath(), "{not json");
  chmod(CredentialsPath().c_str(), 0600);
  auto r = RunBinary({"logout", "--no-keychain"}, home_.Path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      r.err.starts_with("error: failed to remove the cached session token  "
                        "component=logout  err=parse credentials fallback "))
      << r.err;
}

// Another process holding the credentials file's lock: util-linux flock(1)
// holds it for as long as its shell waits on standard input, and lets go
// when the test closes that.
class LockHolder {
 public:
  explicit LockHolder(const std::string& lock_path)
      : p_([&] {
          SpawnSpec spec;
          spec.argv = {"/usr/bin/flock", lock_path, "/bin/sh", "-c", "echo held; read x; exit 0"};
          spec.err = Stream::kInherit;
          return spec;
        }()) {}
  // True once the lock is held.
  bool Held() {
    std::string line;
    char c;
    while (line.find("held\n") == std::string::npos && read(p_.Out(), &c, 1) == 1) line += c;
    return line == "held\n";
  }
  // Lets the lock go and waits for the holder to end.
  int Release() {
    p_.CloseIn();
    return p_.Wait();
  }

 private:
  Process p_;
};

TEST_F(LogoutTest, WaitsForAHeldLockAndSaysSo) {
  testutil::WriteFile(CredentialsPath(), kEnrolledFile);
  chmod(CredentialsPath().c_str(), 0600);
  const std::string waiting = "warn: another process is changing the credentials file " +
                              CredentialsPath() +
                              " \u2014 waiting for it to finish  "
                              "component=logout\n";
  {
    LockHolder holder(CredentialsPath() + ".lock");
    ASSERT_TRUE(holder.Held());
    Child logout({"logout", "--no-keychain"}, home_.Path(), {}, "");
    ASSERT_TRUE(logout.WaitForErr(waiting)) << logout.Err();
    EXPECT_EQ(holder.Release(), 0);
    RunResult r = logout.Wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Removed the cached session token from " + CredentialsPath() + ".\n");
    EXPECT_EQ(r.err, waiting);  // said once, however many tries it took
    EXPECT_FALSE(Credentials().contains(std::string(kKeyringService) + '\0' + "__self__"));
  }

  // Ctrl-C while waiting ends the command with its failure, the file as it was.
  testutil::WriteFile(CredentialsPath(), kEnrolledFile);
  LockHolder holder(CredentialsPath() + ".lock");
  ASSERT_TRUE(holder.Held());
  Child logout({"logout", "--no-keychain"}, home_.Path(), {}, "");
  ASSERT_TRUE(logout.WaitForErr(waiting)) << logout.Err();
  logout.Signal(SIGINT);
  RunResult r = logout.Wait();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, waiting +
                       "error: logout cancelled while waiting for the credentials file lock  "
                       "component=logout\n");
  EXPECT_TRUE(Credentials().contains(std::string(kKeyringService) + '\0' + "__self__"));
  EXPECT_EQ(holder.Release(), 0);
}

// The session token in a real Secret Service goes; the keyring's other
// entries stay, and so does a copy in the fallback file when the keyring is
// switched off for the command.
TEST_F(LogoutTest, Keyring) {
  std::string error;
  auto& service = keychain::testenv::SharedSecretService(&error);
  ASSERT_EQ(error, "");
  ASSERT_TRUE(PrivateSecretService::Store(kKeyringService, "__self__", "s", "session-keyring"));
  ASSERT_TRUE(PrivateSecretService::Store(kKeyringService, "__runner__", "r", "runner-keyring"));
  ASSERT_TRUE(PrivateSecretService::Store(kKeyringService, "svc-1", "t", "api-keyring"));
  testutil::WriteFile(CredentialsPath(), kEnrolledFile);
  chmod(CredentialsPath().c_str(), 0600);
  const Env bus = {{"DBUS_SESSION_BUS_ADDRESS", service.Address()}};

  // The keyring switched off: only the file is looked at.
  auto file_only = RunBinary({"logout", "--no-keychain"}, home_.Path(), bus);
  EXPECT_EQ(file_only.exit_code, 0) << file_only.err;
  EXPECT_EQ(file_only.out, "Removed the cached session token from " + CredentialsPath() + ".\n");
  EXPECT_EQ(PrivateSecretService::Lookup(kKeyringService, "__self__"), "session-keyring");

  auto r = RunBinary({"logout"}, home_.Path(), bus);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed the cached session token from the keyring.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(PrivateSecretService::Lookup(kKeyringService, "__self__"), std::nullopt);
  EXPECT_EQ(PrivateSecretService::Lookup(kKeyringService, "__runner__"), "runner-keyring");
  EXPECT_EQ(PrivateSecretService::Lookup(kKeyringService, "svc-1"), "api-keyring");

  auto again = RunBinary({"logout"}, home_.Path(), bus);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "No session token is cached; nothing to remove.\n");

  PrivateSecretService::Clear(kKeyringService, "__runner__");
  PrivateSecretService::Clear(kKeyringService, "svc-1");
}

// Both stores hold one (a keyring that was away when an enrollment wrote
// the file): both go, one line each.
TEST_F(LogoutTest, KeyringAndFallbackFileBothHoldOne) {
  std::string error;
  auto& service = keychain::testenv::SharedSecretService(&error);
  ASSERT_EQ(error, "");
  ASSERT_TRUE(PrivateSecretService::Store(kKeyringService, "__self__", "s", "session-keyring"));
  testutil::WriteFile(CredentialsPath(), kEnrolledFile);
  chmod(CredentialsPath().c_str(), 0600);
  auto r = RunBinary({"logout"}, home_.Path(), {{"DBUS_SESSION_BUS_ADDRESS", service.Address()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Removed the cached session token from the keyring.\n"
            "Removed the cached session token from " +
                CredentialsPath() + ".\n");
  EXPECT_EQ(PrivateSecretService::Lookup(kKeyringService, "__self__"), std::nullopt);
  EXPECT_FALSE(Credentials().contains(std::string(kKeyringService) + '\0' + "__self__"));
}

}  // namespace
}  // namespace zelto::e2e
