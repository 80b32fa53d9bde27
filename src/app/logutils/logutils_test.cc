/*
 * Tests the logger package. The covered behaviour is exact level parsing, the text line layout,
 * control-character escaping in both the text and JSON forms, level thresholds, and MultiHandler's
 * fan-out and stop-at-first-error. Other cases check that New validates the format before touching
 * the disk, that debug records go to the file only, and the rotating writer: rotation at the size
 * limit, following deletion or rotation done outside, and a single rename when two processes reach
 * the limit together. Tests that touch files run under HomeTest, so every path lives in a
 * temporary HOME.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "app/logutils/logger.h"
#include "app/logutils/rotate.h"
#include "app/testutil/tempdir.h"

namespace zelto::logutils {
namespace {

using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::TempDir;

// Records each sink call as one string and never fails. The sink captures this, so a Capture must
// outlive any logger that uses it.
struct Capture {
  std::vector<std::string> lines;
  log::Sink Sink() {
    return [this](std::string_view l) {
      lines.emplace_back(l);
      return Error();
    };
  }
};

// Points HOME at a temporary directory for the test's lifetime.
class HomeTest : public ::testing::Test {
 protected:
  // DefaultLogPath reads HOME, so the debug log and its directories are created under the
  // temporary directory.
  void SetUp() override {
    const char* h = std::getenv("HOME");
    old_home_ = h ? h : "";
    setenv("HOME", tmp_.Path().c_str(), 1);
  }
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }
  TempDir tmp_;
  std::string old_home_;
};

TEST(ParseLevelTest, ExactNames) {
  EXPECT_EQ(*ParseLevel("debug"), Level::kDebug);
  EXPECT_EQ(*ParseLevel("error"), Level::kError);
  for (const char* bad : {"DEBUG", " info", "verbose", ""}) {
    auto r = ParseLevel(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), std::string("invalid log level \"") + bad + "\"");
  }
}

TEST(TextHandlerTest, LineFormat) {
  Capture cap;
  log::Logger l(std::make_shared<TextHandler>(cap.Sink(), Level::kDebug));
  // Attributes from With print before the record's own. 10min prints as "10m0s". Level 2 gets no
  // prefix. The group name "grp" is dropped, leaving the key unqualified.
  auto enroll = l.With({{"component", "enroll"}});
  enroll.Info("enrolled service", {{"service", "acme billing"}, {"runner_id", "r1"}});
  enroll.Warn("failed to get keyring value, reading credentials fallback",
              {{"error", Error::New("no bus")}});
  l.Debug("d", {{"n", 42}, {"ok", false}, {"backoff", 10min}, {"wait", 500ms}});
  l.Error("two\nlines", {{"g", log::Group{{{"a", 1}, {"b", "x y"}}}}});
  l.Log(static_cast<Level>(2), "between");
  l.WithGroup("grp").With({{"k", "v"}}).Info("grouped");
  std::vector<std::string> want = {
      "enrolled service  component=enroll  service=acme billing  runner_id=r1\n",
      "warn: failed to get keyring value, reading credentials fallback  component=enroll  "
      "error=no bus\n",
      "debug: d  n=42  ok=false  backoff=10m0s  wait=500ms\n",
      "error: two\nlines  g=[a=1 b=x y]\n",
      "between\n",
      "grouped  k=v\n",
  };
  EXPECT_EQ(cap.lines, want);
}

// Values from outside (a login callback's error description, a runner ID
// from the platform) cannot drive the terminal or fake a record: their
// control characters are written escaped. The message keeps its line feeds.
TEST(TextHandlerTest, ControlCharactersAreEscaped) {
  struct Case {
    std::string name;
    std::function<void(const log::Logger&)> log;
    std::string want;
  };
  // Raw ESC and BEL bytes; the expected text of the first case shows each one written as a \x
  // escape.
  const std::string title = "\x1b]0;pwned\x07\x1b[2J";
  const Case cases[] = {
      {"string value",
       [&](const log::Logger& l) {
         l.Error("login callback failed", {{"error_description", title}});
       },
       R"(error: login callback failed  error_description=\x1b]0;pwned\x07\x1b[2J)"
       "\n"},
      {"error value with a fake record",
       [](const log::Logger& l) {
         l.Info("x", {{"err", Error::New("denied\nerror: fake record\r")}});
       },
       R"(x  err=denied\nerror: fake record\r)"
       "\n"},
      {"pre-set value",
       [](const log::Logger& l) {
         l.With({{"runner_id", "r1\x1b[1A"}}).Info("claimed");
       },
       R"(claimed  runner_id=r1\x1b[1A)"
       "\n"},
      {"group member, C1 and invalid bytes",
       [](const log::Logger& l) {
         l.Info("g", {{"g", log::Group{{{"a",
                                         "\xc2\x9b"
                                         "31m"},
                                        {"b", "\xff\\"}}}}});
       },
       R"(g  g=[a=\u009b31m b=\xff\\])"
       "\n"},
      {"message keeps line feeds only",
       [](const log::Logger& l) { l.Warn("two\n\x1b[2Jlines\r\x7f"); },
       "warn: two\n"
       R"(\x1b[2Jlines\r\x7f)"
       "\n"},
  };
  for (const auto& c : cases) {
    Capture text, json;
    c.log(log::Logger(std::make_shared<TextHandler>(text.Sink(), Level::kDebug)));
    ASSERT_EQ(text.lines.size(), 1u) << c.name;
    EXPECT_EQ(text.lines[0], c.want) << c.name;
    // No raw ESC byte may reach the text output in any case.
    EXPECT_EQ(text.lines[0].find('\x1b'), std::string::npos) << c.name;
    // The JSON form escapes these as JSON does.
    c.log(log::Logger(std::make_shared<log::JsonHandler>(json.Sink(), Level::kDebug)));
    ASSERT_EQ(json.lines.size(), 1u) << c.name;
    EXPECT_EQ(json.lines[0].find('\x1b'), std::string::npos) << c.name;
    // In the JSON form the only line feed is the terminator, which shows every embedded one was
    // escaped.
    EXPECT_EQ(json.lines[0].find('\n'), json.lines[0].size() - 1) << c.name;
  }
}

TEST(TextHandlerTest, Threshold) {
  Capture cap;
  log::Logger l(std::make_shared<TextHandler>(cap.Sink(), Level::kInfo));
  // Debug is below the info threshold, so nothing reaches the sink.
  l.Debug("hidden");
  EXPECT_TRUE(cap.lines.empty());
}

TEST(MultiHandlerTest, FansOutToEnabledAndStopsAtFirstError) {
  Capture a, b;
  auto failing = std::make_shared<TextHandler>(
      [](std::string_view) { return Error::New("sink broken"); }, Level::kInfo);
  log::Logger l(std::make_shared<MultiHandler>(std::vector<std::shared_ptr<log::Handler>>{
      std::make_shared<TextHandler>(a.Sink(), Level::kInfo),
      std::make_shared<log::JsonHandler>(b.Sink(), Level::kDebug)}));
  // The text handler at info skips this debug record and the JSON handler at debug takes it. In
  // JSON, the With attribute follows msg.
  l.With({{"component", "agent"}}).Debug("only file");
  ASSERT_EQ(a.lines.size(), 0u);
  ASSERT_EQ(b.lines.size(), 1u);
  EXPECT_NE(b.lines[0].find(R"("level":"DEBUG","msg":"only file","component":"agent")"),
            std::string::npos);

  Capture c;
  // The failing handler comes first, and its error ends Handle before the working handler writes,
  // so c stays empty.
  MultiHandler m({failing, std::make_shared<TextHandler>(c.Sink(), Level::kInfo)});
  Error e = m.Handle(log::Record{std::chrono::system_clock::now(), Level::kInfo, "x", {}});
  EXPECT_EQ(e.Message(), "sink broken");
  EXPECT_TRUE(c.lines.empty());
}

TEST_F(HomeTest, NewChecksFormatFirstAndWritesDebugFile) {
  // Uppercase "JSON" is rejected before any directory is made, so .zelto must not exist
  // afterwards.
  auto bad = New(log::StderrSink(), "acme-billing", Level::kInfo, "JSON", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid log format \"JSON\"");
  EXPECT_FALSE(std::filesystem::exists(tmp_.File(".zelto")));

  Capture console;
  auto b = New(console.Sink(), "acme-billing", Level::kInfo, "text", false);
  ASSERT_TRUE(b) << b.error().Message();
  // The console is at info, so this record goes only to the file, which logs at debug.
  b->logger.Debug("to the file only", {{"k", "v"}});
  b->logger.Info("both");
  // After close, the console still writes, but the later record must not appear in the file.
  b->close();
  b->logger.Info("console still works");
  EXPECT_EQ(console.lines, (std::vector<std::string>{"both\n", "console still works\n"}));
  std::string logs = tmp_.File(".zelto/zelto-service-agent/logs");
  std::string file = ReadFile(logs + "/acme-billing.log");
  EXPECT_NE(file.find(R"("level":"DEBUG","msg":"to the file only","k":"v"})"), std::string::npos);
  EXPECT_NE(file.find(R"("level":"INFO","msg":"both"})"), std::string::npos);
  EXPECT_EQ(file.find("console still works"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  // The logs directory is private to the user.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An empty name gives a console-only logger whose close does nothing.
  auto none = New(console.Sink(), "", Level::kInfo, "json", false);
  ASSERT_TRUE(none);
  none->close();
}

TEST_F(HomeTest, RotationAtLimit) {
  std::string path = tmp_.File("svc.log");
  // Prefill of 90 bytes against a limit of 100. The first write's estimate is 90+11=101, so a
  // check runs and finds 90, still below the limit.
  testutil::WriteFile(path, std::string(90, 'o'));
  auto w = NewRotatingWriter(path, 100);
  ASSERT_TRUE(w);
  // Reaching the limit triggers a check that finds the file still below it.
  ASSERT_FALSE((*w)->Write("0123456789\n").second);
  // The next record rotates, and goes into the new file.
  ASSERT_FALSE((*w)->Write("next\n").second);
  // The second write estimates 101+5 and checks again. The check finds 101, at or above 100, so
  // the file is renamed to .bak and a new file is opened for "next\n".
  EXPECT_EQ(ReadFile(path + ".bak"), std::string(90, 'o') + "0123456789\n");
  EXPECT_EQ(ReadFile(path), "next\n");
  // Rotation takes a lock file beside the log and leaves it in place.
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
}

TEST_F(HomeTest, FollowsDeletionAndOutsideRotation) {
  std::string path = tmp_.File("svc.log");
  // With a 1 GiB limit, only the byte count or the time interval can trigger a check here.
  auto w = NewRotatingWriter(path, 1 << 30);
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->Write("a\n").second);
  std::filesystem::remove(path);
  // A record of 1 MiB or more always triggers a check first.
  std::string big(RotatingWriter::kStatEveryBytes, 'b');
  // The check's lstat finds no file, so the writer reopens the path, which creates it, before
  // writing.
  ASSERT_FALSE((*w)->Write(big).second);
  EXPECT_EQ(ReadFile(path), big);

  std::filesystem::rename(path, path + ".bak");
  // After the outside rename, the bytes already counted since the last check make a check due. The
  // check finds the path missing and reopens, so the old inode stays in .bak.
  ASSERT_FALSE((*w)->Write(big).second);
  EXPECT_EQ(ReadFile(path), big);
  EXPECT_EQ(ReadFile(path + ".bak"), big);
}

TEST_F(HomeTest, TwoProcessesAtTheLimitRenameOnceAndLoseNothing) {
  const int64_t limit = 4096;
  const int lines = 50;
  std::string path = tmp_.File("svc.log");
  std::string prefill(limit, 'p');  // at the limit: the first check of each rotates
  testutil::WriteFile(path, prefill);
  int go[2];
  // Each child blocks reading this pipe until every write end is closed. Each child closes its own
  // copy first so that end-of-file can arrive.
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; k++) {
    pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      auto w = NewRotatingWriter(path, limit);
      // Exit code 2 marks an open failure and 3 a write failure.
      if (!w) _exit(2);
      char c;
      (void)!read(go[0], &c, 1);  // both start together
      for (int i = 0; i < lines; i++) {
        std::string line = "proc" + std::to_string(k) + " line " + std::to_string(i) + "\n";
        if ((*w)->Write(line).second) _exit(3);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  close(go[0]);
  // Closing the last write end gives both children end-of-file at about the same time.
  close(go[1]);  // releases both children
  for (pid_t p : kids) {
    int status = 0;
    waitpid(p, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  // One rename: the backup is exactly the old file; every line is in the new one.
  EXPECT_EQ(ReadFile(path + ".bak"), prefill);
  std::string now = ReadFile(path);
  for (int k = 0; k < 2; k++) {
    for (int i = 0; i < lines; i++) {
      std::string line = "proc" + std::to_string(k) + " line " + std::to_string(i) + "\n";
      // O_APPEND puts each write at the current end of the file, so lines from both processes land
      // in full rather than over each other.
      EXPECT_NE(now.find(line), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace zelto::logutils
