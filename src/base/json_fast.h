// A fast check of one JSON container, used by the scanner in json.cc before
// its general path. It only ever accepts: whatever it is unsure about (an
// error, a nesting too deep, a machine without AVX2) it declines, and the
// general path scans the value again and reports exactly what is wrong.
#pragma once

#include <cstddef>

namespace zelto::detail {

struct FastScan {
  const char* end = nullptr;  // just past the container; null when declined
  // White space to drop or characters to escape were seen: the text is not
  // already in compact output form.
  bool dirty = false;
};

// The object or array that starts at p ('{' or '['), read no further than e.
// At most max_depth containers may be open at once.
FastScan fast_scan_container(const char* p, const char* e, int max_depth);

// Whether the fast check is used; tests turn it off to compare both paths.
bool fast_scan_enabled();
void set_fast_scan_enabled(bool on);

}  // namespace zelto::detail
