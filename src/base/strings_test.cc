#include "base/strings.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

using namespace std::chrono_literals;

TEST(StringsTest, TrimAndLower) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // NBSP and ideographic space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ToLower("AcMe-\xc3\x89T\xc3\x89"), "acme-\xc3\xa9t\xc3\xa9");
}

TEST(StringsTest, Quote) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("\n\t\x01"), R"("\n\t\x01")");
  EXPECT_EQ(Quote(" debug"), "\" debug\"");
  EXPECT_EQ(Quote("\xff"), R"("\xff")");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(StringsTest, Duration) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},      {1ns, "1ns"},  {1500ns, "1.5\xc2\xb5s"}, {500ms, "500ms"},  {1s, "1s"},
      {1500ms, "1.5s"}, {60s, "1m0s"}, {10min, "10m0s"},         {3723s, "1h2m3s"}, {-2s, "-2s"},
      {35s, "35s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(StringsTest, Rfc3339Nano) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(FormatRfc3339Nano(t, true), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRfc3339Nano(t + 120ms, true), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRfc3339Nano(t + 123456789ns, true), "2023-11-14T22:13:20.123456789Z");
}

TEST(StringsTest, HtmlEscape) {
  EXPECT_EQ(HtmlEscape(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  EXPECT_EQ(HtmlEscape("caf\xc3\xa9, plain"), "caf\xc3\xa9, plain");
  EXPECT_EQ(HtmlEscape("&amp;"), "&amp;amp;");  // escaped again, never taken as done
  EXPECT_EQ(HtmlEscape(R"(say "hi")", HtmlQuote::kNamed), "say &quot;hi&quot;");
}

TEST(StringsTest, EscapeControl) {
  struct Case {
    std::string in, want;
    bool control;
  };
  const Case cases[] = {
      {"plain text, tab\there", "plain text, tab\there", false},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93", false},
      {R"(C:\path\no\controls)", R"(C:\path\no\controls)", false},
      {"\x1b]0;title\x07\x1b[2J", R"(\x1b]0;title\x07\x1b[2J)", true},
      {"line\nfake menu\r", R"(line\nfake menu\r)", true},
      {"del\x7f", R"(del\x7f)", true},
      {"c1 \xc2\x9b"
       "31m",
       R"(c1 \u009b31m)", true},
      {"raw \x9b byte", R"(raw \x9b byte)", true},
      {"a\\b\x1b", R"(a\\b\x1b)", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControl(c.in), c.want) << Quote(c.in);
    EXPECT_EQ(HasControl(c.in), c.control) << Quote(c.in);
  }
}

}  // namespace
}  // namespace zelto
