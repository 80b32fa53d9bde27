#include "cmd/commands.h"

namespace zelto::cmd {

Result<config::ServiceConfigRO> ConfigFromFlags(const cli::URLValues& urls,
                                                const std::string& service_id, const std::string& ns,
                                                const std::string& name,
                                                const std::string& invoker) {
  config::ServiceConfigDTO dto;
  dto.FormatVersion = "1";
  dto.ServiceID = service_id;
  dto.Namespace = ns;
  dto.ServiceName = name;
  dto.InvokerLabel = invoker;
  dto.ZeltoURL = urls.ZeltoURL;
  dto.ControlPlaneURL = urls.ControlPlaneURL;
  dto.GatewayURL = urls.GatewayURL;
  dto.PlatformEnv = urls.PlatformEnv;
  return config::NewServiceConfig(std::move(dto));
}

}  // namespace zelto::cmd
