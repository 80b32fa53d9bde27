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
    return Fail(Error::New("--" + std::string(cli::kOutputFlag.Name) + " must be text or json"));
  }
  auto id = cli::kServiceIdFlag.Require(f.serviceID);
  if (!id) return Fail(id.error());
  auto ns = cli::kNamespaceFlag.Require(f.namespace_);
  if (!ns) return Fail(ns.error());
  auto name = cli::kServiceNameFlag.Require(f.serviceName);
  if (!name) return Fail(name.error());
  auto cfg = ConfigFromFlags(f.urls, *id, *ns, *name, f.invokerLabel);
  if (!cfg) return Fail(cfg.error());
  return runExportInput{std::move(*cfg), f.noKeychain, f.outputType};
}

// The printed record, in field order: {text label / JSON key, value}.
using exportOutput = std::vector<std::pair<std::string, std::string>>;

std::string FormatText(const exportOutput& out) {
  std::string text;
  for (const auto& [label, value] : out) text += label + ": " + value + "\n";
  return text;
}

std::string FormatJson(const exportOutput& out) {
  JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : out) w.Key(key).String(value);
  w.EndObject();
  return IndentJson(w.Str()) + "\n";
}

void PrintStderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

int runExport(const exportFlags& f) {
  auto in = parseExportFlags(f);
  if (!in) {
    PrintError("failed to read input: " + in.error().Message());
    return kExitFailure;
  }
  const config::ServiceConfigRO& cfg = *in->cfg;

  // Standard output carries only the export: every record goes to stderr.
  auto console = CommandLogger::Open(log::StderrSink(), "");
  if (!console) return kExitFailure;
  log::Logger logger = console->Logger().With({{"component", "export"}});

  auto store = keychain::NewKeychainProvider(in->noKeychain, &logger);

  auto token = store->GetApiToken(cfg.ServiceID());
  if (!token) {
    if (token.error().Same(keychain::ErrCredentialNotFound)) {
      PrintStderr("error: no api token is cached on this machine for service " + cfg.ServiceID() +
                  ".\nAn api token value cannot be recovered after it is created. Enroll this\n"
                  "service here to cache one, or delete the existing token in Zelto and\n"
                  "re-enroll to create a replacement.\n");
    } else {
      PrintError("failed to read the cached api token: " + token.error().Message());
    }
    return kExitFailure;
  }

  auto runnerID = store->GetRunnerID();
  if (!runnerID) {
    if (runnerID.error().Same(keychain::ErrCredentialNotFound)) {
      PrintError("no runner id is cached on this machine. Enroll a service here first.");
    } else {
      PrintError("failed to read the cached runner id: " + runnerID.error().Message());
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
  std::string text = in->outputType == "text" ? FormatText(out) : FormatJson(out);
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
  cli::kServiceIdFlag.RegisterRequired(c, &g_export.serviceID);
  cli::kNamespaceFlag.RegisterRequired(c, &g_export.namespace_);
  cli::kServiceNameFlag.RegisterRequired(c, &g_export.serviceName);
  cli::kInvokerFlag.RegisterWithDefault(c, &g_export.invokerLabel, constants::kDefaultInvokerLabel);
  cli::kNoKeychainFlag.Register(c, &g_export.noKeychain);
  cli::kOutputFlag.RegisterWithDefault(c, &g_export.outputType, "json");
  return [] { return runExport(g_export); };
}

}  // namespace zelto::cmd
