#include "base/json_fast.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZELTO_JSON_FAST_AVX2 1
#endif

namespace zelto::detail {

namespace {

std::atomic<bool> g_enabled{true};

#if ZELTO_JSON_FAST_AVX2

// Containers open at once that the fast check follows; deeper input is left
// to the general path.
constexpr int kMaxOpen = 256;

inline bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The end of the number or literal at p, which must end by e; null when
// there is none.
const char* ScalarEnd(const char* p, const char* e) {
  switch (*p) {
    case 't':
      return e - p >= 4 && std::memcmp(p, "true", 4) == 0 ? p + 4 : nullptr;
    case 'f':
      return e - p >= 5 && std::memcmp(p, "false", 5) == 0 ? p + 5 : nullptr;
    case 'n':
      return e - p >= 4 && std::memcmp(p, "null", 4) == 0 ? p + 4 : nullptr;
    default:
      break;
  }
  if (*p == '-' && ++p == e) return nullptr;
  if (*p == '0') {
    p++;
  } else if (*p >= '1' && *p <= '9') {
    do p++;
    while (p < e && IsDigit(*p));
  } else {
    return nullptr;
  }
  if (p < e && *p == '.') {
    if (++p == e || !IsDigit(*p)) return nullptr;
    do p++;
    while (p < e && IsDigit(*p));
  }
  if (p < e && (*p == 'e' || *p == 'E')) {
    p++;
    if (p < e && (*p == '+' || *p == '-')) p++;
    if (p == e || !IsDigit(*p)) return nullptr;
    do p++;
    while (p < e && IsDigit(*p));
  }
  return p;
}

// One bit per byte of a 64-byte block, for each class the check needs.
struct Block {
  uint64_t quote;
  uint64_t backslash;
  uint64_t op;    // { } [ ] , :
  uint64_t ctl;   // below 0x20
  uint64_t html;  // < > & and 0xE2, which output escapes (0xE2 only before 80 A8/A9)
};

[[gnu::target("avx2")]] inline uint64_t Bits(__m256i lo, __m256i hi) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
         static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

[[gnu::target("avx2")]] inline __m256i Eq(__m256i v, char c) {
  return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c));
}

[[gnu::target("avx2")]] inline void ClassifyHalf(__m256i v, __m256i out[5]) {
  // '[' and ']' are '{' and '}' with bit 5 cleared; '<' is '>' with bit 1.
  const __m256i lower = _mm256_or_si256(v, _mm256_set1_epi8(0x20));
  out[0] = Eq(v, '"');
  out[1] = Eq(v, '\\');
  out[2] = _mm256_or_si256(_mm256_or_si256(Eq(lower, '{'), Eq(lower, '}')),
                           _mm256_or_si256(Eq(v, ','), Eq(v, ':')));
  out[3] = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
  out[4] = _mm256_or_si256(
      _mm256_or_si256(Eq(_mm256_or_si256(v, _mm256_set1_epi8(0x02)), '>'), Eq(v, '&')),
      Eq(v, static_cast<char>(0xE2)));
}

[[gnu::target("avx2")]] inline Block Classify(const char* p) {
  __m256i lo[5], hi[5];
  ClassifyHalf(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), lo);
  ClassifyHalf(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), hi);
  return {Bits(lo[0], hi[0]), Bits(lo[1], hi[1]), Bits(lo[2], hi[2]), Bits(lo[3], hi[3]),
          Bits(lo[4], hi[4])};
}

// The bytes that follow a backslash which is not itself escaped. carry is
// set when the previous block ended in such a backslash, and is updated for
// the next block. A run of backslashes escapes the byte after it when the
// run is odd; adding the run's first bit to the run carries to that byte,
// and the run's parity is the parity of where it starts and ends.
inline uint64_t EscapedBytes(uint64_t backslash, uint64_t& carry) {
  constexpr uint64_t kEven = 0x5555555555555555ULL;
  const uint64_t bs = backslash & ~carry;  // an escaped backslash starts nothing
  const uint64_t starts = bs & ~(bs << 1);
  const uint64_t even_ends = (bs + (starts & kEven)) & ~bs;
  uint64_t odd_sum = 0;
  const bool out = __builtin_add_overflow(bs, starts & ~kEven, &odd_sum);
  const uint64_t odd_ends = odd_sum & ~bs;
  const uint64_t escaped = (even_ends & ~kEven) | (odd_ends & kEven) | carry;
  carry = out ? 1 : 0;
  return escaped;
}

