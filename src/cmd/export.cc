#include "app/cli/flags.h"
#include "app/cli/urls.h"
#include "app/config/config.h"
#include "cmd/commands.h"

namespace zelto::cmd {

namespace {

struct exportFlags {
  cli::URLValues urls;
  std::string serviceID;
  std::string namespace_;
  std::string serviceName;
  std::string invokerLabel;
  bool noKeychain = false;
  std::string outputType;
} g_export;

struct runExportInput {
  std::optional<config::ServiceConfigRO> cfg;
  bool noKeychain = false;
  std::string outputType;
};

Result<runExportInput> parseExportFlags(const exportFlags& f) {
  // The output type is checked before the required flags.
  if (f.outputType != "json" && f.outputType != "text") {
    return Fail(Error::New("--" + std::string(cli::OutputFlag.Name) + " must be text or json"));
  }
  auto id = cli::ServiceIDFlag.Require(f.serviceID);
  if (!id) return Fail(id.error());
  auto ns = cli::NamespaceFlag.Require(f.namespace_);
  if (!ns) return Fail(ns.error());
  auto name = cli::ServiceNameFlag.Require(f.serviceName);
  if (!name) return Fail(name.error());
  config::ServiceConfigDTO dto;
  dto.FormatVersion = "1";
  dto.ServiceID = *id;
  dto.Namespace = *ns;
  dto.ServiceName = *name;
  dto.InvokerLabel = f.invokerLabel;
  dto.ZeltoURL = f.urls.ZeltoURL;
  dto.ControlPlaneURL = f.urls.ControlPlaneURL;
  dto.GatewayURL = f.urls.GatewayURL;
  dto.PlatformEnv = f.urls.PlatformEnv;
  auto cfg = config::NewServiceConfig(dto);
  if (!cfg) return Fail(cfg.error());
  return runExportInput{std::move(*cfg), f.noKeychain, f.outputType};
}

int runExport(const exportFlags& f) {
  auto in = parseExportFlags(f);
  if (!in) {
    printError("failed to read input: " + in.error().message());
    return kExitFailure;
  }
  return notAvailable("export");
}

}  // namespace

Action newExportCmd(CLI::App* root) {
  CLI::App* c = root->add_subcommand("export",
                                     "Print the enrollment details for a service, including "
                                     "credentials");
  cli::RegisterURLFlags(c, &g_export.urls);
  cli::ServiceIDFlag.RegisterRequired(c, &g_export.serviceID);
  cli::NamespaceFlag.RegisterRequired(c, &g_export.namespace_);
  cli::ServiceNameFlag.RegisterRequired(c, &g_export.serviceName);
  cli::InvokerFlag.RegisterWithDefault(c, &g_export.invokerLabel, cli::kDefaultInvokerLabel);
  cli::NoKeychainFlag.Register(c, &g_export.noKeychain);
  cli::OutputFlag.RegisterWithDefault(c, &g_export.outputType, "json");
  return [] { return runExport(g_export); };
}

}  // namespace zelto::cmd
