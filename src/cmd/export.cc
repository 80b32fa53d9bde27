/*
 * Prints the cached credentials and settings of one enrolled service on standard output, as JSON
 * by default or as "label: value" text, while every log record and error goes to standard error.
 * The flags are turned into a service configuration, and the keychain provider is then asked for
 * the service's API token and the machine's runner ID. A credential that is not found prints a
 * not-enrolled hint; any other read failure prints its message. Both cases end with a failure
 * code, and the record is built and formatted only when both values are found.
 */
#include <cstdio>
#include <functional>

#include "app/cli/flags.h"
#include "app/cli/hints.h"
#include "app/config/config.h"
#include "app/keychain/keychain.h"
#include "app/logutils/logger.h"
#include "app/platform/urls.h"
#include "base/json.h"
#include "cmd/commands.h"

namespace zelto::cmd {

namespace {

// Filled in by the flags that SetupExport registers, and owned jointly by the action closure, so
// the parsed values are still there when the command runs.
struct ExportOptions {
  cli::UrlValues urls;
  std::string service_id;
  std::string namespace_name;
  std::string service_name;
  std::string invoker_label;
  bool no_keychain = false;
  std::string output;
  cli::FlagSet flags;
};

// The configuration the flags name; the output type is checked before the
// required flags.
Result<config::ServiceConfig> ExportConfig(const ExportOptions& o) {
  if (Error e = o.flags.Check()) return Fail(e);
  return ConfigFromFlags(o.urls, o.service_id, o.namespace_name, o.service_name, o.invoker_label);
}

// The printed record, in field order: {text label / JSON key, value}.
using ExportOutput = std::vector<std::pair<std::string, std::string>>;

// Writes one line per entry, in vector order; for example {"service_id","s1"} becomes "service_id:
// s1\n".
std::string FormatText(const ExportOutput& out) {
  std::string text;
  for (const auto& [label, value] : out) text += label + ": " + value + "\n";
  return text;
}

// Keys are written in vector order; the compact object is then indented and ends with one trailing
// newline.
std::string FormatJson(const ExportOutput& out) {
  JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : out) w.Key(key).String(value);
  w.EndObject();
  return IndentJson(w.Str()) + "\n";
}

void PrintStderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

int RunExport(const ExportOptions& o) {
  auto parsed = ExportConfig(o);
  if (!parsed) {
    PrintError("failed to read input: " + parsed.error().Message());
    return kExitFailure;
  }
  const config::ServiceConfig& cfg = *parsed;

  // Standard output carries only the export: every record goes to stderr.
  auto console = CommandLogger::Open(log::StderrSink(), "");
  if (!console) return kExitFailure;
  log::Logger logger = console->Logger().With({{"component", "export"}});

  auto store = keychain::NewKeychainProvider(o.no_keychain, &logger);

  // The token is looked up by service ID alone. A not-found error is told apart from other read
  // failures with Same, so only a missing token gets the enrollment advice.
  auto token = store->GetApiToken(cfg.service_id);
  if (!token) {
    if (token.error().Same(keychain::kErrCredentialNotFound)) {
      PrintStderr("error: no api token is cached on this machine for service " + cfg.service_id +
                  ".\nAn api token value cannot be recovered after it is created. Enroll this\n"
                  "service here to cache one, or delete the existing token in Zelto and\n"
                  "re-enroll to create a replacement.\n");
      PrintStderr(cli::NotEnrolledHint(o.urls, cfg.namespace_name, cfg.service_name,
                                       cfg.invoker_label, o.no_keychain) +
                  "\n");
    } else {
      PrintError("failed to read the cached api token: " + token.error().Message());
    }
    return kExitFailure;
  }

  // The runner ID is read with no service key, so it is one value per credential store rather than
  // per service.
  auto runner_id = store->GetRunnerId();
  if (!runner_id) {
    if (runner_id.error().Same(keychain::kErrCredentialNotFound)) {
      PrintError("no runner id is cached on this machine. Enroll a service here first.");
      PrintStderr(cli::NotEnrolledHint(o.urls, cfg.namespace_name, cfg.service_name,
                                       cfg.invoker_label, o.no_keychain) +
                  "\n");
    } else {
      PrintError("failed to read the cached runner id: " + runner_id.error().Message());
    }
    return kExitFailure;
  }

  // This order is the output order in both formats.
  ExportOutput out = {
      {"service_id", cfg.service_id},
      {"runner_id", *runner_id},
      {"api_token", *token},
      {"namespace", cfg.namespace_name},
      {"service_name", cfg.service_name},
      {"invoker", cfg.invoker_label},
      {"platform_env", cfg.platform_env},
      {"zelto_url", cfg.zelto_url},
      {"control_plane_url", cfg.control_plane_url},
      {"gateway_url", cfg.gateway_url},
  };
  // The JSON writer cannot fail on strings, so there is no encoding error
  // to report.
  std::string text = o.output == "text" ? FormatText(out) : FormatJson(out);
  // A failed write is not checked here; ExitNow's FinishStandardOutput flushes stdout and turns a
  // failure into an error message and exit 1.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return kExitOk;
}

}  // namespace

Action SetupExport(CLI::App* c) {
  auto o = std::make_shared<ExportOptions>();
  cli::FlagSet& f = o->flags = cli::FlagSet(c);
  f.AddUrlFlags(&o->urls);
  f.Add(cli::kServiceIdFlag, &o->service_id, cli::Need::kRequired);
  f.Add(cli::kNamespaceFlag, &o->namespace_name, cli::Need::kRequired);
  f.Add(cli::kServiceNameFlag, &o->service_name, cli::Need::kRequired);
  // Unlike enroll, the invoker label may be left out and falls back to the platform default.
  f.AddWithDefault(cli::kInvokerFlag, &o->invoker_label, platform::kDefaultInvokerLabel);
  f.Add(cli::kNoKeychainFlag, &o->no_keychain);
  // RunExport treats any value other than "text" as JSON.
  f.AddWithDefault(cli::kOutputFlag, &o->output, "json");
  return [o] { return RunExport(*o); };
}

}  // namespace zelto::cmd
