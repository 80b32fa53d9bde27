/*
 * Maps an environment name to one of two built-in rows of three URLs, and resolves each URL so
 * that an override comes before the table. Each row's control-plane URL is the API host with a
 * fixed path pasted on at compile time. LookupPlatformUrls matches the name exactly, and the three
 * resolvers share one template that differs only in the member its lambda picks.
 */
#include "app/platform/urls.h"

#include "base/strings.h"

namespace zelto::platform {

namespace {

// The hosts are settings of the build; the control plane lives on the
// platform API host under a fixed path.
#define ZELTO_CONTROL_PLANE_PATH "/service/zelto/service-manager"
const PlatformUrls kDevelopment{
    "https://api.dev.zelto.io",
    "https://api.dev.zelto.io" ZELTO_CONTROL_PLANE_PATH,
    "https://agents.dev.zelto.io",
};
const PlatformUrls kProduction{
    "https://api.zelto.io",
    "https://api.zelto.io" ZELTO_CONTROL_PLANE_PATH,
    "https://agents.zelto.io",
};
#undef ZELTO_CONTROL_PLANE_PATH

template <typename Pick>
Result<std::string> Resolve(std::string_view override_url, std::string_view env, Pick pick) {
  std::string trimmed = TrimSpace(override_url);
  if (!trimmed.empty()) return trimmed;
  const PlatformUrls* row = LookupPlatformUrls(env);
  if (row == nullptr) {
    return Fail(Error::New("invalid platform environment " + std::string(env)));
  }
  return pick(*row);
}

}  // namespace

const std::vector<std::string>& PlatformEnvs() {
  static const std::vector<std::string> kV{std::string(kEnvDevelopment),
                                           std::string(kEnvProduction)};
  return kV;
}

const std::vector<std::string>& InvokerLabels() {
  static const std::vector<std::string> kV{std::string(kInvokerPyzelto)};
  return kV;
}

const PlatformUrls* LookupPlatformUrls(std::string_view env) {
  if (env == kEnvDevelopment) return &kDevelopment;
  if (env == kEnvProduction) return &kProduction;
  return nullptr;
}

Result<std::string> ResolveZeltoUrl(std::string_view o, std::string_view env) {
  return Resolve(o, env, [](const PlatformUrls& r) { return r.zelto; });
}

Result<std::string> ResolveControlPlaneUrl(std::string_view o, std::string_view env) {
  return Resolve(o, env, [](const PlatformUrls& r) { return r.control_plane; });
}

Result<std::string> ResolveGatewayUrl(std::string_view o, std::string_view env) {
  return Resolve(o, env, [](const PlatformUrls& r) { return r.gateway; });
}

}  // namespace zelto::platform
