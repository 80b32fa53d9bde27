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

void CheckRaw(const zelto::Result<zelto::RawJson>& r) {
  if (!r) {
    if (!r.error()) std::abort();  // a failure always carries an error
    return;
  }
  if (r->empty()) return;  // the member was missing
  auto again = zelto::CompactJson(r->Text());
  if (!again || *again != r->Text()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)zelto::invoke::HelloOutcome(line);
  CheckRaw(zelto::invoke::ExecutionOutcome(std::string(line)));
  CheckRaw(zelto::invoke::DocsOutcome(line));
  return 0;
}
