/*
 * Copies the command-line values into a ServiceConfig stamped with the current format version. It
 * then returns config::BuildServiceConfig's result, or its error, unchanged.
 */
#include "cmd/commands.h"

namespace zelto::cmd {

Result<config::ServiceConfig> ConfigFromFlags(const cli::UrlValues& urls,
                                              const std::string& service_id, const std::string& ns,
                                              const std::string& name, const std::string& invoker) {
  config::ServiceConfig given;
  given.format_version = config::kFormatVersion;
  given.service_id = service_id;
  given.namespace_name = ns;
  given.service_name = name;
  given.invoker_label = invoker;
  given.zelto_url = urls.zelto_url;
  given.control_plane_url = urls.control_plane_url;
  given.gateway_url = urls.gateway_url;
  given.platform_env = urls.platform_env;
  return config::BuildServiceConfig(std::move(given));
}

}  // namespace zelto::cmd
