// Text of an answer from outside (an HTTP error body) made fit for an error
// message or a log line: credentials that a server echoes back are removed
// and the text is cut to a bounded length. Also the credentials this process
// holds, remembered as they are read (HoldSecret), so that no output or log
// line shows one whatever the text that carries it.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelto {

// The most of an answer's text that an error message shows.
inline constexpr size_t kMaxShownBodyBytes = 512;

// Held values shorter than this are not remembered: no credential the
// platform issues is this short, and redacting a few common letters would
// garble every message.
inline constexpr size_t kMinHeldSecretBytes = 8;

// Remembers value as a credential of this process, for the rest of its life.
void HoldSecret(std::string_view value);

// s with every credential replaced by "[REDACTED]": each held value, the
// value after an authorization scheme word ("Bearer", "Basic", any letter
// case, then blanks) and every JWT-shaped run (three base64url segments
// joined by dots, the first starting with "eyJ"). Held values and JWTs are
// found also when their characters are percent-encoded ("%2E") or JSON
// escaped ("\/", "\u002e") and when line breaks (CR, LF, or their escapes)
// split them. Text longer than max_bytes afterwards is cut at a character
// boundary and ends in " ...[cut, N bytes in all]", N the size of s. Control
// characters are left as they are (see EscapeControl).
std::string RedactSecrets(std::string_view s, size_t max_bytes = kMaxShownBodyBytes);

// s with the held values and JWT-shaped runs replaced as above, never cut
// and with scheme words left alone: for the program's own lines (log
// records, reports), where "basic" is an ordinary word.
std::string RedactHeld(std::string_view s);

}  // namespace zelto
