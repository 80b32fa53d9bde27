// Test helpers shared by the platform clients' tests: a result's error, and a
// token with a chosen expiry. Header-only.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"

namespace zelto::testutil {

// The error a result carries, or no error: one expectation covers both.
template <typename T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// A JWT for subject that expires `left` from now. The clients read the
// expiry and never check the signature, so it is a fixed string.
inline std::string JwtExpiringIn(std::chrono::seconds left, std::string_view subject = "u1") {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                 (std::chrono::system_clock::now() + left).time_since_epoch())
                 .count();
  return EncodeBase64Url(R"({"alg":"HS256","typ":"JWT"})") + "." +
         EncodeBase64Url(R"({"sub":")" + std::string(subject) + R"(","exp":)" +
                         std::to_string(exp) + "}") +
         ".c2lnbmF0dXJl";
}

}  // namespace zelto::testutil
