// A fast check of one JSON container, used by the scanner in json.cc before
// its general path. It only ever accepts: whatever it is unsure about (an
// error, a nesting too deep, a machine without AVX2) it declines, and the
// general path scans the value again and reports exactly what is wrong.
#pragma once

#include <cstddef>

namespace zelto::detail {

// JSON's white space and digits, for both scanning paths.
inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct FastScan {
  const char* end = nullptr;  // just past the container; null when declined
  // White space to drop or characters to escape were seen: the text is not
  // already in compact output form.
  bool dirty = false;
};

// The object or array that starts at p ('{' or '['), read no further than e.
// At most max_depth containers may be open at once.
FastScan fast_scan_container(const char* p, const char* e, int max_depth);

// Turns the fast check off and on; tests compare both paths with it.
void set_fast_scan_enabled(bool on);

}  // namespace zelto::detail
