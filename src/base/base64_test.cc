/*
 * Checks the three Base64 functions against RFC 4648 vectors: each input's standard and unpadded
 * URL-safe encodings, the URL form decoding back to the input, padded input being accepted, and
 * characters or lengths outside Base64url being refused.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

// RFC 4648 section 10's vectors, and the bytes where the two alphabets differ.
TEST(Base64Test, EncodesBothAlphabets) {
  struct Case {
    std::string in, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"__token__:zst_abc", "X190b2tlbl9fOnpzdF9hYmM=", "X190b2tlbl9fOnpzdF9hYmM"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.in), c.standard) << c.in;
    EXPECT_EQ(EncodeBase64Url(c.in), c.url) << c.in;
    EXPECT_EQ(DecodeBase64Url(c.url), c.in) << c.url;
  }
}

TEST(Base64Test, DecodeTakesPaddingAndRefusesWhatIsNotBase64Url) {
  EXPECT_EQ(DecodeBase64Url("Zm9vYg=="), "foob");
  // Plus and slash belong only to the standard alphabet, a space to neither; one or five
  // characters leave six spare bits, too few for a byte.
  for (std::string_view bad : {"Zm9v+g", "Zm9v/g", "Zm9v Yg", "Z", "Zm9vY"}) {
    EXPECT_EQ(DecodeBase64Url(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zelto
