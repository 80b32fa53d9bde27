/*
 * Checks canonical names against a table, then how SetHeaders and AddHeaders merge differently
 * cased names into a request's headers.
 */
#include "sdk/httputils/headers.h"

#include <gtest/gtest.h>

#include "sdk/httputils/http.h"

namespace zelto::httputils {
namespace {

TEST(CanonicalHeaderKey, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-api-KEY", "X-Api-Key"},
      {"authorization", "Authorization"},
      {"-x", "-X"},
      {"x-1a", "X-1a"},
      {"a--b", "A--B"},
      {"bad header", "bad header"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(Headers, SetReplacesAndAddAppends) {
  Request req;
  req.headers.Add("accept", "a");
  req.headers.Add("X-Keep", "k");
  // "ACCEPT" with "b" and "c" replaces "a", and "x-keep" with no values leaves "k" in place.
  SetHeaders(req, Header{{"ACCEPT", {"b", "c"}}, {"x-keep", {}}});
  EXPECT_EQ(req.headers, (Header{{"Accept", {"b", "c"}}, {"X-Keep", {"k"}}}));
  // "accept" lands after "b" and "c" under the one canonical entry.
  AddHeaders(req, Header{{"accept", {"d"}}, {"x-new", {"1", "2"}}});
  EXPECT_EQ(req.headers,
            (Header{{"Accept", {"b", "c", "d"}}, {"X-Keep", {"k"}}, {"X-New", {"1", "2"}}}));
  EXPECT_EQ(req.headers.Get("x-new"), "1");
  EXPECT_EQ(req.headers.Get("absent"), "");
}

}  // namespace
}  // namespace zelto::httputils
