#include <cstdio>
#include <functional>

#include "app/cli/flags.h"
#include "app/config/config.h"
#include "app/constants/urls.h"
#include "app/keychain/keychain.h"
#include "app/logutils/logger.h"
#include "base/json.h"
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
  auto cfg = configFromFlags(f.urls, *id, *ns, *name, f.invokerLabel);
  if (!cfg) return Fail(cfg.error());
  return runExportInput{std::move(*cfg), f.noKeychain, f.outputType};
}

// The printed record, in field order: {text label / JSON key, value}.
using exportOutput = std::vector<std::pair<std::string, std::string>>;

std::string formatText(const exportOutput& out) {
  std::string text;
  for (const auto& [label, value] : out) text += label + ": " + value + "\n";
  return text;
}

std::string formatJson(const exportOutput& out) {
  JsonWriter w;
  w.begin_object();
  for (const auto& [key, value] : out) w.key(key).string(value);
  w.end_object();
  return indent_json(w.str()) + "\n";
}

void printStderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

int runExport(const exportFlags& f) {
  auto in = parseExportFlags(f);
  if (!in) {
    printError("failed to read input: " + in.error().message());
    return kExitFailure;
  }
  const config::ServiceConfigRO& cfg = *in->cfg;

  // Standard output carries only the export: every record goes to stderr.
  auto console = CommandLogger::Open(log::stderr_sink(), "");
  if (!console) return kExitFailure;
  log::Logger logger = console->logger().with({{"component", "export"}});

  auto store = keychain::NewKeychainProvider(in->noKeychain, &logger);

  auto token = store->GetApiToken(cfg.ServiceID());
  if (!token) {
    if (token.error().same(keychain::ErrCredentialNotFound)) {
      printStderr("error: no api token is cached on this machine for service " + cfg.ServiceID() +
                  ".\nAn api token value cannot be recovered after it is created. Enroll this\n"
                  "service here to cache one, or delete the existing token in Zelto and\n"
                  "re-enroll to create a replacement.\n");
    } else {
      printError("failed to read the cached api token: " + token.error().message());
    }
    return kExitFailure;
  }

  auto runnerID = store->GetRunnerID();
  if (!runnerID) {
    if (runnerID.error().same(keychain::ErrCredentialNotFound)) {
      printError("no runner id is cached on this machine. Enroll a service here first.");
    } else {
      printError("failed to read the cached runner id: " + runnerID.error().message());
    }
    return kExitFailure;
  }

  exportOutput out = {
      {"service_id", cfg.ServiceID()},
      {"runner_id", *runnerID},
      {"api_token", *token},
      {"namespace", cfg.Namespace()},
      {"service_name", cfg.ServiceName()},
      {"invoker", cfg.InvokerLabel()},
      {"platform_env", cfg.PlatformEnv()},
      {"zelto_url", cfg.ZeltoURL()},
      {"control_plane_url", cfg.ControlPlaneURL()},
      {"gateway_url", cfg.GatewayURL()},
  };
  // The JSON writer cannot fail on strings, so there is no encoding error
  // to report.
  std::string text = in->outputType == "text" ? formatText(out) : formatJson(out);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return kExitOK;
}

}  // namespace

Action newExportCmd(CLI::App* root) {
  CLI::App* c = root->add_subcommand("export",
                                     "Print the enrollment details for a service, including "
                                     "credentials");
  c->set_help_flag("-h,--help", "Help for export");
  cli::RegisterURLFlags(c, &g_export.urls);
  cli::ServiceIDFlag.RegisterRequired(c, &g_export.serviceID);
  cli::NamespaceFlag.RegisterRequired(c, &g_export.namespace_);
  cli::ServiceNameFlag.RegisterRequired(c, &g_export.serviceName);
  cli::InvokerFlag.RegisterWithDefault(c, &g_export.invokerLabel, constants::kDefaultInvokerLabel);
  cli::NoKeychainFlag.Register(c, &g_export.noKeychain);
  cli::OutputFlag.RegisterWithDefault(c, &g_export.outputType, "json");
  return [] { return runExport(g_export); };
}

}  // namespace zelto::cmd
