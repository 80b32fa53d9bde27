#include "base/redact.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace zelto {
namespace {

TEST(RedactSecretsTest, Credentials) {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSIsImV4cCI6MjAwMDAwMDAwMH0.c2lnbmF0dXJlLXNpZw";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"invalid token: Bearer " + jwt, "invalid token: Bearer [REDACTED]"},
      {R"({"error":"bad credentials","authorization":"bearer  zt_opaque.k3y~+/=="})",
       R"({"error":"bad credentials","authorization":"bearer  [REDACTED]"})"},
      {"Authorization: Basic X190b2tlbl9fOnp0X2szeT8+Pw== rejected",
       "Authorization: Basic [REDACTED] rejected"},
      {R"({"auth":"Basic X190b2t\/lbl9f"})", R"({"auth":"Basic [REDACTED]"})"},
      {"token " + jwt + " expired; again: " + jwt, "token [REDACTED] expired; again: [REDACTED]"},
      {"unsigned eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1In0. end", "unsigned [REDACTED] end"},
      // Ordinary text stays as it is.
      {"not found", "not found"},
      {"a basic error, the bearer's fault.", "a basic [REDACTED], the bearer's fault."},
      {"Bearer", "Bearer"},
      {"eyJ-but.not", "eyJ-but.not"},
      {"debearer x and Basically y", "debearer x and Basically y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSecrets(c.in), c.want) << c.in;
}

TEST(RedactSecretsTest, CutToABoundedLength) {
  std::string big(70000, 'x');
  EXPECT_EQ(RedactSecrets(big), std::string(512, 'x') + " ...[cut, 70000 bytes in all]");
  EXPECT_EQ(RedactSecrets(std::string(512, 'x')), std::string(512, 'x'));
  // A credential across the cut is redacted, not cut in two.
  std::string across = std::string(505, 'x') + " Bearer s3cr3t-t0ken-value";
  EXPECT_EQ(RedactSecrets(across), std::string(505, 'x') + " Bearer ...[cut, " +
                                       std::to_string(across.size()) + " bytes in all]");
  // A cut never splits a character.
  std::string wide = std::string(511, 'x') + "\xc3\xa9tail";
  EXPECT_EQ(RedactSecrets(wide),
            std::string(511, 'x') + " ...[cut, " + std::to_string(wide.size()) + " bytes in all]");
  // Shorter after redaction than the limit: whole.
  std::string jwt = "eyJ" + std::string(600, 'a') + ".b.c";
  EXPECT_EQ(RedactSecrets("Bearer " + jwt), "Bearer [REDACTED]");
}

}  // namespace
}  // namespace zelto
