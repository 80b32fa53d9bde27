// Base64 (RFC 4648): the URL-safe alphabet of JWTs and PKCE values, and the
// standard one of HTTP Basic credentials.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelto {

// Unpadded (or padded) Base64url; nullopt on a bad character or length.
std::optional<std::string> DecodeBase64Url(std::string_view in);
// Unpadded Base64url.
std::string EncodeBase64Url(std::string_view in);
// Standard Base64 with padding (RFC 4648 section 4), as in HTTP Basic credentials.
std::string EncodeBase64(std::string_view in);

}  // namespace zelto
