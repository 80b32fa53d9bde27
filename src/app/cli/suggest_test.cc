/*
 * Table tests for the suggester. EditDistance is checked against known distances in both argument
 * orders, and Nearest on command and flag lists, including a prefix hit, an exact match and words
 * too far off.
 */
#include "app/cli/suggest.h"

#include <gtest/gtest.h>

namespace zelto::cli {
namespace {

TEST(SuggestTest, EditDistance) {
  struct Case {
    const char* a;
    const char* b;
    size_t want;
  } cases[] = {
      {"", "", 0},    {"enroll", "enroll", 0}, {"enrol", "enroll", 1},   {"enrlol", "enroll", 2},
      {"", "run", 3}, {"export", "expert", 1}, {"kitten", "sitting", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b), c.want) << c.a << " " << c.b;
    // The distance is symmetric, so each case is also checked with its arguments swapped.
    EXPECT_EQ(EditDistance(c.b, c.a), c.want) << c.b << " " << c.a;
  }
}

TEST(SuggestTest, NearestKnownWordOrNothing) {
  const std::vector<std::string> commands = {"enroll", "export",  "init",
                                             "run",    "version", "doctor"};
  const std::vector<std::string> flags = {"--namespace", "--name", "--no-browser", "--no-keychain"};
  struct Case {
    const char* typed;
    // A reference: each case points at commands or flags, which outlive the table.
    const std::vector<std::string>& known;
    std::optional<std::string> want;
  } cases[] = {
      {"enrol", commands, "enroll"},
      {"inti", commands, "init"},
      {"rn", commands, "run"},
      {"vers", commands, "version"},  // a prefix
      {"docter", commands, "doctor"},
      {"deploy", commands, std::nullopt},  // nothing near
      {"run", commands, std::nullopt},     // an exact match needs no hint
      {"--namspace", flags, "--namespace"},
      {"--nmae", flags, "--name"},
      {"--no-keyring", flags, std::nullopt},  // four edits from --no-keychain
      {"--no-keychian", flags, "--no-keychain"},
  };
  // "vers" passes only through the prefix fallback, since it is three edits from "version".
  for (const auto& c : cases) {
    EXPECT_EQ(Nearest(c.typed, c.known), c.want) << c.typed;
  }
}

}  // namespace
}  // namespace zelto::cli
