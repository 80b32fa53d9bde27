/*
 * Checks the fast container check against the general scanner. Each case goes to FastScanContainer
 * directly for its end and dirty flag, then through ValidateJson, CompactJson and ScanObject once
 * with the fast check off and once with it on, and the two outcome strings must be equal. The
 * fixture skips where AVX2 is missing, and its TearDown turns the fast check back on so no test
 * leaves it off.
 */
#include "base/json_fast.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zelto {
namespace {

// Only x86-64 under a GCC-compatible compiler can ask the CPU for AVX2; anywhere else this is
// false and every fixture test is skipped.
bool HaveFastPath() {
#if defined(__x86_64__) && defined(__GNUC__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// What each entry point makes of text, as one comparable string.
std::string Outcome(std::string_view text) {
  std::string out;
  auto v = ValidateJson(text);
  out += "validate:" + (v ? v.Message() : std::string("ok")) + "\n";
  auto c = CompactJson(text);
  out += "compact:" + (c ? *c : "error " + c.error().Message()) + "\n";
  static constexpr std::string_view kExpand[] = {"e"};
  // With first_value set and "e" in expand, a member keyed "e" whose value is an object is listed
  // one level down. That makes the nested members, their extents and their canonical flags part of
  // the comparison.
  auto s = ScanObject(text, ScanOptions{.first_value = true, .expand = kExpand});
  if (!s) return out + "scan:error " + s.error().Message() + "\n";
  out += "scan:end " + std::to_string(s->end) + "\n";
  // Each member prints its key, its raw value text and its flags. A wrong end or a miscounted dirt
  // on either path therefore shows as a difference between the two strings.
  auto add = [&](const RawMember& m, std::string_view indent) {
    out += std::string(indent) + m.key + "=" + std::string(m.value) +
           (m.canonical ? " canonical" : "") + (m.expanded ? " expanded" : "") + "\n";
  };
  for (const auto& m : s->members) {
    add(m, "");
    for (const auto& n : m.members) add(n, "  ");
  }
  return out;
}

// Both paths must agree on every input: the fast one may only decline.
void ExpectSame(std::string_view text) {
  // The general path runs first with the fast check off; the same text is then run with it on. The
  // fast check is only tried when no output is written, so the CompactJson line takes the general
  // path both times.
  detail::SetFastScanEnabled(false);
  std::string general = Outcome(text);
  detail::SetFastScanEnabled(true);
  std::string fast = Outcome(text);
  ASSERT_EQ(fast, general) << "input: " << text;
}

class FastScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveFastPath()) GTEST_SKIP() << "no AVX2 on this machine";
  }
  void TearDown() override { detail::SetFastScanEnabled(true); }
};

// Filler of plain bytes that are not in kStringStop, used to put an escape at a chosen offset. For
// example, "[\"" plus Pad(61) places a backslash at byte 63, the last byte of the first 64-byte
// block.
std::string Pad(size_t n) { return std::string(n, 'x'); }

// The pieces joined by appending: g++ 12 at -O3 warns falsely on a literal
// followed by + and a temporary string (-Wstringop-overflow).
std::string Pieces(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view p : pieces) out += p;
  return out;
}

TEST_F(FastScanTest, AcceptsWhatIsValidWithTheRightEndAndForm) {
  struct Case {
    std::string container;
    bool dirty;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":[true,false,null,-0.5e+3],"c":{}})", false},
      {R"([[],{},"",0])", false},
      {R"({"a" : 1})", true},
      {"[1,\n2]", true},
      {R"(["<"])", true},
      {R"({"&":0})", true},
      {"[\"\xE2\x80\xA8\"]", true},
      {"[\"\xE2\x82\xAC\"]", false},  // the euro sign stays as it is
      {R"(["\"\\\/\b\f\n\r\t\u00e9"])", false},
      // Strings and escapes across the 64-byte blocks.
      {Pieces({"[\"", Pad(61), "\\\"", Pad(10), "\"]"}), false},
      {Pieces({"[\"", Pad(62), "\\\\\"]"}), false},
      {Pieces({"[\"", Pad(60), "\\u0041\"]"}), false},
      {Pieces({"[\"<\",\"", Pad(80), "\"]"}), true},  // escaped output found a block before the end
      {std::string(201, '[') + std::string(201, ']'), false},
  };
  for (const auto& c : cases) {
    // What follows the container is not looked at.
    for (const std::string& text : {c.container, c.container + " ,x\"\\"}) {
      // A budget of 10000 leaves room for the 201-deep case, so only the nesting itself is under
      // test.
      auto r = detail::FastScanContainer(text.data(), text.data() + text.size(), 10000);
      ASSERT_NE(r.end, nullptr) << text;
      EXPECT_EQ(static_cast<size_t>(r.end - text.data()), c.container.size()) << text;
      EXPECT_EQ(r.dirty, c.dirty) << text;
      ExpectSame(text);
    }
  }
}

