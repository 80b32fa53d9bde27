// The store's check that it can take writes, against real files, a real
// Secret Service and no bus at all; and entries that hold nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "app/keychain/fallback.h"
#include "app/keychain/keychain.h"
#include "app/keychain/secret_service_testenv.h"
#include "app/osutils/os.h"
#include "app/testutil/tempdir.h"

namespace zelto::keychain {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

class WritableStoreTest : public ::testing::Test {
 public:  // the case table prepares the home directly
  void SetUp() override {
    setenv("HOME", home_.Path().c_str(), 1);
    unsetenv(kApiTokenEnv);
    unsetenv(kRunnerIdEnv);
    ASSERT_FALSE(osutils::MkdirAll(Dir()));
  }

  std::unique_ptr<KeychainProvider> Store(bool no_keychain) {
    return NewKeychainProvider(no_keychain, &logger_);
  }
  std::string Dir() const { return home_.Path() + "/.zelto/zelto-service-agent"; }
  std::string File() const { return Dir() + "/credentials.json"; }
  std::string Lock() const { return File() + ".lock"; }
  // The names in the store's directory.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Dir())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  testutil::TempDir home_;
  log::Logger logger_;  // discards
};

// The check fails where setting an entry would, with the same error, and
// changes nothing: no entry, no temporary file; only the lock file that a
// set creates too.
TEST_F(WritableStoreTest, TheFileStoreFailsWhereASetWouldAndChangesNothing) {
  struct Case {
    std::string name;
    std::function<void(WritableStoreTest&)> prepare;
    std::string error;  // empty: the check passes
  } cases[] = {
      {"no file yet", [](WritableStoreTest&) {}, ""},
      {"a file with entries", [](WritableStoreTest& t) { WriteFile(t.File(), R"({"a": "b"})"); },
       ""},
      {"a FIFO at the lock", [](WritableStoreTest& t) { ::mkfifo(t.Lock().c_str(), 0600); },
       "open lock file: open " + Lock() + ": not a regular file"},
      {"a symbolic link at the lock",
       [](WritableStoreTest& t) {
         WriteFile(t.home_.File("target"), "");
         fs::create_symlink(t.home_.File("target"), t.Lock());
       },
       "open lock file: open " + Lock() + ": not a regular file"},
      {"a damaged file", [](WritableStoreTest& t) { WriteFile(t.File(), "[]"); },
       "parse credentials fallback \"" + File() + "\": want an object of strings, found array"},
      {"no directory", [](WritableStoreTest& t) { fs::remove_all(t.Dir()); },
       "open lock file: open " + Lock() + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    ASSERT_FALSE(osutils::MkdirAll(Dir()));
    c.prepare(*this);
    const bool existed = fs::exists(File());
    const std::string before = ReadFile(File());
    std::vector<std::string> names = fs::exists(Dir()) ? Names() : std::vector<std::string>{};

    Error e = Store(true)->CheckWritable();
    EXPECT_EQ(e ? e.Message() : "", c.error);
    EXPECT_EQ(fs::exists(File()), existed);
    EXPECT_EQ(ReadFile(File()), before);
    if (fs::exists(Dir())) {
      for (const auto& n : Names()) {
        EXPECT_TRUE(n == "credentials.json.lock" || std::count(names.begin(), names.end(), n))
            << "left behind: " << n;
      }
    }
    // What a set then does agrees with the check.
    Error set = Store(true)->SetRunnerId("runner-1");
    EXPECT_EQ(set ? set.Message() : "", c.error);
  }
}

// With a keyring that answers, writes go to the keyring and the file is
// never written: a file store that could not be written does not matter.
// With the keyring switched off, it does.
TEST_F(WritableStoreTest, AKeyringThatAnswersTakesTheWritesWhateverTheFile) {
  std::string error;
  testenv::SharedSecretService(&error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(::mkfifo(Lock().c_str(), 0600), 0);
  EXPECT_FALSE(Store(false)->CheckWritable());
  Error off = Store(true)->CheckWritable();
  EXPECT_EQ(off ? off.Message() : "", "open lock file: open " + Lock() + ": not a regular file");
}

// Without a bus the writes would go to the file, so the file decides. Runs
// in a process of its own (see secret_service_testenv.h).
TEST_F(WritableStoreTest, WithoutABusTheFileDecides) {
  if (!testenv::InIsolatedProcess()) {
    ASSERT_EQ(testenv::RunIsolated(), 0);
    return;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home_.File("no-bus")).c_str(), 1);
  ASSERT_EQ(::mkfifo(Lock().c_str(), 0600), 0);
  Error e = Store(false)->CheckWritable();
  EXPECT_EQ(e ? e.Message() : "", "open lock file: open " + Lock() + ": not a regular file");
  ASSERT_EQ(::unlink(Lock().c_str()), 0);
  EXPECT_FALSE(Store(false)->CheckWritable());
}

// An API token or runner ID that was stored empty is of no use: it reads
// as not cached, as if nothing were there.
TEST_F(WritableStoreTest, EmptyEntriesReadAsNotCached) {
  WriteFile(File(), std::string(R"({"zelto-service-agent\u0000svc-1": "", )") +
                        R"("zelto-service-agent\u0000__runner__": ""})");
  auto s = Store(true);
  auto token = s->GetApiToken("svc-1");
  ASSERT_FALSE(token) << "got " << *token;
  EXPECT_TRUE(token.error().Same(kErrCredentialNotFound)) << token.error().Message();
  auto runner = s->GetRunnerId();
  ASSERT_FALSE(runner) << "got " << *runner;
  EXPECT_TRUE(runner.error().Same(kErrCredentialNotFound)) << runner.error().Message();
}

}  // namespace
}  // namespace zelto::keychain
