/*
 * Tests the doctor's standalone helpers without running Diagnose: ClockOffset against one fixed
 * local instant, RuntimeOf and FindExecutable against a temporary directory tree, and both
 * renderings of a hand-built Report. Each test builds its own inputs, so they share no state and
 * can run in any order.
 */
#include "app/doctor/doctor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/testutil/tempdir.h"

namespace zelto::doctor {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(DoctorTest, ClockOffsetFromTheDateHeader) {
  // 2026-12-15T23:00:00Z
  const system_clock::time_point local{seconds(1797375600)};
  struct Case {
    const char* date;
    std::optional<seconds> want;
  } cases[] = {
      {"Tue, 15 Dec 2026 23:00:00 GMT", seconds(0)},
      {"Tue, 15 Dec 2026 23:02:30 GMT", seconds(150)},  // the platform is ahead
      {"Tue, 15 Dec 2026 22:59:59 GMT", seconds(-1)},
      {"Tue, 15 Dec 2026 23:00:00", std::nullopt},  // no zone
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  // Streaming c.date names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(ClockOffset(c.date, local), c.want) << c.date;
}

TEST(DoctorTest, RuntimeAndWhereItIs) {
  EXPECT_EQ(RuntimeOf("pyzelto"), "python3");
  EXPECT_EQ(RuntimeOf("other"), "");

  testutil::TempDir dir;
  for (const char* d : {"a", "b", "c"}) ::mkdir(dir.File(d).c_str(), 0700);
  testutil::WriteFile(dir.File("a/python3"), "");  // not executable
  testutil::WriteFile(dir.File("b/python3"), "#!/bin/sh\n");
  ASSERT_EQ(::chmod(dir.File("b/python3").c_str(), 0755), 0);
  ::mkdir(dir.File("c/python3").c_str(), 0700);  // a directory
  // Entries c and a come first, so both a directory and a non-executable file called python3 are
  // passed over. The empty entry between a and b is skipped, which leaves b's file as the first
  // match.
  std::string path = dir.File("c") + ":" + dir.File("a") + "::" + dir.File("b");
  EXPECT_EQ(FindExecutable("python3", path), dir.File("b/python3"));
  // Only the non-executable file is on this path, so nothing is found.
  EXPECT_EQ(FindExecutable("python3", dir.File("a")), "");
  // An empty search path finds nothing; it does not fall back to the current directory.
  EXPECT_EQ(FindExecutable("python3", ""), "");
}

TEST(DoctorTest, ReportsInTextAndJson) {
  Report r;
  r.checks = {
      {"config", "configuration file", Status::kOk, "/p/zelto.service.json: service a/b", ""},
      {"session_token", "session token", Status::kWarn, "none cached", ""},
      {"runner_id", "runner ID", Status::kFail, "not cached\x1b[2J", "enroll <it> & go"},
      {"gateway", "agent gateway", Status::kSkip, "needs a cached API token", ""},
  };
  EXPECT_FALSE(r.Passed());
  EXPECT_EQ(FormatText(r),
            "ok   configuration file: /p/zelto.service.json: service a/b\n"
            "warn session token: none cached\n"
            "fail runner ID: not cached\\x1b[2J (fix: enroll <it> & go)\n"
            "skip agent gateway: needs a cached API token\n"
            "2 of 4 checks did not pass\n");
  EXPECT_EQ(FormatJson(r),
            "{\n  \"ok\": false,\n  \"checks\": [\n    {\n      \"id\": \"config\",\n"
            "      \"name\": \"configuration file\",\n      \"status\": \"ok\",\n"
            "      \"detail\": \"/p/zelto.service.json: service a/b\"\n    },\n"
            "    {\n      \"id\": \"session_token\",\n      \"name\": \"session token\",\n"
            "      \"status\": \"warn\",\n      \"detail\": \"none cached\"\n    },\n"
            "    {\n      \"id\": \"runner_id\",\n      \"name\": \"runner ID\",\n"
            "      \"status\": \"fail\",\n      \"detail\": \"not cached\\u001b[2J\",\n"
            "      \"fix\": \"enroll \\u003cit\\u003e \\u0026 go\"\n    },\n"
            "    {\n      \"id\": \"gateway\",\n      \"name\": \"agent gateway\",\n"
            "      \"status\": \"skip\",\n      \"detail\": \"needs a cached API token\"\n"
            "    }\n  ]\n}\n");

  // Keeps only the ok and warn checks.
  r.checks.resize(2);  // a warning passes
  EXPECT_TRUE(r.Passed());
  EXPECT_TRUE(FormatText(r).ends_with("all 2 checks passed\n"));
}

}  // namespace
}  // namespace zelto::doctor
