/*
 * Defines the program's flag records and registers them with a CLI11 command through FlagSet.
 * Every Add sets its target to a starting value before registering, so an option the command line
 * leaves out keeps that value. String flags also leave a Rule behind, which Check reads after
 * parsing to enforce choices and required values. Repeated string and integer flags take their
 * last value.
 */
#include "app/cli/flags.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "app/platform/urls.h"
#include "base/strings.h"

namespace zelto::cli {

const StrFlag kZeltoUrlFlag{"zelto-url", "",
                            "Zelto URL override. Defaults to the Zelto URL for the platform "
                            "environment.",
                            ""};
const StrFlag kControlPlaneUrlFlag{"control-plane-url", "",
                                   "Control plane URL override. Defaults to the control plane URL "
                                   "for the platform environment.",
                                   ""};
const StrFlag kGatewayUrlFlag{"gateway-url", "",
                              "Agent Gateway URL override. Defaults to the agent gateway URL for "
                              "the platform environment.",
                              ""};
// Starts at the platform's default rather than empty, so a hint can leave that value out.
const StrFlag kPlatformEnvFlag{"platform-env", platform::kDefaultPlatformEnv,
                               "Environment used to determine the platform URLs.", ""};
// The key appears in Check's message when a required value is blank: "--id [service_id] required".
const StrFlag kServiceIdFlag{"id", "", "ID of the service.", "service_id"};
const StrFlag kNamespaceFlag{"namespace", "", "Namespace of the service.", "namespace"};
const StrFlag kServiceNameFlag{"name", "", "Name of the service.", "service_name"};
const StrFlag kInvokerFlag{"invoker", "", "Invoker label for this service; one of: pyzelto.",
                           "invoker"};
// The record has no default, so each command supplies its own through AddWithDefault; the choices
// make Check refuse anything but text or json.
const StrFlag kOutputFlag{"output", "", "Output format: text or json.", "", kTextOrJson};
const StrFlag kLogFormatFlag{"log-format", "text", "Log format: text or json.", "", kTextOrJson};
const StrFlag kLogLevelFlag{"log-level", "info", "Log level: debug, info, warn, or error.", ""};
const IntFlag kMaxExecutionsFlag{"max-executions", 0,
                                 "Stop after claiming this many executions; 0 means no limit"};
const BoolFlag kLogStderrFlag{"log-stderr", "", false,
                              "Log to stderr; required when spawned by a language adapter"};
const BoolFlag kNoDebugLogFileFlag{"no-debug-logf", "", false, "Skip writing the debug log file."};
const BoolFlag kQuietFlag{"quiet", "q", false, "Log at error level. Overrides --log-level."};
const BoolFlag kVerboseFlag{"verbose", "v", false, "Log at debug level. Overrides --log-level."};
const BoolFlag kExitWhenIdleFlag{
    "exit-when-idle", "", false,
    "Skip waiting for work, exit immediately when the queue is empty."};
const BoolFlag kNoAuthFlag{
    "no-auth", "", false,
    "Skip authentication; apply this setting only if the platform is also skipping auth"};
const BoolFlag kNoBrowserFlag{"no-browser", "", false,
                              "Authenticate only via the ZELTO_SESSION_TOKEN env var"};
const BoolFlag kNoKeychainFlag{"no-keychain", "", false,
                               "Skip the OS keychain and read credentials from the credentials "
                               "file; apply this setting on a host with no keychain"};
const BoolFlag kOnceFlag{"once", "", false,
                         "Handle at most one execution and exit; shorthand for --exit-when-idle "
                         "--max-executions 1"};
namespace {

// The caller has already set target, so only the usage passed in differs between Add and
// AddWithDefault.
void AddString(CLI::App* app, const StrFlag& f, std::string* target, std::string usage) {
  // A flag given twice takes its last value, so that an adapter can append a
  // flag to a base command line.
  CLI::Option* o = app->add_option("--" + std::string(f.name), *target, std::move(usage))
                       ->type_name("string")
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Shown in the help only; the target already holds the starting value.
  if (!target->empty()) o->default_str(*target);
}

// "a", "a or b", "a, b, or c".
std::string JoinChoices(std::span<const std::string_view> choices) {
  // With two choices the separator is " or "; with more, ", " goes between items and ", or "
  // before the last. So {text, json} gives "text or json", and {a, b, c} gives "a, b, or c".
  std::string out;
  for (size_t i = 0; i < choices.size(); i++) {
    if (i > 0) out += choices.size() == 2 ? " or " : (i + 1 == choices.size() ? ", or " : ", ");
    out += choices[i];
  }
  return out;
}

}  // namespace

// Sets the target before registering, and keeps a Rule pointing at the record and the target; both
// must stay alive until Check runs.
void FlagSet::Add(const StrFlag& f, std::string* target, Need need) {
  *target = std::string(f.default_value);
  std::string usage(f.usage);
  if (need == Need::kRequired) usage += " (required)";
  AddString(command_, f, target, std::move(usage));
  rules_.push_back({&f, target, need});
}

void FlagSet::AddWithDefault(const StrFlag& f, std::string* target, std::string_view def) {
  *target = std::string(def);
  AddString(command_, f, target, std::string(f.usage));
  rules_.push_back({&f, target, Need::kOptional});
}

// Two passes: every choice rule is tested before any required rule, so a bad --output is reported
// even when --id is also missing.
Error FlagSet::Check() const {
  for (const Rule& r : rules_) {
    if (r.flag->choices.empty()) continue;
    // Matched exactly, without trimming: " json" is refused.
    if (std::find(r.flag->choices.begin(), r.flag->choices.end(), *r.value) ==
        r.flag->choices.end()) {
      return Error::New("--" + std::string(r.flag->name) + " must be " +
                        JoinChoices(r.flag->choices));
    }
  }
  for (const Rule& r : rules_) {
    // Blank means empty after TrimSpace, so a value of only spaces fails like an absent one.
    if (r.need == Need::kRequired && TrimSpace(*r.value).empty()) {
      return Error::New("--" + std::string(r.flag->name) + " [" + std::string(r.flag->key) +
                        "] required");
    }
  }
  return Error();
}

// A custom callback parses the last value given and refuses one beyond the 64-bit range rather
// than taking the clamped limit.
void FlagSet::Add(const IntFlag& f, int64_t* target) {
  *target = f.default_value;
  std::string flag = "--" + std::string(f.name);
  CLI::callback_t parse = [target, flag](const CLI::results_t& values) {
    const std::string& text = values.back();  // the last one given wins
    int64_t v = 0;
    // Returning false lets CLI11 raise its own conversion error, for text such as "abc".
    if (!CLI::detail::lexical_cast(text, v)) return false;  // the parser's conversion error
    // The parser's conversion clamps a value beyond the 64-bit range to its
    // limit; such a value is refused instead of being taken as another one.
    errno = 0;
    (void)std::strtoll(text.c_str(), nullptr, 0);
    // Only errno is read. It was cleared first so that an earlier ERANGE cannot carry over, and
    // strtoll sets it for text such as 9223372036854775808, one past the 64-bit maximum.
    if (errno == ERANGE) {
      throw CLI::ConversionError("value " + text + " for " + flag +
                                 " is out of the range of a 64-bit integer");
    }
    *target = v;
    return true;
  };
  // One value per occurrence; repeats resolve to the last.
  command_->add_option(flag, parse, std::string(f.usage))
      ->type_name("int")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void FlagSet::Add(const BoolFlag& f, bool* target) {
  *target = f.default_value;
  std::string names = "--" + std::string(f.name);
  // With a shorthand the name list reads "-q,--quiet", the form CLI11 takes for an option with two
  // names.
  if (!f.shorthand.empty()) names = "-" + std::string(f.shorthand) + "," + names;
  command_->add_flag(names, *target, std::string(f.usage));
}

void FlagSet::AddUrlFlags(UrlValues* v) {
  // All four are optional; --platform-env starts at its record's default, and the URL targets
  // start empty.
  Add(kZeltoUrlFlag, &v->zelto_url);
  Add(kControlPlaneUrlFlag, &v->control_plane_url);
  Add(kGatewayUrlFlag, &v->gateway_url);
  Add(kPlatformEnvFlag, &v->platform_env);
}

}  // namespace zelto::cli
