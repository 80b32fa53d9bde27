/*
 * Tests DecodeJsonString, JsonNumberFinite and JsonLeavesWellFormed against nlohmann::json as the
 * reference for which leaves are well formed and what they decode to. Every input is first
 * required to pass ValidateJson, since the leaf functions assume syntax the scanner has already
 * accepted.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "base/json.h"

namespace zelto {
namespace {

TEST(JsonLeafTest, Strings) {
  struct Case {
    std::string quoted;
    bool ok;
    std::string want;
  } cases[] = {
      {R"("")", true, ""},
      {R"("plain <&>")", true, "plain <&>"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", true, "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", true, "A\xc3\xa9\xe2\x82\xac"},
      {R"("x\u0000y")", true, std::string("x\0y", 3)},
      {R"("\ud83d\ude00!")", true, "\xf0\x9f\x98\x80!"},
      {"\"\xc3\xa9\xe2\x80\xa8\"", true, "\xc3\xa9\xe2\x80\xa8"},
      {"\"bad\xff\"", false, ""},
      {"\"cut\xc3\"", false, ""},
      {"\"overlong\xc0\xaf\"", false, ""},
      {"\"surrogate\xed\xa0\x80\"", false, ""},
      {"\"beyond\xf4\x90\x80\x80\"", false, ""},
      {R"("\ud83d")", false, ""},
      {R"("\ud83dx")", false, ""},
      {R"("\ud83d\u0041")", false, ""},
      {R"("\ude00")", false, ""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(ValidateJson(c.quoted)) << c.quoted;
    // The output starts non-empty, so a successful decode must clear it rather than append.
    std::string got = "old";
    EXPECT_EQ(DecodeJsonString(c.quoted, &got), c.ok) << c.quoted;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.quoted;
    }
  }
}

// Decoding agrees with a full JSON parser on which strings are well formed
// and what they stand for.
TEST(JsonLeafTest, StringsAgreeWithAFullParser) {
  // The pieces mix valid and broken UTF-8, simple escapes and lone surrogate halves. Random joins
  // then put a high half before a low one, which forms a pair, or leave it alone, which must fail.
  const std::string_view pieces[] = {
      "a",
      "\xc3\xa9",
      "\xff",
      "\xc3",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xe0\x80\xaf",
      "\\n",
      "\\\"",
      "\\u0041",
      "\\u00e9",
      "\\ud83d",
      "\\ude00",
      "\\uDBFF\\uDFFF",
      "\\u0000",
      "<",
      "\xe2\x80\xa8",
      "\\/",
  };
  std::mt19937 rng(7);
  // Strings are built from 0 to 5 pieces, so the empty string is covered.
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1), len(0, 5);
  for (int n = 0; n < 20000; n++) {
    std::string quoted = "\"";
    for (size_t k = len(rng); k > 0; k--) quoted += pieces[pick(rng)];
    quoted += '"';
    ASSERT_FALSE(ValidateJson(quoted)) << quoted;
    // With exceptions off, a parse error returns a discarded value instead of throwing.
    auto want = nlohmann::json::parse(quoted, nullptr, /*allow_exceptions=*/false);
    std::string got;
    bool ok = DecodeJsonString(quoted, &got);
    ASSERT_EQ(ok, !want.is_discarded()) << quoted;
    if (ok) {
      ASSERT_EQ(got, want.get<std::string>()) << quoted;
    }
  }
}

TEST(JsonLeafTest, NumbersAndWholeValues) {
  struct Case {
    std::string text;
    bool finite;
  } numbers[] = {
      {"0", true},
      {"-12.5e3", true},
      {"1e308", true},
      {"1e309", false},
      {"-1E+400", false},
      {"1e-400", true},
      {std::string(308, '9'), true},
      {std::string(309, '9'), false},
  };
  // 308 and 309 nines both exceed 300 characters and reach strtod; the first stays below the
  // largest double and the second overflows. 1e-400 underflows to zero, which is still finite.
  for (const auto& c : numbers) {
    EXPECT_EQ(JsonNumberFinite(c.text), c.finite) << c.text;
    // The same line a full parser draws.
    EXPECT_EQ(nlohmann::json::parse(c.text, nullptr, false).is_discarded(), !c.finite) << c.text;
  }

  struct Whole {
    std::string text;
    bool ok;
  } values[] = {
      {R"({"a":["x",1.5,true,null,{"b":"\u00e9"}],"c":-1})", true},
      {R"({"a":[1,2,1e999]})", false},
      {"{\"a\":{\"\xff\":1}}", false},
      {R"({"k\ud800":1})", false},
      {R"(["ok","\ude00"])", false},
      {R"("true, false and 1e999 inside a string")", true},
  };
  // The last value checks that text inside a string is never taken for a number or a literal.
  for (const auto& c : values) {
    ASSERT_FALSE(ValidateJson(c.text)) << c.text;
    EXPECT_EQ(JsonLeavesWellFormed(c.text), c.ok) << c.text;
    EXPECT_EQ(nlohmann::json::parse(c.text, nullptr, false).is_discarded(), !c.ok) << c.text;
  }
}

}  // namespace
}  // namespace zelto
