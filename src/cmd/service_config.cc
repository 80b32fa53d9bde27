#include "cmd/commands.h"

namespace zelto::cmd {

Result<config::ServiceConfigRO> ConfigFromFlags(const cli::URLValues& urls,
                                                const std::string& service_id, const std::string& ns,
                                                const std::string& name,
                                                const std::string& invoker) {
  config::ServiceConfigDTO dto;
  dto.format_version = "1";
  dto.service_id = service_id;
  dto.namespace_name = ns;
  dto.service_name = name;
  dto.invoker_label = invoker;
  dto.zelto_url = urls.zelto_url;
  dto.control_plane_url = urls.control_plane_url;
  dto.gateway_url = urls.gateway_url;
  dto.platform_env = urls.platform_env;
  return config::NewServiceConfig(std::move(dto));
}

}  // namespace zelto::cmd
