#include "sdk/httputils/url.h"

#include <gtest/gtest.h>

namespace zelto::httputils {
namespace {

struct JoinCase {
  std::string base;
  std::vector<std::string> segments;
  std::string want;
};

TEST(JoinUrl, Table) {
  const JoinCase cases[] = {
      {"https://api.example.com/api/",
       {"agent", "connect", "r 1"},
       "https://api.example.com/api/agent/connect/r%201"},
      {"http://h/x", {"a/b"}, "http://h/x/a%2Fb"},
      {"http://h", {"."}, "http://h/%2E"},
      {"http://h", {".."}, "http://h/%2E%2E"},
      {"http://h", {"..."}, "http://h/..."},
      {"http://h/p///", {"a"}, "http://h/p/a"},
      {"http://h", {"a"}, "http://h/a"},
      {"http://h/p?x=1", {"a"}, "http://h/p/a?x=1"},
      {"http://u:p@h:8080/b#frag", {"c"}, "http://u:p@h:8080/b/c#frag"},
      {"http://h", {""}, "http://h/"},
      {"http://h", {"a", "", "b"}, "http://h/a//b"},
      // The characters a segment keeps, and those it escapes.
      {"http://h", {"-_.~$&+:=@AZaz09"}, "http://h/-_.~$&+:=@AZaz09"},
      {"http://h", {"a;b,c?d%e f#g"}, "http://h/a%3Bb%2Cc%3Fd%25e%20f%23g"},
      {"http://h",
       {"!'()*[]\"<>\\^`{|}"},
       "http://h/%21%27%28%29%2A%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"http://h", {"\xc3\xa9\x01\x7f"}, "http://h/%C3%A9%01%7F"},
      // The base's own escapes survive.
      {"http://h/a%2Fb/", {"c"}, "http://h/a%2Fb/c"},
      {"http://h/a b/", {"c"}, "http://h/a%20b/c"},
      // A base that does not parse: trailing slashes dropped, suffix appended.
      {"http://h:bad/p//", {"x y"}, "http://h:bad/p/x%20y"},
      {":nope/", {"x"}, ":nope/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinUrl(c.base, c.segments), c.want) << c.base;
  }
}

TEST(JoinUrl, NoSegmentsReturnsBaseByteForByte) {
  for (std::string base : {"http://h/p/", "http://H/a%2fb?x=1#f", ":not a url//", ""}) {
    EXPECT_EQ(JoinUrl(base), base);
  }
}

struct QueryCase {
  std::string url;
  QueryParams params;
  std::string want;
};

TEST(AddQueryParams, Table) {
  const QueryCase cases[] = {
      {":: not a url", {}, ":: not a url"},
      {"http://h/p?b=2&a=1", {{"c", {"3"}}, {"a", {"0"}}}, "http://h/p?a=1&a=0&b=2&c=3"},
      {"http://h/p", {{"q", {"a b&c/d~-._"}}}, "http://h/p?q=a+b%26c%2Fd~-._"},
      {"http://h/p?x=%41+b", {{"y", {"1"}}}, "http://h/p?x=A+b&y=1"},
      {"http://h/p#f", {{"B", {"1"}}, {"a", {"2"}}}, "http://h/p?B=1&a=2#f"},
  };
  for (const auto& c : cases) {
    auto got = AddQueryParams(c.url, c.params);
    ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(AddQueryParams, InvalidUrlWithParamsFails) {
  auto got = AddQueryParams("://x", {{"a", {"1"}}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "parse \"://x\": missing protocol scheme");
}

TEST(ParseUrl, RoundTripsAndRejects) {
  for (std::string ok : {"http://h:1/a%2Fb?q=1%202#x%20y", "https://u@h/", "/rel/path?x",
                         "mailto:x@y", "http://[::1]:80/p"}) {
    auto u = ParseUrl(ok);
    ASSERT_TRUE(u.has_value()) << ok;
    EXPECT_EQ(u->String(), ok);
  }
  for (std::string bad : {"http://h/\n", "http://h:x/", "http://h/%zz", "a b:c", "http://a b/"}) {
    EXPECT_FALSE(ParseUrl(bad).has_value()) << bad;
  }
}

TEST(RedactUrl, HidesTheUserInfoOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://user:secret@host:8080/p?q=1#f", "http://***@host:8080/p?q=1#f"},
      {"https://token@host", "https://***@host"},
      {"http://a@b@host/x@y", "http://***@host/x@y"},
      {"http://host/path@at?x=@", "http://host/path@at?x=@"},
      {"//u:p@host/x", "//***@host/x"},
      {"http://u:p@host:bad port", "http://***@host:bad port"},
      {"/rel//u@x", "/rel//u@x"},
      {"mailto:x@y", "mailto:x@y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zelto::httputils
