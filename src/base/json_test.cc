/*
 * Checks the JSON helpers by exact output text: string escaping, RawJson parsing, compaction and
 * error messages, ScanObject member extraction, JsonWriter and IndentJson. Each case table pairs
 * an input with the exact string expected, so any change to escaping rules, number handling or
 * error wording shows up here. Parse errors give a byte offset and a context phrase but never the
 * surrounding text. ScanObject cases check decoded keys, value text kept exactly as in the source,
 * and the canonical flag against what CompactJson would produce.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace zelto {
namespace {

// Calls AppendJsonString on an empty buffer with the default escape_html, so the result is just
// the quoted, escaped form of s.
std::string JsonQuoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonStringTest, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", R"("sep\u2028par\u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"trunc\xe2\x82", R"("trunc\ufffd\ufffd")"},
      {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuoted(c.in), c.want) << c.in;
  std::string no_html;
  // With escape_html false, < & and > pass through as plain bytes.
  AppendJsonString(no_html, "<&>", false);
  EXPECT_EQ(no_html, "\"<&>\"");
}

TEST(RawJsonTest, KeepsNumbersAndCompacts) {
  auto r = RawJson::Parse(
      " { \"big\" : 123456789012345678901234567890 , \"f\": 1.10,"
      " \"s\": \"a <b> & \\u003c\", \"arr\": [ 1 , -0.5e+10, true, null ] } ");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(
      r->Text(),
      R"({"big":123456789012345678901234567890,"f":1.10,"s":"a \u003cb\u003e \u0026 \u003c","arr":[1,-0.5e+10,true,null]})");
}

// Truncated input of any kind reports "unexpected end". Other errors give the offset of the
// offending byte. For example, in {"a" 1} offset 5 is the 1 where a colon was needed, and in "01"
// the number ends at the leading zero, so offset 1 counts as trailing text.
TEST(RawJsonTest, RejectsInvalid) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"{\"a\" 1}", "invalid character at offset 5 after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character at offset 7 after object key:value pair"},
      {"[1 2]", "invalid character at offset 3 after array element"},
      {"01", "invalid character at offset 1 after top-level value"},
      {"{} {}", "invalid character at offset 3 after top-level value"},
      {"x", "invalid character at offset 0 looking for beginning of value"},
      {"tru", "unexpected end of JSON input"},
      {"nul!", "invalid character at offset 3 in literal null (expecting 'l')"},
      {"\"a\x01\"", "invalid character at offset 2 in string literal"},
      {"\"\\q\"", "invalid character at offset 2 in string escape code"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character at offset 2 after decimal point in numeric literal"},
      // The text around an error, which may be a secret, is never quoted.
      {"{\"token\":\"s3cr\x01t\"}", "invalid character at offset 14 in string literal"},
      {"{\"token\":\"s3cr", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = RawJson::Parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
}

// 20000 unclosed brackets must come back as a parse error rather than exhausting the stack.
TEST(RawJsonTest, DeepNestingIsAnErrorNotACrash) {
  std::string deep(20000, '[');
  EXPECT_FALSE(RawJson::Parse(deep));
}

TEST(ScanObjectTest, MembersWithExactValueText) {
  std::string text = R"({"id":"x\"y","payload": {"n": 1.10, "s":"}"} ,"k\u00e9y":[1,2]})";
  auto m = ScanObject(text);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].key, "id");
  EXPECT_EQ((*m)[0].value, R"("x\"y")");
  EXPECT_EQ((*m)[1].key, "payload");
  EXPECT_EQ((*m)[1].value, R"({"n": 1.10, "s":"}"})");
  EXPECT_EQ((*m)[2].key, "k\xc3\xa9y");
  EXPECT_EQ((*m)[2].value, "[1,2]");
  EXPECT_FALSE(ScanObject("[1]"));
  EXPECT_FALSE(ScanObject(R"({"a":1} x)"));
}

// A canonical member is one whose text compaction would leave as it is; the
// decoders copy such values instead of scanning them again.
TEST(ScanObjectTest, CanonicalMeansAlreadyCompactAndEscaped) {
  // Each value is wrapped as the single member "v". Its canonical flag must then agree with
  // whether CompactJson leaves the value text unchanged.
  struct Case {
    std::string value;
    bool canonical;
  } cases[] = {
      {R"({"a":[1,2.5,-3e9,true,null],"s":"x\"y\u00e9"})", true},
      {R"({"a": 1})", false},
      {"[1,\n2]", false},
      {R"("a<b")", false},
      {R"("a&b")", false},
      {"\"\xe2\x80\xa8\"", false},  // U+2028
      {"\"\xe2\x82\xac\"", true},   // U+20AC is written as it is
      {R"({"k<":1})", false},       // keys are escaped too
      {R"("\u003c")", true},
  };
  for (const auto& c : cases) {
    std::string text = R"({"v":)" + c.value + "}";
    auto m = ScanObject(text);
    ASSERT_TRUE(m) << c.value << ": " << m.error().Message();
    ASSERT_EQ(m->size(), 1u);
    EXPECT_EQ((*m)[0].canonical, c.canonical) << c.value;
    auto compact = CompactJson(c.value);
    ASSERT_TRUE(compact);
    EXPECT_EQ(*compact == c.value, c.canonical) << c.value;
  }
}

TEST(ScanObjectTest, FirstValueAndExpandedMembers) {
  static constexpr std::string_view kExpand[] = {"ev"};
  std::string text = R"( {"id":"e","ev":{"p":{"a": 1},"q":[2]},"other":{"x":3}} trailing)";
  // first_value stops after the first object and reports in end where it stopped, so the trailing
  // text is not an error. expand asks for the nested members of "ev" only.
  auto r = ScanObject(text, ScanOptions{.first_value = true, .expand = kExpand});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(text.substr(r->end), " trailing");
  ASSERT_EQ(r->members.size(), 3u);
  const RawMember& ev = r->members[1];
  EXPECT_TRUE(ev.expanded);
  // An expanded member's own canonical flag covers its whole value text, so one non-compact nested
  // member makes it false.
  EXPECT_FALSE(ev.canonical);  // the space inside "p"
  ASSERT_EQ(ev.members.size(), 2u);
  EXPECT_EQ(ev.members[0].key, "p");
  EXPECT_EQ(ev.members[0].value, R"({"a": 1})");
  EXPECT_FALSE(ev.members[0].canonical);
  EXPECT_EQ(ev.members[1].value, "[2]");
  EXPECT_TRUE(ev.members[1].canonical);
  EXPECT_FALSE(r->members[2].expanded);  // not asked for
  EXPECT_TRUE(r->members[2].members.empty());

  // Without first_value the trailing text is an error, as is a broken
  // expanded member.
  EXPECT_EQ(ScanObject(text, ScanOptions{.expand = kExpand}).error().Message(),
            "invalid character at offset 56 after top-level value");
  // Offsets inside an expanded member count from the start of the outer text: offset 11 is the 1
  // after "p".
  EXPECT_EQ(ScanObject(R"({"ev":{"p" 1}})", ScanOptions{.expand = kExpand}).error().Message(),
            "invalid character at offset 11 after object key");
}

// Parse and FromCanonical mark the value as checked, Trusted does not. Equality ignores that flag,
// and Parse compacts "[ 1 ]" to "[1]".
TEST(RawJsonTest, CheckedOnlyWhenScanned) {
  EXPECT_TRUE(RawJson::Parse("[1]")->Checked());
  EXPECT_TRUE(RawJson::FromCanonical("[1]").Checked());
  EXPECT_FALSE(RawJson::Trusted("[1]").Checked());
  EXPECT_EQ(RawJson::Trusted("[1]"), *RawJson::Parse("[ 1 ]"));
}

// Keys keep call order (b before a), not sorted order. Strings escape HTML by default. Raw inserts
// the parsed value in compact form. IndentJson uses two spaces per level and keeps {} and [] on
// one line.
TEST(JsonWriterTest, FieldOrderAndIndent) {
  JsonWriter w;
  w.BeginObject();
  w.Key("b").String("x<y");
  w.Key("a").Integer(-3);
  w.Key("list").BeginArray().String("p").String("q").EndArray();
  w.Key("empty").BeginObject().EndObject();
  w.Key("none").BeginArray().EndArray();
  w.Key("raw").Raw(*RawJson::Parse("{\"z\": [1, {\"y\": 2}]}"));
  w.Key("ok").Boolean(true);
  w.EndObject();
  EXPECT_EQ(
      w.Str(),
      R"({"b":"x\u003cy","a":-3,"list":["p","q"],"empty":{},"none":[],"raw":{"z":[1,{"y":2}]},"ok":true})");
  EXPECT_EQ(IndentJson(w.Str()),
            "{\n"
            "  \"b\": \"x\\u003cy\",\n"
            "  \"a\": -3,\n"
            "  \"list\": [\n"
            "    \"p\",\n"
            "    \"q\"\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"raw\": {\n"
            "    \"z\": [\n"
            "      1,\n"
            "      {\n"
            "        \"y\": 2\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"ok\": true\n"
            "}");
}

// Commas, colons and brackets inside a string, including after an escaped quote, must not trigger
// indentation.
TEST(JsonWriterTest, IndentLeavesStringContentAlone) {
  JsonWriter w;
  w.BeginObject().Key("s").String("a,b:{c}[d]\"e").EndObject();
  EXPECT_EQ(IndentJson(w.Str()), "{\n  \"s\": \"a,b:{c}[d]\\\"e\"\n}");
}

}  // namespace
}  // namespace zelto
