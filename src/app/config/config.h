// The service configuration: which service this machine serves and where
// the platform is. A plain value: the commands build it from their flags,
// enrollment and init write it to zelto.service.json, doctor reads it back.
// A built value is never changed in place; a change is a new build.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/constants/urls.h"
#include "base/error.h"

namespace zelto::config {

// "invalid service config", wrapped by every validation failure.
extern const Error kErrInvalidServiceConfig;
// "service config not found", wrapped when the default path is unknown.
extern const Error kErrServiceConfigNotFound;

inline constexpr const char* kServiceConfigFileName = "zelto.service.json";

// The configuration and the file's layout, in field (and file) order. The
// initialisers are the defaults: building fills them in for a zero value,
// writing leaves a value equal to them out of the file. The format version
// has none: a file must name its format.
struct ServiceConfig {
  std::string format_version;
  std::string service_id;
  std::string namespace_name;
  std::string service_name;
  std::string invoker_label;
  // Empty: the environment's built-in URL.
  std::string zelto_url;
  std::string control_plane_url;
  std::string gateway_url;
  std::string platform_env{constants::kDefaultPlatformEnv};
  // The grantees, the drain timeout and the sleep-after value are part of
  // the file format: the program validates, defaults, carries and writes
  // them but acts on none of them. -1 is accepted for both numbers.
  std::vector<std::string> grantees;
  int64_t drain_timeout_seconds = 120;
  int64_t sleep_after_minutes = 60;

  // "<namespace>-<service name>".
  std::string ServiceFullName() const { return namespace_name + "-" + service_name; }

  bool operator==(const ServiceConfig&) const = default;
};

// The format version every producer writes.
inline constexpr const char* kFormatVersion = "1";

// Normalises and checks every field of the given values, in this order:
// format version, service id, namespace, service name, invoker, grantees,
// drain timeout, sleep-after, environment, then the three URLs, resolved
// against the environment. The first failure is returned. Building a built
// value again gives the same value.
[[nodiscard]] Result<ServiceConfig> BuildServiceConfig(ServiceConfig given);

// "<what> contains control characters or invalid UTF-8: %q" when name holds
// a control character or an invalid byte (HasControl); no error otherwise.
// Building refuses such a service ID, namespace, service name or grantee
// with this text behind kErrInvalidServiceConfig's.
Error CheckName(std::string_view what, std::string_view name);

// "invalid service config: invalid invoker label: <label>; one of: <labels>"
// unless the label, trimmed, is one of the accepted ones.
Error CheckInvokerLabel(std::string_view label);

// <working directory>/zelto.service.json.
[[nodiscard]] Result<std::string> DefaultServiceConfigPath();

// The configuration as the file holds it: each value equal to its default
// cleared, the URLs compared with the built-in URLs of its environment (an
// unknown environment is the URL table's error).
[[nodiscard]] Result<ServiceConfig> FileRecord(const ServiceConfig& config);

// Writes the file record, replacing the file whole. path empty: the default
// path. config null: an error.
Error SaveServiceConfig(const ServiceConfig* config, const std::string& path);

// The configuration a file's text holds, decoded (unknown members ignored,
// absent ones their defaults) and built.
[[nodiscard]] Result<ServiceConfig> ParseServiceConfig(std::string_view json);

}  // namespace zelto::config
