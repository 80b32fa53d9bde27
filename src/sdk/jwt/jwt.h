// Reading a JWT's claims without verifying its signature. The token is
// trusted for nothing but its own expiry: it is only ever sent back to the
// service that issued it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zelto::jwt {

// The registered claims the session reads.
struct RegisteredClaims {
  std::optional<std::chrono::system_clock::time_point> exp, nbf, iat;  // whole seconds
  std::string iss, sub, jti;
  std::vector<std::string> aud;
};

// Three segments; header and claims are unpadded Base64url JSON objects; an
// allowed "alg"; registered claims of the right JSON types. The signature is
// not checked and no claim is validated.
[[nodiscard]] Result<RegisteredClaims> ParseRegisteredClaims(std::string_view token);

// All claims, each as its raw JSON value.
[[nodiscard]] Result<std::map<std::string, RawJson>> ParseAllClaims(std::string_view token);

// Exactly the requested claims: "invalid token" or "claim %q not present".
[[nodiscard]] Result<std::map<std::string, RawJson>> ParseClaimsUnverified(
    std::string_view token, const std::vector<std::string>& names);

}  // namespace zelto::jwt
