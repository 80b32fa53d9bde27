// The Secret Service client against a real gnome-keyring-daemon on a private
// bus, checked through another client (secret-tool).
#include "app/keychain/keyring.h"

#include <gtest/gtest.h>

#include "app/keychain/secret_service_testenv.h"
#include "app/testutil/tempdir.h"

namespace zelto::keychain {
namespace {

using testenv::PrivateSecretService;

// Fixture for tests that share this process's private Secret Service. Nothing clears items between
// tests, so each test uses service names no other test uses.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The daemons start only on the first call. Later tests get that same start result, so a
    // failed start fails every test in this fixture.
    testenv::SharedSecretService(&error);
    ASSERT_EQ(error, "");
  }

  // This is built before SetUp points the process at the private bus, which works because
  // constructing a keyring touches no bus.
  std::unique_ptr<Keyring> keyring_ = NewSecretServiceKeyring();
};

TEST_F(KeyringTest, SetStoresOneItemOtherClientsFind) {
  ASSERT_FALSE(keyring_->Set("svc-a", "user-1", "s3cret value"));
  EXPECT_EQ(PrivateSecretService::Lookup("svc-a", "user-1"), "s3cret value");
  std::string items = PrivateSecretService::Search("svc-a", "user-1");
  std::string login = PrivateSecretService::LoginItems("svc-a", "user-1");
  // rfind at position 0 is a prefix test: the first matching path lies in the login collection.
  EXPECT_EQ(login.rfind("([objectpath '/org/freedesktop/secrets/collection/login/", 0), 0u)
      << login;
  // A second "objectpath" searched for past the first one's offset must not exist, so exactly one
  // login item matches.
  EXPECT_EQ(login.find("objectpath", 3), std::string::npos) << login;
  EXPECT_NE(items.find("label = Password for 'user-1' on 'svc-a'"), std::string::npos) << items;

  // Setting again replaces the item in place.
  ASSERT_FALSE(keyring_->Set("svc-a", "user-1", "second"));
  EXPECT_EQ(PrivateSecretService::Lookup("svc-a", "user-1"), "second");
  items = PrivateSecretService::Search("svc-a", "user-1");
  // A second "[/" after the first would be another item's path, so npos means the replace left a
  // single item.
  EXPECT_EQ(items.find("[/", items.find("[/") + 1), std::string::npos) << items;

  auto got = keyring_->Get("svc-a", "user-1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "second");
}

TEST_F(KeyringTest, FindsAndReplacesAnItemAnotherClientStored) {
  ASSERT_TRUE(PrivateSecretService::Store("svc-b", "user-1", "theirs", "  from elsewhere \n"));
  auto got = keyring_->Get("svc-b", "user-1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "  from elsewhere \n");  // returned as stored, not trimmed

  ASSERT_FALSE(keyring_->Set("svc-b", "user-1", "ours"));
  std::string items = PrivateSecretService::Search("svc-b", "user-1");
  EXPECT_EQ(items.find("[/", items.find("[/") + 1), std::string::npos) << items;
  EXPECT_EQ(PrivateSecretService::Lookup("svc-b", "user-1"), "ours");
}

TEST_F(KeyringTest, AttributesMustBothMatch) {
  ASSERT_FALSE(keyring_->Set("svc-c", "user-1", "one"));
  ASSERT_FALSE(keyring_->Set("svc-c", "user-2", "two"));
  ASSERT_FALSE(keyring_->Set("svc-other", "user-1", "three"));
  EXPECT_EQ(keyring_->Get("svc-c", "user-1").value_or("?"), "one");
  EXPECT_EQ(keyring_->Get("svc-c", "user-2").value_or("?"), "two");
  EXPECT_EQ(keyring_->Get("svc-other", "user-1").value_or("?"), "three");
}

TEST_F(KeyringTest, MissingItemIsTheNotFoundError) {
  auto got = keyring_->Get("svc-d", "nobody");
  ASSERT_FALSE(got);
  // Absence is checked by identity with kErrSecretNotFound through Same, not by message text.
  EXPECT_TRUE(got.error().Same(kErrSecretNotFound)) << got.error().Message();
  Error del = keyring_->Delete("svc-d", "nobody");
  EXPECT_TRUE(del.Same(kErrSecretNotFound)) << del.Message();
}

TEST_F(KeyringTest, DeleteRemovesTheItem) {
  ASSERT_FALSE(keyring_->Set("svc-e", "user-1", "doomed"));
  ASSERT_FALSE(keyring_->Delete("svc-e", "user-1"));
  EXPECT_EQ(PrivateSecretService::Lookup("svc-e", "user-1"), std::nullopt);
  EXPECT_TRUE(keyring_->Get("svc-e", "user-1").error().Same(kErrSecretNotFound));
}

// Without a bus, or with a peer that never speaks D-Bus, every call comes
// back with an ordinary error instead of waiting for D-Bus's own timeout.
TEST(KeyringUnavailableTest, FailsWithOrdinaryErrors) {
  // Pointing the bus address elsewhere would strand this process's GLib session connection. So the
  // parent reruns only this test in a fresh process and checks just its exit code.
  if (!testenv::InIsolatedProcess()) {
    ASSERT_EQ(testenv::RunIsolated(), 0);
    return;
  }
  testutil::TempDir dir;
  testenv::SilentSocket silent(dir.File("silent.sock"));
  ASSERT_TRUE(silent.Ok());

  struct Case {
    std::string address;
    std::string cause;
  } cases[] = {
      {"unix:path=" + dir.File("missing.sock"), "connect to the secret service: "},
      {silent.Address(),
       "connect to the secret service: no answer from the secret service "
       "within 500ms"},
  };
  auto keyring = NewSecretServiceKeyring();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Each keyring call connects afresh, so every call below uses the address set here.
    setenv("DBUS_SESSION_BUS_ADDRESS", c.address.c_str(), 1);
    auto got = keyring->Get("svc", "user");
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().Same(kErrSecretNotFound));
    // A match at offset 0 means the message begins with the expected cause.
    EXPECT_EQ(got.error().Message().rfind(c.cause, 0), 0u) << got.error().Message();
    Error set = keyring->Set("svc", "user", "v");
    EXPECT_EQ(set.Message().rfind(c.cause, 0), 0u) << set.Message();
    Error del = keyring->Delete("svc", "user");
    EXPECT_EQ(del.Message().rfind(c.cause, 0), 0u) << del.Message();
  }
}

}  // namespace
}  // namespace zelto::keychain
