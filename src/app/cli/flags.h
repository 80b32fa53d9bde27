// The shared flag vocabulary: one record per flag, registered the same way
// by every command that takes it.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelto::cli {

struct StrFlag {
  std::string_view name;
  std::string_view default_value;
  std::string_view usage;
  std::string_view key;  // service-configuration key, shown when the value is missing

  void Register(CLI::App* flag_set, std::string* target) const;
  // Usage followed by " (required)"; presence is checked by Require.
  void RegisterRequired(CLI::App* flag_set, std::string* target) const;
  void RegisterWithDefault(CLI::App* flag_set, std::string* target, std::string_view def) const;
  // The value trimmed, or "--<name> [<key>] required" when that is empty.
  [[nodiscard]] Result<std::string> Require(std::string_view value) const;
};

struct IntFlag {
  std::string_view name;
  int64_t default_value;
  std::string_view usage;

  void Register(CLI::App* flag_set, int64_t* target) const;
};

struct BoolFlag {
  std::string_view name;
  std::string_view shorthand;
  bool default_value;
  std::string_view usage;

  void Register(CLI::App* flag_set, bool* target) const;
};

struct URLValues {
  std::string zelto_url;
  std::string control_plane_url;
  std::string gateway_url;
  std::string platform_env;
};

// --zelto-url, --control-plane-url, --gateway-url, --platform-env, in order.
void RegisterURLFlags(CLI::App* flag_set, URLValues* v);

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
extern const StrFlag kStatusAddrFlag;
extern const BoolFlag kStatusBodiesFlag;

}  // namespace zelto::cli
