// Secrets of the local platform: random values from the system's
// cryptographic source, identifiers, token digests and signed JWTs.
//
// Thread-safety: free functions are safe; a Signer is immutable once made.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::devplatform {

using Clock = std::chrono::system_clock;

// n bytes from OpenSSL's CSPRNG. Ends the process when the source fails:
// nothing the platform hands out may come from a weaker one.
std::string RandomBytes(size_t n);

// n random bytes as unpadded base64url: codes, API tokens, refresh tokens.
std::string RandomToken(size_t n = 32);

// A random UUID (version 4) in its 36-character text form.
std::string NewId();

// Lower-case hex SHA-256 of s; API tokens are kept only as this digest.
std::string Sha256Hex(std::string_view s);

// Unpadded base64url SHA-256 of s, as a PKCE S256 challenge is made.
std::string S256Challenge(std::string_view verifier);

// Seconds since the epoch.
int64_t UnixSeconds(Clock::time_point t);

// HS256 JWTs under one key.
class Signer {
 public:
  explicit Signer(std::string key) : key_(std::move(key)) {}

  const std::string& Key() const { return key_; }

  // header.claims.signature with the claims object as given.
  std::string Sign(const nlohmann::json& claims) const;

  // The claims of a token this signer made, when the signature holds, the
  // header names HS256 and "exp" lies after now; nullopt otherwise.
  std::optional<nlohmann::json> Verify(std::string_view token, Clock::time_point now) const;

 private:
  std::string key_;
};

}  // namespace zelto::devplatform
