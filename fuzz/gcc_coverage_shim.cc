// Coverage for libFuzzer under g++, which lacks the instrumentation that
// libFuzzer reads. Every instrumented function entry (-finstrument-functions)
// bumps an 8-bit counter chosen by the function and its call site, which
// libFuzzer takes as inline 8-bit counters; comparisons come from g++'s
// trace-cmp hooks, floating-point ones dropped.
#include <cstddef>
#include <cstdint>

namespace {
constexpr size_t kCounters = 1 << 16;
uint8_t counters[kCounters];
uintptr_t pcs[kCounters * 2];
}  // namespace

extern "C" {
void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
void __sanitizer_cov_pcs_init(const uintptr_t* start, const uintptr_t* stop);

__attribute__((no_instrument_function, constructor)) static void register_counters() {
  for (size_t i = 0; i < kCounters; i++) pcs[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  __sanitizer_cov_pcs_init(pcs, pcs + 2 * kCounters);
}

__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* fn, void* site) {
  uintptr_t h = reinterpret_cast<uintptr_t>(fn) * 31 + reinterpret_cast<uintptr_t>(site);
  h ^= h >> 17;
  counters[h & (kCounters - 1)]++;
}
__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {}

void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
