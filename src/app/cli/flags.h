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

  void Register(CLI::App* flagSet, std::string* target) const;
  // Usage followed by " (required)"; presence is checked by Require.
  void RegisterRequired(CLI::App* flagSet, std::string* target) const;
  void RegisterWithDefault(CLI::App* flagSet, std::string* target, std::string_view def) const;
  // The value trimmed, or "--<Name> [<Key>] required" when that is empty.
  [[nodiscard]] Result<std::string> Require(std::string_view value) const;
};

struct IntFlag {
  std::string_view Name;
  int64_t Default;
  std::string_view Usage;

  void Register(CLI::App* flagSet, int64_t* target) const;
};

struct BoolFlag {
  std::string_view Name;
  std::string_view Shorthand;
  bool Default;
  std::string_view Usage;

  void Register(CLI::App* flagSet, bool* target) const;
};

struct URLValues {
  std::string ZeltoURL;
  std::string ControlPlaneURL;
  std::string GatewayURL;
  std::string PlatformEnv;
};

// --zelto-url, --control-plane-url, --gateway-url, --platform-env, in order.
void RegisterURLFlags(CLI::App* flagSet, URLValues* v);

extern const StrFlag ZeltoURLFlag;
extern const StrFlag ControlPlaneURLFlag;
extern const StrFlag GatewayURLFlag;
extern const StrFlag PlatformEnvFlag;
extern const StrFlag ServiceIDFlag;
extern const StrFlag NamespaceFlag;
extern const StrFlag ServiceNameFlag;
extern const StrFlag InvokerFlag;
extern const StrFlag OutputFlag;
extern const StrFlag LogFormatFlag;
extern const StrFlag LogLevelFlag;
extern const IntFlag MaxExecutionsFlag;
extern const BoolFlag LogStderrFlag;
extern const BoolFlag NoDebugLogFileFlag;
extern const BoolFlag QuietFlag;
extern const BoolFlag VerboseFlag;
extern const BoolFlag ExitWhenIdleFlag;
extern const BoolFlag NoAuthFlag;
extern const BoolFlag NoBrowserFlag;
extern const BoolFlag NoKeychainFlag;
extern const BoolFlag OnceFlag;

}  // namespace zelto::cli
