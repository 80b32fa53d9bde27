// The shared flag vocabulary: one record per flag, registered the same way
// by every command that takes it.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelto::cli {

struct StrFlag {
  std::string_view name;
  std::string_view default_value;
  std::string_view usage;
  std::string_view key;  // service-configuration key, shown when a required value is missing
  // The values the flag accepts, as its error names them; empty: any value.
  std::span<const std::string_view> choices = {};
};

struct IntFlag {
  std::string_view name;
  int64_t default_value;
  std::string_view usage;
};

struct BoolFlag {
  std::string_view name;
  std::string_view shorthand;
  bool default_value;
  std::string_view usage;
};

struct UrlValues {
  std::string zelto_url;
  std::string control_plane_url;
  std::string gateway_url;
  std::string platform_env;
};

// Whether a command needs a string flag's value.
enum class Need { kOptional, kRequired };

// The flags of one command: each added to the command the way its record
// says, with the rules it carries (its choices, whether the command needs
// it) checked once the parser has taken the command line, so that the
// parser's own errors come first. Holds pointers to the records (constants
// of the program) and to the targets: it lives with the options struct that
// owns them. One thread.
class FlagSet {
 public:
  explicit FlagSet(CLI::App* command = nullptr) : command_(command) {}

  // The target starts at the record's default. A required flag's usage
  // ends in " (required)".
  void Add(const StrFlag& f, std::string* target, Need need = Need::kOptional);
  // The target starts at def; the record is not changed.
  void AddWithDefault(const StrFlag& f, std::string* target, std::string_view def);
  void Add(const IntFlag& f, int64_t* target);
  void Add(const BoolFlag& f, bool* target);
  // --zelto-url, --control-plane-url, --gateway-url, --platform-env, in order.
  void AddUrlFlags(UrlValues* v);

  // The first value outside its flag's choices ("--output must be text or
  // json"), else the first required value that is blank ("--id [service_id]
  // required"), each in the order the flags were added.
  Error Check() const;

 private:
  struct Rule {
    const StrFlag* flag;
    const std::string* value;
    Need need;
  };
  CLI::App* command_;
  std::vector<Rule> rules_;
};

// The choices of --output and --log-format.
inline constexpr std::string_view kTextOrJson[] = {"text", "json"};

extern const StrFlag kZeltoUrlFlag;
extern const StrFlag kControlPlaneUrlFlag;
extern const StrFlag kGatewayUrlFlag;
extern const StrFlag kPlatformEnvFlag;
extern const StrFlag kServiceIdFlag;
extern const StrFlag kNamespaceFlag;
extern const StrFlag kServiceNameFlag;
extern const StrFlag kInvokerFlag;
extern const StrFlag kOutputFlag;
extern const StrFlag kLogFormatFlag;
extern const StrFlag kLogLevelFlag;
extern const IntFlag kMaxExecutionsFlag;
extern const BoolFlag kLogStderrFlag;
extern const BoolFlag kNoDebugLogFileFlag;
extern const BoolFlag kQuietFlag;
extern const BoolFlag kVerboseFlag;
extern const BoolFlag kExitWhenIdleFlag;
extern const BoolFlag kNoAuthFlag;
extern const BoolFlag kNoBrowserFlag;
extern const BoolFlag kNoKeychainFlag;
extern const BoolFlag kOnceFlag;

}  // namespace zelto::cli
