/*
 * Tests the codec's member decoders and its field tables against exact inputs and exact error
 * texts. Each decoder test wraps a value as the member "n" of a one-member object, scans it,
 * presets the target, decodes, and checks either the new value or the full message. The preset
 * shows which inputs leave the target untouched. The table tests describe one Sample record with a
 * single table and check decoding, re-encoding, errors that name the member, skipped raw members
 * and lists of records.
 */
#include "sdk/models/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace zelto::models::codec {
namespace {

// The member "n" of {"n":<value>}, as the scanner lists it.
RawMember MemberOf(const std::string& doc) {
  // Only the first scanned member is returned, so the document must hold exactly one member; these
  // tests build it as {"n":...}.
  auto members = ScanObject(doc);
  EXPECT_TRUE(members) << doc;
  return members.value().at(0);
}

// Both int64_t bounds decode exactly. One past either bound, or a number with a fraction or an
// exponent, fails and quotes the number's own text. 1e999 and a 400-digit number fail with the
// invalid-value message instead.
TEST(CodecTest, Integers) {
  struct Case {
    std::string value;
    int64_t want;
    std::string err;
  } cases[] = {
      {"7", 7, ""},
      {"-0", 0, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"null", 42, ""},
      {"9223372036854775808", 0, "n: cannot decode number 9223372036854775808 as integer"},
      {"-9223372036854775809", 0, "n: cannot decode number -9223372036854775809 as integer"},
      {"18446744073709551616", 0, "n: cannot decode number 18446744073709551616 as integer"},
      {"1.0", 0, "n: cannot decode number 1.0 as integer"},
      {"1e2", 0, "n: cannot decode number 1e2 as integer"},
      {"1e999", 0, "n: invalid string value"},
      {std::string(400, '9'), 0, "n: invalid string value"},
      {"\"7\"", 0, "n: cannot decode string as integer"},
      {"[7]", 0, "n: cannot decode array as integer"},
  };
  for (const auto& c : cases) {
    std::string doc = "{\"n\":" + c.value + "}";
    // Preset to 42 so the null case can show that the target is left unchanged.
    int64_t got = 42;
    Error e = DecodeInt(MemberOf(doc), &got);
    if (c.err.empty()) {
      ASSERT_FALSE(e) << doc << ": " << e.Message();
      EXPECT_EQ(got, c.want) << doc;
    } else {
      ASSERT_TRUE(e) << doc;
      EXPECT_EQ(e.Message(), c.err) << doc;
    }
  }
}

// Escapes decode to UTF-8, and a surrogate pair joins into one four-byte character. A lone high or
// low surrogate, or a byte that is not valid UTF-8, fails as an invalid value rather than as a
// type error.
TEST(CodecTest, Strings) {
  struct Case {
    std::string value;
    std::string want;
    std::string err;
  } cases[] = {
      {R"("plain")", "plain", ""},
      {R"("a\"b\u00e9\ud83d\ude00")", "a\"b\xc3\xa9\xf0\x9f\x98\x80", ""},
      {"null", "kept", ""},
      {"\"bad\xff\"", "", "n: invalid string value"},
      {R"("\ud83d")", "", "n: invalid string value"},
      {R"("\ude00x")", "", "n: invalid string value"},
      {"5", "", "n: cannot decode number as string"},
      {"{}", "", "n: cannot decode object as string"},
  };
  for (const auto& c : cases) {
    std::string doc = "{\"n\":" + c.value + "}";
    std::string got = "kept";
    Error e = DecodeString(MemberOf(doc), &got);
    if (c.err.empty()) {
      ASSERT_FALSE(e) << doc << ": " << e.Message();
      EXPECT_EQ(got, c.want) << doc;
    } else {
      ASSERT_TRUE(e) << doc;
      EXPECT_EQ(e.Message(), c.err) << doc;
    }
  }
}

