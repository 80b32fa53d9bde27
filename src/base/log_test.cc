/*
 * Checks the JSON log line format, the level threshold and level names, group nesting, discarding
 * loggers, and held output across nesting and threads. Capture collects each line a sink receives,
 * so a test can count writes and compare their exact text.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace zelto::log {
namespace {

using namespace std::chrono_literals;

struct Capture {
  std::vector<std::string> lines;
  Sink GetSink() {
    // The sink keeps a pointer to this Capture, so the Capture must outlive every logger built on
    // it.
    return [this](std::string_view l) {
      lines.emplace_back(l);
      return zelto::Error();
    };
  }
};

TEST(JsonHandlerTest, StandardForm) {
  Capture cap;
  Logger l(std::make_shared<JsonHandler>(cap.GetSink(), Level::kDebug));
  l.With({{"component", "agent"}})
      .Info("hello <x>", {{"n", 3},
                          {"ok", true},
                          {"error", zelto::Error::New("boom")},
                          {"backoff", 1500ms},
                          {"g", Group{{{"a", "b"}}}}});
  ASSERT_EQ(cap.lines.size(), 1u);
  // The time may carry an optional fraction and either Z or an offset. The error shows as its
  // message, 1500ms as 1500000000 nanoseconds, and <x> stays unescaped because log strings skip
  // HTML escaping.
  std::regex re(
      R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)","level":"INFO","msg":"hello <x>","component":"agent","n":3,"ok":true,"error":"boom","backoff":1500000000,"g":\{"a":"b"\}\}
)re");
  EXPECT_TRUE(std::regex_match(cap.lines[0], re)) << cap.lines[0];
}

TEST(JsonHandlerTest, LevelsAndThreshold) {
  Capture cap;
  Logger l(std::make_shared<JsonHandler>(cap.GetSink(), Level::kWarn));
  l.Info("dropped");
  l.Warn("w");
  l.Error("e");
  // 6 lies between WARN (4) and ERROR (8), passes the kWarn threshold, and is named "WARN+2".
  l.Log(static_cast<Level>(6), "between");
  ASSERT_EQ(cap.lines.size(), 3u);
  EXPECT_NE(cap.lines[0].find("\"level\":\"WARN\""), std::string::npos);
  EXPECT_NE(cap.lines[1].find("\"level\":\"ERROR\""), std::string::npos);
  EXPECT_NE(cap.lines[2].find("\"level\":\"WARN+2\""), std::string::npos);
  EXPECT_EQ(LevelName(Level::kDebug), "DEBUG");
}

TEST(JsonHandlerTest, GroupsNest) {
  Capture cap;
  Logger l(std::make_shared<JsonHandler>(cap.GetSink(), Level::kInfo));
  // "a" stays at top level; "id" and the record's "b" both land inside the "req" group.
  l.With({{"a", 1}}).WithGroup("req").With({{"id", "x"}}).Info("m", {{"b", 2}});
  // A group that receives no attributes is left out of the line.
  l.WithGroup("empty").Info("m2");
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_NE(cap.lines[0].find(R"("msg":"m","a":1,"req":{"id":"x","b":2}})"), std::string::npos)
      << cap.lines[0];
  EXPECT_NE(cap.lines[1].find(R"("msg":"m2"})"), std::string::npos) << cap.lines[1];
}

TEST(LoggerTest, DefaultDiscards) {
  Logger l;
  EXPECT_FALSE(l.Enabled(Level::kError));
  l.Error("nothing happens");
}

TEST(InitLoggerTest, TagsTheGivenLoggerOrDiscards) {
  Capture cap;
  Logger given(std::make_shared<JsonHandler>(cap.GetSink(), Level::kInfo));
  InitLogger(&given, "sdk", "zelto-sdk").Info("m", {{"n", 1}});
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find(R"("msg":"m","sdk":"zelto-sdk","n":1})"), std::string::npos)
      << cap.lines[0];

  Logger none = InitLogger(nullptr, "sdk", "zelto-sdk");
  EXPECT_FALSE(none.Enabled(Level::kError));
}

// Held output: the lines of one thread gather per sink and go out in one
// write each when flushed or when the hold ends; without a hold, and on
// other threads, each line is written at once.
TEST(HeldOutputTest, GathersLinesPerSinkUntilFlushed) {
  Capture a_cap, b_cap;
  Sink a = Holdable(a_cap.GetSink());
  Sink b = Holdable(b_cap.GetSink());
  ASSERT_FALSE(a("unheld\n"));
  EXPECT_EQ(a_cap.lines, std::vector<std::string>{"unheld\n"});
  {
    HeldOutput held;
    (void)a("1\n");
    (void)b("x\n");
    (void)a("2\n");
    // The other thread has no hold of its own, so its line is written at once.
    std::thread([&] { (void)b("other thread\n"); }).join();
    EXPECT_EQ(a_cap.lines.size(), 1u);
    EXPECT_EQ(b_cap.lines, std::vector<std::string>{"other thread\n"});
    {
      // The inner hold ends without flushing, so "3\n" stays pending until the outer flush.
      HeldOutput inner;  // joins the outer hold
      (void)a("3\n");
    }
    EXPECT_EQ(a_cap.lines.size(), 1u);
    FlushHeld();
    // a's three held lines arrive in one write, and b's held line follows the one written earlier
    // from the other thread.
    EXPECT_EQ(a_cap.lines, (std::vector<std::string>{"unheld\n", "1\n2\n3\n"}));
    EXPECT_EQ(b_cap.lines, (std::vector<std::string>{"other thread\n", "x\n"}));
    FlushHeld();  // nothing held: nothing written
    EXPECT_EQ(a_cap.lines.size(), 2u);
    (void)a("4\n");
  }
  // Ending the outer hold flushes the line written after the last FlushHeld.
  EXPECT_EQ(a_cap.lines, (std::vector<std::string>{"unheld\n", "1\n2\n3\n", "4\n"}));
  ASSERT_FALSE(a("5\n"));
  EXPECT_EQ(a_cap.lines.back(), "5\n");
  FlushHeld();  // no hold: a no-op
  EXPECT_EQ(a_cap.lines.size(), 4u);
}

}  // namespace
}  // namespace zelto::log
