#include "app/cli/flags.h"

#include <cerrno>
#include <cstdlib>

#include "app/constants/urls.h"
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
const StrFlag kPlatformEnvFlag{"platform-env", constants::kDefaultPlatformEnv,
                               "Environment used to determine the platform URLs.", ""};
const StrFlag kServiceIdFlag{"id", "", "ID of the service.", "service_id"};
const StrFlag kNamespaceFlag{"namespace", "", "Namespace of the service.", "namespace"};
const StrFlag kServiceNameFlag{"name", "", "Name of the service.", "service_name"};
const StrFlag kInvokerFlag{"invoker", "", "Invoker label for this service; one of: pyzelto.",
                           "invoker"};
const StrFlag kOutputFlag{"output", "", "Output format: text or json.", ""};
const StrFlag kLogFormatFlag{"log-format", "text", "Log format: text or json.", ""};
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
const StrFlag kStatusAddrFlag{"status-addr", "",
                              "Serve /healthz, /readyz, /metrics and a live page of executions "
                              "at HOST:PORT (port 0 picks one); also ZELTO_STATUS_ADDR",
                              ""};
const BoolFlag kStatusBodiesFlag{"status-bodies", "", false,
                                 "Keep payloads and responses (redacted, cut short, in memory "
                                 "only) for the status page; also ZELTO_STATUS_BODIES=1"};

namespace {
void AddString(CLI::App* app, const StrFlag& f, std::string* target, std::string usage) {
  // A flag given twice takes its last value, so that an adapter can append a
  // flag to a base command line.
  CLI::Option* o = app->add_option("--" + std::string(f.name), *target, std::move(usage))
                       ->type_name("string")
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Shown in the help only; the target already holds the starting value.
  if (!target->empty()) o->default_str(*target);
}
}  // namespace

void StrFlag::Register(CLI::App* flag_set, std::string* target) const {
  *target = std::string(default_value);
  AddString(flag_set, *this, target, std::string(usage));
}

void StrFlag::RegisterRequired(CLI::App* flag_set, std::string* target) const {
  *target = std::string(default_value);
  AddString(flag_set, *this, target, std::string(usage) + " (required)");
}

void StrFlag::RegisterWithDefault(CLI::App* flag_set, std::string* target,
                                  std::string_view def) const {
  *target = std::string(def);
  AddString(flag_set, *this, target, std::string(usage));
}

Result<std::string> StrFlag::Require(std::string_view value) const {
  std::string v = TrimSpace(value);
  if (v.empty()) {
    return Fail(Error::New("--" + std::string(name) + " [" + std::string(key) + "] required"));
  }
  return v;
}

void IntFlag::Register(CLI::App* flag_set, int64_t* target) const {
  *target = default_value;
  std::string flag = "--" + std::string(name);
  CLI::callback_t parse = [target, flag](const CLI::results_t& values) {
    const std::string& text = values.back();  // the last one given wins
    int64_t v = 0;
    if (!CLI::detail::lexical_cast(text, v)) return false;  // the parser's conversion error
    // The parser's conversion clamps a value beyond the 64-bit range to its
    // limit; such a value is refused instead of being taken as another one.
    errno = 0;
    (void)std::strtoll(text.c_str(), nullptr, 0);
    if (errno == ERANGE) {
      throw CLI::ConversionError("value " + text + " for " + flag +
                                 " is out of the range of a 64-bit integer");
    }
    *target = v;
    return true;
  };
  flag_set->add_option(flag, parse, std::string(usage))
      ->type_name("int")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void BoolFlag::Register(CLI::App* flag_set, bool* target) const {
  *target = default_value;
  std::string names = "--" + std::string(name);
  if (!shorthand.empty()) names = "-" + std::string(shorthand) + "," + names;
  flag_set->add_flag(names, *target, std::string(usage));
}

void RegisterURLFlags(CLI::App* flag_set, URLValues* v) {
  kZeltoUrlFlag.Register(flag_set, &v->zelto_url);
  kControlPlaneUrlFlag.Register(flag_set, &v->control_plane_url);
  kGatewayUrlFlag.Register(flag_set, &v->gateway_url);
  kPlatformEnvFlag.Register(flag_set, &v->platform_env);
}

}  // namespace zelto::cli
