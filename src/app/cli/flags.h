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
  std::string_view Name;
  std::string_view Default;
  std::string_view Usage;
  std::string_view Key;  // service-configuration key, shown when the value is missing

  void Register(CLI::App* flag_set, std::string* target) const;
  // Usage followed by " (required)"; presence is checked by Require.
  void RegisterRequired(CLI::App* flag_set, std::string* target) const;
  void RegisterWithDefault(CLI::App* flag_set, std::string* target, std::string_view def) const;
  // The value trimmed, or "--<Name> [<Key>] required" when that is empty.
  [[nodiscard]] Result<std::string> Require(std::string_view value) const;
};

struct IntFlag {
  std::string_view Name;
  int64_t Default;
  std::string_view Usage;

  void Register(CLI::App* flag_set, int64_t* target) const;
};

struct BoolFlag {
  std::string_view Name;
  std::string_view Shorthand;
  bool Default;
  std::string_view Usage;

  void Register(CLI::App* flag_set, bool* target) const;
};

struct URLValues {
  std::string ZeltoURL;
  std::string ControlPlaneURL;
  std::string GatewayURL;
  std::string PlatformEnv;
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

}  // namespace zelto::cli
