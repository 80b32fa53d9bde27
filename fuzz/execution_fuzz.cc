// Fuzzes the decoding of executions as the agent gateway client receives
// them: the first JSON value of a claim's body, decoded into an Execution.
// Whatever decodes must encode to a form that decodes and encodes to the
// same text again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "sdk/models/execution.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto end = zelto::scan_first_value(body);
  if (!end) return 0;
  auto first = zelto::models::DecodeExecution(body.substr(0, *end));
  if (!first) return 0;
  std::string once = zelto::models::EncodeExecution(*first);
  auto again = zelto::models::DecodeExecution(once);
  if (!again) std::abort();  // our own output must decode
  if (zelto::models::EncodeExecution(*again) != once) std::abort();
  return 0;
}
