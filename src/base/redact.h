// Text of an answer from outside (an HTTP error body) made fit for an error
// message or a log line: credentials that a server echoes back are removed
// and the text is cut to a bounded length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelto {

// The most of an answer's text that an error message shows.
inline constexpr size_t kMaxShownBodyBytes = 512;

// s with every credential replaced by "[REDACTED]": the value after an
// authorization scheme word ("Bearer", "Basic", any letter case, then blanks)
// and every JWT-shaped run (three base64url segments joined by dots, the
// first starting with "eyJ"). Text longer than max_bytes afterwards is cut at
// a character boundary and ends in " ...[cut, N bytes in all]", N the size
// of s. Control characters are left as they are (see EscapeControl).
std::string RedactSecrets(std::string_view s, size_t max_bytes = kMaxShownBodyBytes);

}  // namespace zelto
