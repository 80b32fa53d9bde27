// The floating-point comparison hooks of g++'s -fsanitize-coverage=trace-cmp,
// for the programs of a fuzzing build that are not fuzz targets (the tests):
// weak, so that a fuzz target's own definitions win.
extern "C" {
__attribute__((weak, no_instrument_function)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((weak, no_instrument_function)) void __sanitizer_cov_trace_cmpd(double, double) {}
}