// Every case starts from a map holding "old", and each passing case expects exactly the listed
// entries, so a decode replaces the whole map; for null, too, the expected map is empty. A
// repeated key is type-checked only at its last value, so {"a":1,"a":"x"} passes.
TEST(CodecTest, StringMaps) {
  struct Case {
    std::string value;
    StringMap want;
    std::string err;
  } cases[] = {
      {R"({"b":"2","a":"\u00e9","n":null})", {{"a", "\xc3\xa9"}, {"b", "2"}, {"n", ""}}, ""},
      // A repeated key keeps its last value.
      {R"({"a":1,"a":"x"})", {{"a", "x"}}, ""},
      {R"({"a":"x","a":null})", {{"a", ""}}, ""},
      {"null", {}, ""},
      // The first wrong member in key order is named.
      {R"({"b":1,"a":true,"c":[]})", {}, "n: a: cannot decode boolean as string"},
      {R"({"a":"x","a":{}})", {}, "n: a: cannot decode object as string"},
      // A malformed string anywhere fails the whole map first.
      {R"({"a":1,"b":"\ud800"})", {}, "n: invalid string value"},
      {"{\"a\":[\"\xff\"]}", {}, "n: invalid string value"},
      {R"({"a":[1e999]})", {}, "n: invalid string value"},
      {"[]", {}, "n: cannot decode array as object of strings"},
  };
  for (const auto& c : cases) {
    std::string doc = "{\"n\":" + c.value + "}";
    StringMap got{{"old", "x"}};
    Error e = DecodeStringMap(MemberOf(doc), &got);
    if (c.err.empty()) {
      ASSERT_FALSE(e) << doc << ": " << e.Message();
      EXPECT_EQ(got, c.want) << doc;
    } else {
      ASSERT_TRUE(e) << doc;
      EXPECT_EQ(e.Message(), c.err) << doc;
    }
  }
}

// A null element becomes "" and a null list becomes an empty list. In {"b":"x","a":["ok",2,{}]}
// the error names a, the first key in sorted order, and its first bad element, the number 2.
TEST(CodecTest, StringListMaps) {
  struct Case {
    std::string value;
    StringListMap want;
    std::string err;
  } cases[] = {
      {R"({"b":[ "1" , null ],"a":[],"n":null,"e":["\u0041"]})",
       {{"a", {}}, {"b", {"1", ""}}, {"e", {"A"}}, {"n", {}}},
       ""},
      {R"({"a":["x"],"a":["y","z"]})", {{"a", {"y", "z"}}}, ""},
      {R"({"b":"x","a":["ok",2,{}]})", {}, "n: a: cannot decode number as string"},
      {R"({"b":"x","a":["ok"]})", {}, "n: b: cannot decode string as list"},
      {R"({"a":[true],"a":["fine"]})", {{"a", {"fine"}}}, ""},
      {R"({"a":{"k":"\udc00"}})", {}, "n: invalid string value"},
      {"7", {}, "n: cannot decode number as object of string lists"},
  };
  for (const auto& c : cases) {
    std::string doc = "{\"n\":" + c.value + "}";
    StringListMap got{{"old", {"x"}}};
    Error e = DecodeStringListMap(MemberOf(doc), &got);
    if (c.err.empty()) {
      ASSERT_FALSE(e) << doc << ": " << e.Message();
      EXPECT_EQ(got, c.want) << doc;
    } else {
      ASSERT_TRUE(e) << doc;
      EXPECT_EQ(e.Message(), c.err) << doc;
    }
  }
}

}  // namespace
}  // namespace zelto::models::codec

