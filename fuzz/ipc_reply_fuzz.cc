// Fuzzes the decoding of the adapter's reply lines, as the hello, execution
// and documentation round trips read them. Every line must end in a value or
// an error, never a crash; a returned raw value must be valid compact JSON
// that compacts to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/invoke/pyzelto.h"
#include "base/json.h"

namespace {

void check_raw(const zelto::Result<zelto::RawJson>& r) {
  if (!r) {
    if (!r.error()) std::abort();  // a failure always carries an error
    return;
  }
  if (r->empty()) return;  // the member was missing
  auto again = zelto::compact_json(r->text());
  if (!again || *again != r->text()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)zelto::invoke::HelloOutcome(line);
  check_raw(zelto::invoke::ExecutionOutcome(std::string(line)));
  check_raw(zelto::invoke::DocsOutcome(line));
  return 0;
}
