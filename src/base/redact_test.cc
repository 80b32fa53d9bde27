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

// A JWT shorter than the cut is found whole however an echo wrote it.
TEST(RedactSecretsTest, JwtsSplitOrEncoded) {
  const std::string h = "eyJhbGciOiJIUzI1NiJ9", p = "eyJzdWIiOiJ1MSJ9", sig = "c2lnbmF0dXJl";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"t=" + h + "." + p + "." + sig + " end", "t=[REDACTED] end"},
      // Line breaks, raw or JSON escaped, inside a segment and beside a dot.
      {"t=" + h.substr(0, 9) + "\n" + h.substr(9) + "." + p + ".\n" + sig + " end",
       "t=[REDACTED] end"},
      {"t=" + h + "\r\n." + p + "." + sig.substr(0, 4) + "\n" + sig.substr(4) + "\"}",
       "t=[REDACTED]\"}"},
      {R"({"t":")" + h + R"(.\n)" + p + "." + sig + R"(\r\n"})", R"({"t":"[REDACTED]\r\n"})"},
      {R"({"t":")" + h + "." + p + R"(\n.)" + sig + R"("})", R"({"t":"[REDACTED]"})"},
      // Dots percent-encoded in either case, or JSON escaped.
      {"token=" + h + "%2E" + p + "%2e" + sig + "&x=1", "token=[REDACTED]&x=1"},
      {R"({"t":")" + h + R"(\u002e)" + p + R"(\u002E)" + sig + R"("})", R"({"t":"[REDACTED]"})"},
      // Every character percent-encoded.
      {"q=%65%79%4A%68%62%47%63%69%4F%69%4A%49%55%7A%49%31%4E%69%4A%39%2E%65%79%4A%7A%2E%73%69%67 "
       "x",
       "q=[REDACTED] x"},
      // A break or an escape that leads nowhere is text.
      {h + "\n.not a token", h + "\n.not a token"},
      {"100%2E5 of eyJ%2", "100%2E5 of eyJ%2"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSecrets(c.in), c.want) << c.in;
}

// Every credential the process holds is found wherever it came from, plain,
// percent-encoded, JSON escaped or split; RedactHeld finds them too, and
// leaves the scheme words of ordinary text alone.
TEST(RedactSecretsTest, HeldCredentials) {
  const std::string env_token = "zt-env/t0ken+v4lue=";
  HoldSecret(env_token);
  HoldSecret("short");  // too short to be anyone's credential
  struct Case {
    std::string in, want, held;
  };
  const Case cases[] = {
      {"invalid api token " + env_token, "invalid api token [REDACTED]",
       "invalid api token [REDACTED]"},
      {R"({"error":"unknown token zt-env\/t0ken+v4lue="})",
       R"({"error":"unknown token [REDACTED]"})", R"({"error":"unknown token [REDACTED]"})"},
      {"token=zt-env%2Ft0ken%2Bv4lue%3D&next", "token=[REDACTED]&next", "token=[REDACTED]&next"},
      {"token=zt-env%2ft0ken%2bv4lue%3d", "token=[REDACTED]", "token=[REDACTED]"},
      {"wrapped zt-env/t0k\nen+v4lue= here", "wrapped [REDACTED] here", "wrapped [REDACTED] here"},
      {"a short basic error", "a short basic [REDACTED]", "a short basic error"},
      {"zt-env/t0ken is not it", "zt-env/t0ken is not it", "zt-env/t0ken is not it"},
      // A JWT no one handed over is still found in a line without escapes.
      {"id token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln end", "id token [REDACTED] end",
       "id token [REDACTED] end"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactSecrets(c.in), c.want) << c.in;
    EXPECT_EQ(RedactHeld(c.in), c.held) << c.in;
  }
  // A record's own line end is no split: the value before it is still found.
  EXPECT_EQ(RedactHeld("bad " + env_token + "\n"), "bad [REDACTED]\n");
  // Never cut.
  std::string long_line(2000, 'x');
  EXPECT_EQ(RedactHeld(long_line + env_token), long_line + "[REDACTED]");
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
