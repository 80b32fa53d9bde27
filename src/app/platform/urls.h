// Platform environments, invoker labels and the built-in URL table: shared
// knowledge of the program, used by the flags and by the configuration alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelto::platform {

inline constexpr std::string_view kEnvDevelopment = "development";
inline constexpr std::string_view kEnvProduction = "production";
inline constexpr std::string_view kDefaultPlatformEnv = kEnvProduction;
inline constexpr std::string_view kInvokerPyzelto = "pyzelto";
inline constexpr std::string_view kDefaultInvokerLabel = kInvokerPyzelto;

// The accepted environments and invoker labels, in table order.
const std::vector<std::string>& PlatformEnvs();
const std::vector<std::string>& InvokerLabels();

// One row of the built-in URL table.
struct PlatformUrls {
  std::string zelto;          // platform API
  std::string control_plane;  // platform API + "/service/zelto/service-manager"
  std::string gateway;        // agent gateway
};

// The row of an environment (exact, case-sensitive name), or nullptr.
const PlatformUrls* LookupPlatformUrls(std::string_view env);

// A non-blank override (trimmed) wins; otherwise the environment's built-in
// URL, or "invalid platform environment <env>".
[[nodiscard]] Result<std::string> ResolveZeltoUrl(std::string_view override_url,
                                                  std::string_view env);
[[nodiscard]] Result<std::string> ResolveControlPlaneUrl(std::string_view override_url,
                                                         std::string_view env);
[[nodiscard]] Result<std::string> ResolveGatewayUrl(std::string_view override_url,
                                                    std::string_view env);

}  // namespace zelto::platform
