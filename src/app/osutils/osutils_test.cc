/*
 * Tests HomeDir against set, blank and unset $HOME, AtomicWrite's directory and file modes,
 * cleanup and error prefixes, and WriteJson's exact output. Also covers WithLock and TryWithLock:
 * their error passing, the empty lock file, and exclusion between a forked child and a thread of
 * this process. The fixture clears the umask, so the modes the tests observe are the ones the code
 * asked for.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/osutils/flock.h"
#include "app/osutils/os.h"
#include "app/testutil/tempdir.h"

namespace zelto::osutils {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;

// Returns only the permission bits, such as 0700.
unsigned ModeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Counts directory entries, to prove no temporary file was left.
size_t Entries(const std::string& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// $HOME as given, white space included; unset and empty are the same failure.
TEST(HomeDirTest, IsHomeAsGivenOrNotDefined) {
  // Copied into old because setenv may invalidate the pointer returned by getenv.
  const char* saved = std::getenv("HOME");
  std::string old = saved != nullptr ? saved : "";
  struct Case {
    const char* home;  // null: unset
    std::string want;  // the directory, or the error's text
    bool ok;
  } cases[] = {
      {"/home/ada", "/home/ada", true},
      {" /home/a b ", " /home/a b ", true},
      {"", "$HOME is not defined", false},
      {nullptr, "$HOME is not defined", false},
  };
  for (const auto& c : cases) {
    if (c.home != nullptr) {
      ::setenv("HOME", c.home, 1);
    } else {
      ::unsetenv("HOME");
    }
    auto got = HomeDir();
    EXPECT_EQ(got.has_value(), c.ok) << c.want;
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
  if (saved != nullptr) {
    ::setenv("HOME", old.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

class OsutilsTest : public ::testing::Test {
 protected:
  // With umask 0, 0700 and 0600 come from the code and not from the runner's umask.
  void SetUp() override { old_ = ::umask(0); }
  void TearDown() override { ::umask(old_); }
  mode_t old_;
  TempDir tmp_;
};

TEST_F(OsutilsTest, AtomicWriteCreatesDirectoriesAndReplacesWithOwnerOnlyModes) {
  std::string dir = tmp_.File("a/b");
  std::string target = dir + "/f.json";
  ASSERT_FALSE(AtomicWrite("one", target));
  EXPECT_EQ(ReadFile(target), "one");
  EXPECT_EQ(ModeOf(tmp_.File("a")), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(target), 0600u);

  ::chmod(target.c_str(), 0644);
  // The replacement is a fresh 0600 file renamed into place, so the 0644 set just before does not
  // survive.
  ASSERT_FALSE(AtomicWrite("two", target));
  EXPECT_EQ(ReadFile(target), "two");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(Entries(dir), 1u);  // no temporary file left
}

TEST_F(OsutilsTest, AtomicWriteOntoDirectoryFailsAndLeavesNoTemporary) {
  std::string target = tmp_.File("isdir");
  fs::create_directory(target);
  // The rename onto the directory fails, and the TempFile destructor removes the temporary. The
  // only entry left is "isdir".
  Error e = AtomicWrite("x", target);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().starts_with("rename tmp file: ")) << e.Message();
  EXPECT_EQ(Entries(tmp_.Path()), 1u);
}

TEST_F(OsutilsTest, AtomicWriteReportsUncreatableDirectory) {
  std::string blocker = tmp_.File("file");
  testutil::WriteFile(blocker, "x");
  // "sub" cannot be created under a regular file, so MkdirAll reports ENOTDIR and AtomicWrite
  // wraps it with the quoted directory.
  Error e = AtomicWrite("x", blocker + "/sub/f");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().starts_with("create directory \"" + blocker + "/sub\": ")) << e.Message();
}

TEST_F(OsutilsTest, WriteJsonIndentsAndEndsWithBrace) {
  std::string target = tmp_.File("v.json");
  ASSERT_FALSE(WriteJson(target, *RawJson::Parse(R"({"a":"<x>","b":[1,2]})")));
  EXPECT_EQ(ReadFile(target),
            "{\n  \"a\": \"\\u003cx\\u003e\",\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

TEST_F(OsutilsTest, OperationErrorPassesThroughUnwrappedAndLockFileStaysEmpty) {
  std::string path = tmp_.File("shared");
  const Error mine = Error::New("mine");
  // Same checks identity: fn's error comes back as the very same object, not wrapped.
  EXPECT_TRUE(WithLock(path, [&] { return mine; }).Same(mine));
  EXPECT_FALSE(TryWithLock(path, [] { return Error(); }));
  EXPECT_EQ(ReadFile(path + ".lock"), "");
  EXPECT_EQ(ModeOf(path + ".lock"), 0600u);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(OsutilsTest, LockHeldByAnotherProcess) {
  std::string path = tmp_.File("shared");
  std::string marker = tmp_.File("released");
  // The child writes to ready once it holds the lock, then holds it until the parent writes to go.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  if (pid == 0) {
    Error e = WithLock(path, [&] {
      char c = 1;
      (void)!write(ready[1], &c, 1);
      (void)!read(go[0], &c, 1);
      testutil::WriteFile(marker, "x");
      return Error();
    });
    _exit(e ? 1 : 0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  bool ran = false;
  // The child holds the lock, so the attempt fails at once and fn never runs.
  Error held = TryWithLock(path, [&] {
    ran = true;
    return Error();
  });
  EXPECT_TRUE(Is(held, kErrLockHeld));
  EXPECT_EQ(held.Message(), "lock is held by another process");
  EXPECT_FALSE(ran);

  bool saw_marker = false;
  // The waiter blocks in flock(2). The child writes the marker before it releases the lock, so the
  // waiter must see the marker.
  std::thread waiter([&] {
    Error e = WithLock(path, [&] {
      saw_marker = fs::exists(marker);
      return Error();
    });
    EXPECT_FALSE(e);
  });
  (void)!write(go[1], &c, 1);
  waiter.join();
  EXPECT_TRUE(saw_marker);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

TEST_F(OsutilsTest, MissingDirectoryFailsToOpenLockFile) {
  // The lock file cannot be created in a missing directory, so the error carries the "open lock
  // file" prefix.
  Error e = WithLock(tmp_.File("nope/file"), [] { return Error(); });
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().starts_with("open lock file: ")) << e.Message();
}

}  // namespace
}  // namespace zelto::osutils
