// doctor: checks, in a fixed order, what a service needs on this machine
// (its configuration file, the credential store and what it caches, the
// platform API, the gateway and the adapter's runtime) and says for each
// failure what to do. Reads only: it writes no file, keyring item or
// platform resource, and never prints a secret.
//
// Runs on the calling thread, one check at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/keychain/keyring.h"
#include "base/context.h"
#include "sdk/httputils/http.h"

namespace zelto::doctor {

enum class Status {
  kOk,
  kWarn,  // works, with something worth knowing; does not fail the run
  kFail,
  kSkip,  // not checked: a check it depends on failed
};

// "ok", "warn", "fail", "skip".
const char* StatusName(Status s);

struct Check {
  std::string id;    // stable, for machines: "config", "credential_store", ...
  std::string name;  // for people: "configuration file", ...
  Status status = Status::kOk;
  std::string detail;
  std::string fix;  // what to do; set for kFail and for some kWarn
};

struct Report {
  std::vector<Check> checks;
  // True when no check failed or was skipped.
  bool Passed() const;
};

struct Options {
  std::string config_path;  // the project's zelto.service.json
  bool no_keychain = false;
  // The keyring to ask; null: the Secret Service (unless no_keychain).
  std::shared_ptr<const keychain::Keyring> keyring;
  // Platform requests go through this client.
  const httputils::HttpClient* http = nullptr;
  // The directories searched for the adapter's runtime (a PATH value).
  std::string search_path;
  std::function<std::chrono::system_clock::time_point()> clock;  // null: the system clock
};

// Runs every check in order.
Report Diagnose(const Context& ctx, const Options& o);

// One line per check: the status, the check's name and detail, and for a
// failure or warning with a fix, the fix; then a summary line.
std::string FormatText(const Report& r);

// {"ok":bool,"checks":[{"id","name","status","detail","fix"}...]}, indented
// two spaces, with a final line break; "fix" is left out when empty.
std::string FormatJson(const Report& r);

// The offset of the server's clock from ours, from an HTTP Date header value
// (IMF-fixdate) and the local time the answer came; nullopt when the value
// does not parse.
std::optional<std::chrono::seconds> ClockOffset(const std::string& date,
                                                std::chrono::system_clock::time_point local);

// The adapter's runtime of an invoker label: "python3" for pyzelto; empty
// for a label without one.
std::string RuntimeOf(const std::string& invoker_label);

// The first executable called name in the directories of search_path, or
// empty.
std::string FindExecutable(const std::string& name, const std::string& search_path);

}  // namespace zelto::doctor
