// Fuzzes the decoding of executions as the agent gateway client receives
// them: the first JSON value of a claim's body, decoded into an Execution.
// Whatever decodes must encode to a form that decodes and encodes to the
// same text again. The one-pass scan of the body must agree with scanning the
// value alone, and a member it calls canonical must be its own compact form.
// The scanner's fast check of containers must agree with its general path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_fast.h"
#include "sdk/models/execution.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  {
    auto both = [&](auto f) {
      zelto::detail::SetFastScanEnabled(false);
      auto general = f();
      zelto::detail::SetFastScanEnabled(true);
      if (f() != general) std::abort();
    };
    both([&] {
      auto c = zelto::CompactJson(body);
      return c ? *c : "error: " + c.error().Message();
    });
    both([&] {
      auto r = zelto::ScanObject(body, zelto::ScanOptions{.first_value = true, .expand = {}});
      if (!r) return "error: " + r.error().Message();
      std::string out = std::to_string(r->end);
      for (const auto& m : r->members) {
        out += "|" + m.key + "=" + std::string(m.value) + (m.canonical ? "+" : "-");
      }
      return out;
    });
  }
  auto end = zelto::ScanFirstValue(body);
  if (!end) return 0;
  static constexpr std::string_view kExpand[] = {"execution_event", "payload"};
  auto scanned =
      zelto::ScanObject(body, zelto::ScanOptions{.first_value = true, .expand = kExpand});
  if (scanned && scanned->end != *end) std::abort();
  if (scanned) {
    auto check = [](const zelto::RawMember& m) {
      auto compact = zelto::CompactJson(m.value);
      if (!compact || (*compact == m.value) != m.canonical) std::abort();
    };
    for (const auto& m : scanned->members) {
      check(m);
      for (const auto& c : m.members) check(c);
    }
  }
  auto first = zelto::models::DecodeExecution(body.substr(0, *end));
  if (scanned && body[body.find_first_not_of(" \t\r\n")] == '{') {
    auto members = zelto::models::DecodeExecutionMembers(scanned->members);
    if (members.has_value() != first.has_value()) std::abort();
    // Only checking an answer (raw members skipped) reaches the same verdict.
    auto checked =
        zelto::models::DecodeExecutionMembers(scanned->members, zelto::models::RawMembers::kSkip);
    if (checked.has_value() != first.has_value()) std::abort();
    if (first &&
        zelto::models::EncodeExecution(*members) != zelto::models::EncodeExecution(*first)) {
      std::abort();
    }
  }
  if (!first) return 0;
  std::string once = zelto::models::EncodeExecution(*first);
  auto again = zelto::models::DecodeExecution(once);
  if (!again) std::abort();  // our own output must decode
  if (zelto::models::EncodeExecution(*again) != once) std::abort();
  return 0;
}