namespace zelto::models::codec {
namespace {

// A record of one member of each kind, described once by its table.
struct Sample {
  std::string name;
  std::string note;
  int64_t count = 0;
  bool on = false;
  std::optional<Time> at;
  std::vector<std::string> tags;
  StringMap labels;
  RawJson body;
  bool operator==(const Sample&) const = default;
};

// note, count, at, tags and labels are dropped when empty; name, on and body are always written.
constexpr Field<Sample> kSampleFields[] = {
    Member<&Sample::name>("name"),
    Member<&Sample::note>("note", Omit::kWhenEmpty),
    Member<&Sample::count>("count", Omit::kWhenEmpty),
    Member<&Sample::on>("on"),
    Member<&Sample::at>("at", Omit::kWhenEmpty),
    Member<&Sample::tags>("tags", Omit::kWhenEmpty),
    Member<&Sample::labels>("labels", Omit::kWhenEmpty),
    Member<&Sample::body>("body"),
};

TEST(FieldTableTest, OneTableEncodesAndDecodes) {
  struct Case {
    std::string in;
    std::string want;  // the record encoded again
  } cases[] = {
      // Empty members are left out as their rows say; the others always written.
      {"{}", R"({"name":"","on":false,"body":null})"},
      {"null", R"({"name":"","on":false,"body":null})"},
      // Table order on output, whatever the input order; unknown members ignored.
      {R"({"body":{"a":1.10},"x":[1],"tags":["t",null],"count":-3,"name":"n<"})",
       R"({"name":"n\u003c","count":-3,"on":false,"tags":["t",""],"body":{"a":1.10}})"},
      // The last of a repeated member wins; null leaves a member as it is.
      {R"({"note":"a","note":"b","on":true,"on":null,"labels":{"k":"v"}})",
       R"({"name":"","note":"b","on":true,"labels":{"k":"v"},"body":null})"},
      {R"({"at":"2024-05-01T10:00:00.50+02:00"})",
       R"({"name":"","on":false,"at":"2024-05-01T10:00:00.5+02:00","body":null})"},
  };
  for (const auto& c : cases) {
    auto r = DecodeRecord<Sample>(c.in, "Sample", kSampleFields);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(EncodeFields<Sample>(kSampleFields, *r), c.want) << c.in;
    auto again = DecodeRecord<Sample>(c.want, "Sample", kSampleFields);
    ASSERT_TRUE(again) << c.want;
    EXPECT_EQ(EncodeFields<Sample>(kSampleFields, *again), c.want) << c.in;
  }
}

// With two bad members, on is named because it comes first in the input; the table lists name
// first. A non-object names the type passed to DecodeRecord.
TEST(FieldTableTest, DecodingErrorsNameTheMember) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"name":1})", "name: cannot decode number as string"},
      {R"({"tags":{}})", "tags: cannot decode object as list"},
      {R"({"tags":["a",true]})", "tags: cannot decode bool as string"},
      {"{\"tags\":[\"\xff\"]}", "tags: invalid string value"},
      {R"({"count":1.5})", "count: cannot decode number 1.5 as integer"},
      // The first failure in member order.
      {R"({"on":"x","name":1})", "on: cannot decode string as bool"},
      {"[]", "cannot decode array as Sample"},
  };
  for (const auto& c : cases) {
    auto r = DecodeRecord<Sample>(c.in, "Sample", kSampleFields);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
}

// The same scanned members feed both decodes; kSkip leaves only the raw body empty and still fills
// name.
TEST(FieldTableTest, SkippingRawMembersLeavesThemEmpty) {
  auto members = ScanObject(R"({"name":"n","body":[1,2]})");
  ASSERT_TRUE(members);
  Sample kept, skipped;
  ASSERT_FALSE(DecodeFields<Sample>(kSampleFields, *members, &kept));
  ASSERT_FALSE(DecodeFields<Sample>(kSampleFields, *members, &skipped, RawMembers::kSkip));
  EXPECT_EQ(kept.body.Text(), "[1,2]");
  EXPECT_TRUE(skipped.body.empty());
  EXPECT_EQ(skipped.name, "n");
}

TEST(FieldTableTest, ListsOfRecords) {
  // The unary + turns the captureless lambda into the plain function pointer that DecodeList
  // takes.
  auto one = [](std::string_view j) { return DecodeRecord<Sample>(j, "Sample", kSampleFields); };
  // Spaces around the null element are accepted, and that element becomes Sample{}.
  auto list = DecodeList<Sample>(R"([{"name":"a"}, null ,{"name":"b"}])", +one);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_EQ((*list)[1], Sample{});
  EXPECT_EQ((*list)[2].name, "b");
  EXPECT_EQ(DecodeList<Sample>("{}", +one).error().Message(), "cannot decode a non-array as list");
  // An element's failure comes back with no index or key prefix.
  EXPECT_EQ(DecodeList<Sample>("[7]", +one).error().Message(), "cannot decode number as Sample");
}

}  // namespace
}  // namespace zelto::models::codec
