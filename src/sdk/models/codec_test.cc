#include "sdk/models/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace zelto::models::codec {
namespace {

// The member "n" of {"n":<value>}, as the scanner lists it.
RawMember MemberOf(const std::string& doc) {
  auto members = ScanObject(doc);
  EXPECT_TRUE(members) << doc;
  return members.value().at(0);
}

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
