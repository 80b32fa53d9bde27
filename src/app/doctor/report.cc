// The doctor's report in text and JSON, and the small pieces of knowledge
// its checks share.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "app/doctor/doctor.h"
#include "app/platform/urls.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/strings.h"

namespace zelto::doctor {

const char* StatusName(Status s) {
  switch (s) {
    case Status::kOk:
      return "ok";
    case Status::kWarn:
      return "warn";
    case Status::kFail:
      return "fail";
    case Status::kSkip:
      return "skip";
  }
  // Reached only for a value outside the four enumerators, for example one made by a cast; it is
  // reported as a failure.
  return "fail";
}

bool Report::Passed() const {
  for (const auto& c : checks) {
    // Uses the same rule as the count in FormatText, so the "ok" field and the summary line always
    // agree.
    if (c.status == Status::kFail || c.status == Status::kSkip) return false;
  }
  return true;
}

std::string FormatText(const Report& r) {
  std::string out;
  size_t failed = 0;
  for (const auto& c : r.checks) {
    std::string status = StatusName(c.status);
    // Pads to five columns, so "ok" becomes "ok   ". Every name has at most four letters, so at
    // least one space always separates it from the check's name.
    status.resize(5, ' ');
    // Details quote files and answers from outside: one line each, always.
    // Details quote answers from outside, which may echo a credential.
    out += status + c.name + ": " + EscapeControl(RedactHeld(c.detail));
    // The fix gets the same redaction and escaping as the detail.
    if (!c.fix.empty()) out += " (fix: " + EscapeControl(RedactHeld(c.fix)) + ")";
    out += "\n";
    if (c.status == Status::kFail || c.status == Status::kSkip) failed++;
  }
  if (failed == 0) {
    out += "all " + std::to_string(r.checks.size()) + " checks passed\n";
  } else {
    out += std::to_string(failed) + " of " + std::to_string(r.checks.size()) +
           " checks did not pass\n";
  }
  return out;
}

std::string FormatJson(const Report& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("ok").Boolean(r.Passed());
  w.Key("checks").BeginArray();
  for (const auto& c : r.checks) {
    w.BeginObject();
    w.Key("id").String(c.id);
    w.Key("name").String(c.name);
    w.Key("status").String(StatusName(c.status));
    w.Key("detail").String(RedactHeld(c.detail));
    if (!c.fix.empty()) w.Key("fix").String(RedactHeld(c.fix));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return IndentJson(w.Str()) + "\n";
}

std::optional<std::chrono::seconds> ClockOffset(const std::string& date,
                                                std::chrono::system_clock::time_point local) {
  std::tm tm{};
  // The literal " GMT" must match, so a value without a zone fails. A non-null end that is not at
  // the terminator means trailing text, which is also rejected.
  const char* end = ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, whatever the local zone is.
  std::time_t server = ::timegm(&tm);
  // -1 is timegm's error value; the one real instant it also stands for is rejected along with it.
  if (server == -1) return std::nullopt;
  auto ours = std::chrono::duration_cast<std::chrono::seconds>(local.time_since_epoch());
  // A positive result means the server is ahead. The cast above truncates any fraction of a second
  // in local.
  return std::chrono::seconds(server) - ours;
}

std::string RuntimeOf(const std::string& invoker_label) {
  if (invoker_label == platform::kInvokerPyzelto) return "python3";
  return "";
}

std::string FindExecutable(const std::string& name, const std::string& search_path) {
  size_t start = 0;
  // The <= check lets the loop read the entry after the last colon, even an empty one. For
  // example, "a::b" yields "a", "", "b", and start then reaches size + 1, which ends the loop.
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string dir = search_path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    struct stat st {};
    // stat follows symlinks, S_ISREG rules out directories, and access checks that this process
    // may execute the file.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

}  // namespace zelto::doctor