// Bit i set when an odd number of bits 0..i are set.
inline uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Whether the bytes in mask (offsets from p) hold something output escapes.
bool HtmlDirty(uint64_t mask, const char* blk, const char* p, const char* e) {
  for (; mask; mask &= mask - 1) {
    int i = __builtin_ctzll(mask);
    if (static_cast<unsigned char>(blk[i]) != 0xE2) return true;
    const char* q = p + i;
    if (e - q > 2 && static_cast<unsigned char>(q[1]) == 0x80 &&
        (static_cast<unsigned char>(q[2]) == 0xA8 || static_cast<unsigned char>(q[2]) == 0xA9)) {
      return true;
    }
  }
  return false;
}

// Control bytes inside strings, backslashes outside them and escapes other
// than JSON's, among the bytes in mask.
bool BytesOk(const Block& b, uint64_t escaped, uint64_t in_str, uint64_t mask, const char* blk,
             const char* p, const char* e) {
  if ((b.ctl & in_str & mask) || (b.backslash & ~in_str & mask)) return false;
  for (uint64_t m = escaped & mask; m; m &= m - 1) {
    const int i = __builtin_ctzll(m);
    const char c = blk[i];
    if (c == 'u') {
      const char* h = p + i + 1;
      if (e - h < 4 || !IsHex(h[0]) || !IsHex(h[1]) || !IsHex(h[2]) || !IsHex(h[3])) {
        return false;
      }
    } else if (c != '"' && c != '\\' && c != '/' && c != 'b' && c != 'f' && c != 'n' && c != 'r' &&
               c != 't') {
      return false;
    }
  }
  return true;
}

// The input is read 64 bytes at a time into bit masks; strings are found
// from the quotes that no backslash escapes, and only the structural bytes
// outside strings and the quotes are then visited one by one.
class Tokens {
 public:
  [[gnu::target("avx2")]] Tokens(const char* start, const char* e) : p_(start), e_(e) { Load(); }

  // The next token and its byte; false at the end of the input or when the
  // bytes of a block just left are not acceptable.
  [[gnu::target("avx2"), gnu::always_inline]] bool next(const char*& t, char& c) {
    while (tok_ == 0) {
      if (!Advance()) return false;
    }
    const int i = __builtin_ctzll(tok_);
    tok_ &= tok_ - 1;
    t = p_ + i;
    c = blk_[i];
    return true;
  }

  // Checks the bytes of the last block up to t, the container's last byte.
  bool Finish(const char* t, bool* dirty) {
    const auto i = static_cast<unsigned>(t - p_);
    const uint64_t upto = i == 63 ? ~0ULL : (2ULL << i) - 1;
    if (!BytesOk(b_, escaped_, in_str_, upto, blk_, p_, e_)) return false;
    if (!*dirty) *dirty = HtmlDirty(b_.html & in_str_ & upto, blk_, p_, e_);
    return true;
  }

  bool DirtyStrings() const { return dirty_; }

 private:
  [[gnu::target("avx2")]] void Load() {
    blk_ = p_;
    if (e_ - p_ < 64) {
      // The last bytes, padded with white space, which holds no token.
      const auto left = static_cast<size_t>(e_ - p_);
      std::memcpy(tail_, p_, left);
      std::memset(tail_ + left, ' ', 64 - left);
      blk_ = tail_;
    }
    b_ = Classify(blk_);
    escaped_ = (b_.backslash | esc_carry_) ? EscapedBytes(b_.backslash, esc_carry_) : 0;
    const uint64_t quotes = b_.quote & ~escaped_;
    in_str_ = PrefixXor(quotes) ^ in_carry_;
    in_carry_ = static_cast<uint64_t>(static_cast<int64_t>(in_str_) >> 63);
    tok_ = (b_.op & ~in_str_) | quotes;
  }

  [[gnu::target("avx2")]] bool Advance() {
    if (!BytesOk(b_, escaped_, in_str_, ~0ULL, blk_, p_, e_)) return false;
    if (!dirty_) dirty_ = HtmlDirty(b_.html & in_str_, blk_, p_, e_);
    if (e_ - p_ <= 64) return false;
    p_ += 64;
    Load();
    return true;
  }

  const char* p_;  // the block
  const char* e_;
  const char* blk_ = nullptr;  // its bytes (p_, or tail_ for the last few)
  Block b_{};
  uint64_t escaped_ = 0;
  uint64_t in_str_ = 0;
  uint64_t tok_ = 0;
  uint64_t esc_carry_ = 0;  // the next block's first byte is escaped
  uint64_t in_carry_ = 0;   // all ones when the block ended inside a string
  bool dirty_ = false;      // a string holds something output escapes
  alignas(32) char tail_[64];
};

// Bytes between two tokens where no value belongs: white space only. Only
// called for a gap that is not empty, so any answer but an error is dirty.
inline bool blank(const char* from, const char* to, bool* dirty) {
  while (from < to && IsWs(*from)) from++;
  *dirty = true;
  return from == to;
}

