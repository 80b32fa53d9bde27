/*
 * Cryptographic helpers on OpenSSL: random bytes and the tokens, IDs and hex digests built from
 * them, plus Signer, which makes and checks HS256 JSON Web Tokens with its own key. Sign and
 * Verify mirror each other: the HMAC covers the base64url header and payload joined by a dot, and
 * Verify checks that MAC before it decodes anything.
 */
#include "tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "base/base64.h"

namespace zelto::devplatform {

namespace {

std::string Hmac(const std::string& key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

std::string Sha256(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Aborts rather than return bytes that are not random, since keys and secrets are drawn from
  // here.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fprintf(stderr, "fatal: the cryptographic random source failed\n");
    std::abort();
  }
  return out;
}

std::string RandomToken(size_t n) { return EncodeBase64Url(RandomBytes(n)); }

std::string NewId() {
  std::string b = RandomBytes(16);
  // UUID version 4 form: the high nibble of byte 6 becomes 4 and the top two bits of byte 8 become
  // 10. The dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    auto c = static_cast<unsigned char>(b[i]);
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  // The 32 digest bytes become 64 lower-case hex digits.
  for (unsigned char c : Sha256(s)) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The S256 code challenge of a PKCE verifier: base64url of its SHA-256.
std::string S256Challenge(std::string_view verifier) { return EncodeBase64Url(Sha256(verifier)); }

int64_t UnixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string Signer::Sign(const nlohmann::json& claims) const {
  std::string signing =
      EncodeBase64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + EncodeBase64Url(claims.dump());
  return signing + "." + EncodeBase64Url(Hmac(key_, signing));
}

std::optional<nlohmann::json> Signer::Verify(std::string_view token, Clock::time_point now) const {
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  // Exactly two dots, so three parts; d1 and d2 mark them.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto sig = DecodeBase64Url(token.substr(d2 + 1));
  std::string want = Hmac(key_, token.substr(0, d2));
  // The length is checked first; CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (!sig || sig->size() != want.size() ||
      CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0) {
    return std::nullopt;
  }
  auto header = DecodeBase64Url(token.substr(0, d1));
  auto payload = DecodeBase64Url(token.substr(d1 + 1, d2 - d1 - 1));
  if (!header || !payload) return std::nullopt;
  auto h = nlohmann::json::parse(*header, nullptr, false);
  auto c = nlohmann::json::parse(*payload, nullptr, false);
  if (!h.is_object() || !c.is_object()) return std::nullopt;
  auto alg = h.find("alg");
  // Only HS256 is accepted, whatever else the header says.
  if (alg == h.end() || !alg->is_string() || *alg != "HS256") return std::nullopt;
  auto exp = c.find("exp");
  // exp must be a number strictly after now in whole seconds: exp 100 at now 100 is rejected.
  if (exp == c.end() || !exp->is_number() || exp->get<double>() <= UnixSeconds(now)) {
    return std::nullopt;
  }
  return c;
}

}  // namespace zelto::devplatform
