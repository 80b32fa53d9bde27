// Small text helpers shared by every layer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {

// White space removed at both ends (ASCII and the Unicode space characters).
std::string TrimSpace(std::string_view s);
// The same as a view into s, for large texts that need not be copied.
std::string_view TrimSpaceView(std::string_view s);

// Unicode lower-case mapping of valid UTF-8; invalid bytes are kept.
std::string ToLower(std::string_view s);

// The text in double quotes with backslash escapes (the "%q" form):
// printable characters as they are, others as \n, \t, \xNN or \uNNNN.
std::string Quote(std::string_view s);

// Text from outside (the platform, a request, a file) made safe for a
// terminal or a log line: ordinary text, tab and valid non-control UTF-8 are
// kept; C0 controls (tab excepted), DEL, C1 controls and invalid bytes are
// written in a visible escaped form (\n, \r, \x1b, \u009b, \xff). When
// anything is escaped, backslashes are doubled too, so that the result reads
// one way only; text without controls (backslashes included) is unchanged.
std::string EscapeControl(std::string_view s);
// Whether EscapeControl would change anything but backslashes: the text holds
// a control character or an invalid byte.
bool HasControl(std::string_view s);

// &, <, >, " and ' as character references, for text placed in an HTML
// element or a quoted attribute. The double quote is &#34; (kNumeric) or
// &quot; (kNamed): the pages already served keep the form they were served with.
enum class HtmlQuote { kNumeric, kNamed };
std::string HtmlEscape(std::string_view s, HtmlQuote quote = HtmlQuote::kNumeric);

// Compact duration form: "0s", "500ms", "1.5s", "10m0s", "1h2m3s".
std::string FormatDuration(std::chrono::nanoseconds d);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the
// local zone offset ("Z" for UTC).
std::string FormatRfc3339Nano(std::chrono::system_clock::time_point t, bool utc = false);

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or (-1, 1) for an invalid byte.
std::pair<int32_t, size_t> DecodeUtf8(std::string_view s, size_t i);
void AppendUtf8(std::string& out, int32_t cp);

}  // namespace zelto
