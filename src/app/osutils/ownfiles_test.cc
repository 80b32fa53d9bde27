// The program's own files (the credentials file, its lock, the debug log
// and its lock) refuse whatever else is planted at their paths, read with a
// size cap, and live in directories only the user can enter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "app/keychain/keychain.h"
#include "app/logutils/logger.h"
#include "app/logutils/rotate.h"
#include "app/osutils/os.h"
#include "app/testutil/tempdir.h"

namespace zelto::osutils {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

class OwnFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.Path().c_str(), 1);
    unsetenv("ZELTO_SERVICE_RUNNER_ID");
    ASSERT_FALSE(MkdirAll(Logs()));
  }

  std::string Dir() const { return home_.Path() + "/.zelto/zelto-service-agent"; }
  std::string Logs() const { return Dir() + "/logs"; }
  std::string Credentials() const { return Dir() + "/credentials.json"; }
  std::string Log() const { return Logs() + "/acme-billing.log"; }

  unsigned ModeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  TempDir home_;
  TempDir other_;  // where planted links point
};

// Reading and setting a credential, opening the debug log, and rotating it
// (which takes the log's lock), each with something other than a regular
// file at one of the four paths: the operation fails with the path named,
// nothing is written through a link, and a FIFO does not block.
TEST_F(OwnFilesTest, PlantedLinksFifosAndDevicesAreRefused) {
  const std::string victim = other_.File("victim");
  enum Kind { kLinkToFile, kLinkToDevZero, kFifo, kDevice };
  const struct {
    const char* name;
    Kind kind;
  } kinds[] = {{"link to a file", kLinkToFile},
               {"link to /dev/zero", kLinkToDevZero},
               {"FIFO", kFifo},
               {"device", kDevice}};

  auto store = [] { return keychain::NewKeychainProvider(true, nullptr); };
  struct Path {
    std::string name;
    std::function<std::string()> path;
    // Runs what reaches the path; returns the errors it gave.
    std::function<std::vector<Error>()> use;
    std::string wrapper;  // what the error says before "open <path>: ..."
  };
  const Path paths[] = {
      {"credentials", [&] { return Credentials(); },
       [&] {
         auto got = store()->GetRunnerId();
         return std::vector<Error>{got ? Error() : got.error(), store()->SetRunnerId("runner-1")};
       },
       "read credentials fallback: "},
      {"credentials lock", [&] { return Credentials() + ".lock"; },
       [&] { return std::vector<Error>{store()->SetRunnerId("runner-1")}; }, "open lock file: "},
      {"debug log", [&] { return Log(); },
       [&] {
         auto b =
             logutils::New(log::StderrSink(), "acme-billing", log::Level::kInfo, "json", false);
         return std::vector<Error>{b ? Error() : b.error()};
       },
       "open debug log: open log file \"" + Log() + "\": "},
      {"debug log lock", [&] { return Log() + ".lock"; },
       [&] {
         // A limit of 8 bytes: the second write finds the file full and
         // rotates it under the lock.
         auto w = logutils::NewRotatingWriter(Log(), 8);
         if (!w) return std::vector<Error>{w.error()};
         Error first = (*w)->Write("0123456789\n").second;
         return std::vector<Error>{first ? first : (*w)->Write("more\n").second};
       },
       "open lock file: "},
  };

  for (const auto& p : paths) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(p.name + " path, " + k.name);
      const std::string at = p.path();
      fs::remove(at);
      fs::remove(Log());
      WriteFile(victim, "untouched");
      switch (k.kind) {
        case kLinkToFile:
          ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
          break;
        case kLinkToDevZero:
          ASSERT_EQ(::symlink("/dev/zero", at.c_str()), 0);
          break;
        case kFifo:
          ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
          break;
        case kDevice:
          // The same device as /dev/null: reads end at once, writes vanish.
          ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << strerror(errno);
          break;
      }
      for (const Error& e : p.use()) {
        EXPECT_EQ(e.Message(), p.wrapper + "open " + at + ": not a regular file");
      }
      EXPECT_EQ(ReadFile(victim), "untouched");
      fs::remove(at);
    }
  }
}

TEST_F(OwnFilesTest, AnOversizedCredentialsFileIsAnErrorNotARead) {
  WriteFile(Credentials(), "{\"k\": \"" + std::string(1 << 20, 'x') + "\"}");
  auto got = keychain::NewKeychainProvider(true, nullptr)->GetRunnerId();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "read credentials fallback: read " + Credentials() + ": larger than 1048576 bytes");

  // Just under the cap is read as usual.
  WriteFile(Credentials(), "{\"zelto-service-agent\\u0000__runner__\": \"r-1\"}" +
                               std::string((1 << 20) - 60, ' '));
  EXPECT_EQ(keychain::NewKeychainProvider(true, nullptr)->GetRunnerId().value_or("?"), "r-1");
}

// Our directories found open to others are narrowed to 0700 before the
// credentials file or the debug log is written there.
TEST_F(OwnFilesTest, LooseDirectoriesAreTightened) {
  const mode_t old = ::umask(0);
  for (const auto& d : {home_.Path() + "/.zelto", Dir(), Logs()}) ::chmod(d.c_str(), 0755);
  ASSERT_FALSE(keychain::NewKeychainProvider(true, nullptr)->SetRunnerId("runner-1"));
  EXPECT_EQ(ModeOf(home_.Path() + "/.zelto"), 0700u);
  EXPECT_EQ(ModeOf(Dir()), 0700u);
  EXPECT_EQ(ModeOf(Logs()), 0755u) << "not where the credentials live";

  ::chmod(home_.Path().c_str(), 0755);
  for (const auto& d : {home_.Path() + "/.zelto", Dir(), Logs()}) ::chmod(d.c_str(), 0777);
  auto b = logutils::New(log::StderrSink(), "acme-billing", log::Level::kInfo, "json", false);
  ASSERT_TRUE(b) << b.error().Message();
  b->close();
  for (const auto& d : {home_.Path() + "/.zelto", Dir(), Logs()}) EXPECT_EQ(ModeOf(d), 0700u) << d;
  EXPECT_EQ(ModeOf(home_.Path()), 0755u) << "the home directory is not ours to change";
  ::umask(old);
}

}  // namespace
}  // namespace zelto::osutils