// Whether [from, to) is a whole integer without sign, fraction or exponent,
// checked sixteen bytes at once: numbers vary in length, and a loop over
// their digits would mispredict its exit on most of them.
[[gnu::target("avx2")]] inline bool PlainInteger(const char* from, const char* to, const char* e) {
  const auto len = static_cast<size_t>(to - from);
  if (len > 16 || e - from < 16 || *from < '1' || *from > '9') return false;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  const __m128i nine = _mm_set1_epi8(9);
  const auto digits =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, nine), d)));
  const unsigned want = (1u << len) - 1;
  return (digits & want) == want;
}

// Bytes between two tokens where a value belongs: white space, or exactly
// one number or literal with white space around it. *scalar tells which.
[[gnu::target("avx2")]] inline bool ValueGap(const char* from, const char* to, const char* e,
                                             bool* dirty, bool* scalar) {
  if (PlainInteger(from, to, e)) {
    *scalar = true;
    return true;
  }
  const char* q = from;
  while (q < to && IsWs(*q)) q++;
  if (q != from) *dirty = true;
  *scalar = q != to;
  if (!*scalar) return true;
  q = ScalarEnd(q, to);
  if (!q) return false;
  const char* r = q;
  while (r < to && IsWs(*r)) r++;
  if (r != q) *dirty = true;
  return r == to;
}

// The grammar, one label per place in it; the tokens arrive in order, and
// what lies between two of them is checked on the bytes themselves.
[[gnu::target("avx2")]] FastScan ScanAvx2(const char* start, const char* e, int max_depth) {
  const int limit = max_depth < kMaxOpen ? max_depth : kMaxOpen;
  char open[kMaxOpen];
  int depth = 0;
  bool dirty = false;
  bool scalar = false;
  Tokens tokens(start, e);
  const char* t = nullptr;
  const char* cursor = start;  // first byte after the last token (outside strings)
  char c = 0;

#define ZELTO_NEXT()               \
  if (!tokens.next(t, c)) return { \
    }
#define ZELTO_BLANK()                                    \
  if (cursor != t && !blank(cursor, t, &dirty)) return { \
    }

  ZELTO_NEXT();
open_container:
  if (depth >= limit) return {};
  open[depth++] = c;
  cursor = t + 1;
  if (c == '[') goto array_first;
  // object_first:
  ZELTO_NEXT();
  ZELTO_BLANK();
  if (c == '}') goto close;
  if (c != '"') return {};
key:             // at a key's opening quote
  ZELTO_NEXT();  // its closing quote
  cursor = t + 1;
  ZELTO_NEXT();
  ZELTO_BLANK();
  if (c != ':') return {};
  cursor = t + 1;
  // value:
  ZELTO_NEXT();
  if (cursor != t) {
    if (!ValueGap(cursor, t, e, &dirty, &scalar)) return {};
    if (scalar) goto after_value_token;
  }
value_token:
  if (c == '"') {
    ZELTO_NEXT();  // the closing quote
    cursor = t + 1;
    goto after_value;
  }
  if (c == '{' || c == '[') goto open_container;
  return {};
array_first:
  ZELTO_NEXT();
  if (cursor != t) {
    if (!ValueGap(cursor, t, e, &dirty, &scalar)) return {};
    if (scalar) goto after_value_token;
  }
  if (c == ']') goto close;
  goto value_token;
after_value:
  ZELTO_NEXT();
  ZELTO_BLANK();
after_value_token:
  if (c == ',') {
    cursor = t + 1;
    ZELTO_NEXT();
    if (open[depth - 1] == '[') {
      if (cursor != t) {
        if (!ValueGap(cursor, t, e, &dirty, &scalar)) return {};
        if (scalar) goto after_value_token;
      }
      goto value_token;
    }
    ZELTO_BLANK();
    if (c != '"') return {};
    goto key;
  }
  if (c != (open[depth - 1] == '{' ? '}' : ']')) return {};
close:
  cursor = t + 1;
  if (--depth > 0) goto after_value;
#undef ZELTO_NEXT
#undef ZELTO_BLANK
  if (!tokens.Finish(t, &dirty)) return {};
  return {t + 1, dirty || tokens.DirtyStrings()};
}

#endif

}  // namespace

FastScan FastScanContainer(const char* p, const char* e, int max_depth) {
#if ZELTO_JSON_FAST_AVX2
  static const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
  if (kHaveAvx2 && g_enabled.load(std::memory_order_relaxed)) return ScanAvx2(p, e, max_depth);
#else
  (void)p;
  (void)e;
  (void)max_depth;
#endif
  return {};
}

void SetFastScanEnabled(bool on) { g_enabled.store(on); }

}  // namespace zelto::detail