TEST_F(FastScanTest, DeclinesWhatIsNotValid) {
  // Each of these must be declined; ExpectSame then checks that the general path reports exactly
  // the same error with the fast check on or off.
  const std::vector<std::string> cases = {
      "[1,]",
      "[,1]",
      "{,}",
      R"({"a"})",
      R"({"a":})",
      R"({"a" 1})",
      R"({1:2})",
      "[01]",
      "[-]",
      "[1.]",
      "[1e]",
      "[tru]",
      "[nul]",
      "[truex]",
      "[1 2]",
      R"(["a" "b"])",
      "[\"\x01\"]",
      R"(["\x"])",
      R"(["\u12"])",
      R"(["\u12g4"])",
      "[\\]",
      "[1}",
      R"({"a":1])",
      "[",
      "[\"",
      "[1,",
      "{\"a\":[}",
      Pieces({"[\"", Pad(62), "\\\"]"}),   // the closing quote is escaped
      Pieces({"[\"", Pad(61), "\\x\"]"}),  // a bad escape just past a block's end
      "[#]",
      "[\x7f]",
      std::string(301, '[') + std::string(301, ']'),  // too deep here
  };
  for (const auto& text : cases) {
    auto r = detail::FastScanContainer(text.data(), text.data() + text.size(), 10000);
    EXPECT_EQ(r.end, nullptr) << text;
    ExpectSame(text);
  }
  // The depth left by the containers around is respected.
  std::string nested = "[[[]]]";
  // "[[[]]]" opens three containers, so a budget of 2 declines and a budget of 3, equal to the
  // nesting, accepts.
  EXPECT_EQ(detail::FastScanContainer(nested.data(), nested.data() + nested.size(), 2).end,
            nullptr);
  EXPECT_NE(detail::FastScanContainer(nested.data(), nested.data() + nested.size(), 3).end,
            nullptr);
}

// Random documents, then random damage to them: both paths give the same
// verdict, error, extents and forms on every one.
TEST_F(FastScanTest, AgreesWithTheGeneralPathOnRandomInput) {
  // A fixed seed makes every run produce the same documents and damage.
  std::mt19937 rng(20261215);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> atoms = {"0",
                                          "-1",
                                          "12.5e-3",
                                          "7919",
                                          "10",
                                          "12345678901234567",
                                          "true",
                                          "false",
                                          "null",
                                          R"("")",
                                          R"("abc")",
                                          R"("a\"b")",
                                          R"("\\")",
                                          R"("\\\"")",
                                          R"("\u00e9\n")",
                                          R"("<&>")",
                                          "\"\xE2\x80\xA9\"",
                                          "\"\xE2\x82\xAC\"",
                                          Pieces({"\"", Pad(70), "\""})};
  const std::vector<std::string> spaces = {"", "", "", " ", "\n  ", "\t"};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    // Past depth 4 only atoms are made, which bounds nesting. Otherwise 0 gives an atom, 1 an
    // array and 2 an object whose keys come from k0 to k3, so duplicate keys occur.
    size_t kind = depth > 4 ? 0 : pick(3);
    if (kind == 0) return atoms[pick(atoms.size())];
    std::string s = kind == 1 ? "[" : "{";
    // Between 0 and 5 members, so empty containers are produced too.
    size_t n = pick(6);
    for (size_t k = 0; k < n; k++) {
      // The empty string appears three times in spaces, so half the picks add no white space and
      // many containers come out already compact.
      if (k) s += spaces[pick(spaces.size())] + ",";
      s += spaces[pick(spaces.size())];
      if (kind == 2)
        s += "\"k" + std::to_string(pick(4)) + "\"" + spaces[pick(spaces.size())] + ":";
      s += spaces[pick(spaces.size())] + gen(depth + 1);
    }
    return s + spaces[pick(spaces.size())] + (kind == 1 ? "]" : "}");
  };
  // Damage bytes break structure, strings, escapes, numbers and literals, and include a control
  // byte and the stop bytes '<' and 0xE2.
  const std::string damage = "\"\\{}[],: \n\x01x0-e.u<\xE2";
  for (int round = 0; round < 4000; round++) {
    // The two values sit under keys "e" and "v"; the "e" one is expanded by Outcome when it is an
    // object.
    std::string doc = "{\"e\":" + gen(1) + ",\"v\":" + gen(1) + "}";
    ExpectSame(doc);
    for (int k = 0; k < 3; k++) {
      std::string bad = doc;
      // doc is never empty, so pick gets a nonzero size. Each round makes three single-byte
      // mutants: a replaced byte, an inserted byte, or a removed byte.
      size_t at = pick(bad.size());
      switch (pick(3)) {
        case 0:
          bad[at] = damage[pick(damage.size())];
          break;
        case 1:
          bad.insert(at, 1, damage[pick(damage.size())]);
          break;
        default:
          bad.erase(at, 1);
      }
      ExpectSame(bad);
    }
  }
}

}  // namespace
}  // namespace zelto
