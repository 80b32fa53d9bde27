#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

unsigned mode_of(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

size_t entries(const std::string& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class OsutilsTest : public ::testing::Test {
 protected:
  void SetUp() override { old_ = ::umask(0); }
  void TearDown() override { ::umask(old_); }
  mode_t old_;
  TempDir tmp_;
};

TEST_F(OsutilsTest, AtomicWriteCreatesDirectoriesAndReplacesWithOwnerOnlyModes) {
  std::string dir = tmp_.file("a/b");
  std::string target = dir + "/f.json";
  ASSERT_FALSE(AtomicWrite("one", target));
  EXPECT_EQ(ReadFile(target), "one");
  EXPECT_EQ(mode_of(tmp_.file("a")), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(target), 0600u);

  ::chmod(target.c_str(), 0644);
  ASSERT_FALSE(AtomicWrite("two", target));
  EXPECT_EQ(ReadFile(target), "two");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(dir), 1u);  // no temporary file left
}

TEST_F(OsutilsTest, AtomicWriteOntoDirectoryFailsAndLeavesNoTemporary) {
  std::string target = tmp_.file("isdir");
  fs::create_directory(target);
  Error e = AtomicWrite("x", target);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("rename tmp file: ")) << e.message();
  EXPECT_EQ(entries(tmp_.path()), 1u);
}

TEST_F(OsutilsTest, AtomicWriteReportsUncreatableDirectory) {
  std::string blocker = tmp_.file("file");
  testutil::WriteFile(blocker, "x");
  Error e = AtomicWrite("x", blocker + "/sub/f");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("create directory \"" + blocker + "/sub\": ")) << e.message();
}

TEST_F(OsutilsTest, WriteJsonIndentsAndEndsWithBrace) {
  std::string target = tmp_.file("v.json");
  ASSERT_FALSE(WriteJson(target, *RawJson::parse(R"({"a":"<x>","b":[1,2]})")));
  EXPECT_EQ(ReadFile(target),
            "{\n  \"a\": \"\\u003cx\\u003e\",\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

TEST_F(OsutilsTest, OperationErrorPassesThroughUnwrappedAndLockFileStaysEmpty) {
  std::string path = tmp_.file("shared");
  const Error mine = Error::New("mine");
  EXPECT_TRUE(WithLock(path, [&] { return mine; }).same(mine));
  EXPECT_FALSE(TryWithLock(path, [] { return Error(); }));
  EXPECT_EQ(ReadFile(path + ".lock"), "");
  EXPECT_EQ(mode_of(path + ".lock"), 0600u);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(OsutilsTest, LockHeldByAnotherProcess) {
  std::string path = tmp_.file("shared");
  std::string marker = tmp_.file("released");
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
  Error held = TryWithLock(path, [&] {
    ran = true;
    return Error();
  });
  EXPECT_TRUE(is(held, ErrLockHeld));
  EXPECT_EQ(held.message(), "lock is held by another process");
  EXPECT_FALSE(ran);

  bool saw_marker = false;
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
  Error e = WithLock(tmp_.file("nope/file"), [] { return Error(); });
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("open lock file: ")) << e.message();
}

}  // namespace
}  // namespace zelto::osutils
