// The scanner's fast paths: the search for the end of a run of plain string
// bytes, and a fast check of one JSON container that the scanner tries
// before its general path. The check only ever accepts: whatever it is
// unsure about (an error, a nesting too deep, a machine without AVX2) it
// declines, and the general path scans the value again and reports exactly
// what is wrong.
#pragma once

#include <array>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelto::detail {

// JSON's white space and digits, for both scanning paths.
inline bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The bytes of a string that end a run of plain bytes: the closing quote, an
// escape, control characters, and what output escapes (<, >, &, and 0xE2,
// the first byte of U+2028 and U+2029).
inline constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; c++) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = true;
  t[0xE2] = true;
  return t;
}();

// The first byte of [p, e) in kStringStop, or e. Strings are most of what a
// payload is made of, so they are searched sixteen bytes at a time.
[[gnu::always_inline]] inline const char* FindStringStop(const char* p, const char* e) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  const __m128i ctl = _mm_set1_epi8(0x1F);
  while (e - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, e2)));
    // v <= 0x1F as unsigned bytes.
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v));
    if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m))) {
      return p + __builtin_ctz(mask);
    }
    p += 16;
  }
#endif
  while (p < e && !kStringStop[static_cast<unsigned char>(*p)]) p++;
  return p;
}

struct FastScan {
  const char* end = nullptr;  // just past the container; null when declined
  // White space to drop or characters to escape were seen: the text is not
  // already in compact output form.
  bool dirty = false;
};

// The object or array that starts at p ('{' or '['), read no further than e.
// At most max_depth containers may be open at once.
FastScan FastScanContainer(const char* p, const char* e, int max_depth);

// Turns the fast check off and on; tests compare both paths with it.
void SetFastScanEnabled(bool on);

}  // namespace zelto::detail
