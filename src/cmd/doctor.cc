// doctor: what this machine lacks to serve the project's service, and how
// to fix it. Reads only.
#include "app/doctor/doctor.h"

#include <cstdio>
#include <cstdlib>

#include "app/cli/flags.h"
#include "app/config/config.h"
#include "base/signals.h"
#include "cmd/commands.h"
#include "sdk/httputils/http.h"

namespace zelto::cmd {

namespace {

// Each platform request of the checks; far less than the commands' 29 s,
// since nothing here waits on a user.
constexpr std::chrono::seconds kDoctorRequestTimeout{10};

struct DoctorOptions {
  std::string config_path;
  bool no_keychain = false;
  std::string output;
  cli::FlagSet flags;
};

int RunDoctor(const DoctorOptions& o) {
  if (Error e = o.flags.Check()) {
    PrintError(e.Message());
    return kExitFailure;
  }
  doctor::Options opts;
  opts.config_path = o.config_path;
  if (opts.config_path.empty()) {
    auto path = config::DefaultServiceConfigPath();
    if (!path) {
      PrintError(path.error().Message());
      return kExitFailure;
    }
    opts.config_path = *path;
  }
  opts.no_keychain = o.no_keychain;
  const char* path_env = std::getenv("PATH");
  opts.search_path = path_env != nullptr ? path_env : "";

  SignalWatcher signals(Context::Background(), kErrInterrupted);
  httputils::HttpClient http(nullptr, kDoctorRequestTimeout);
  opts.http = &http;
  doctor::Report report = doctor::Diagnose(signals.GetContext(), opts);
  signals.Stop();

  std::string text = o.output == "json" ? doctor::FormatJson(report) : doctor::FormatText(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return report.Passed() ? kExitOk : kExitFailure;
}

}  // namespace

Action SetupDoctor(CLI::App* c) {
  auto o = std::make_shared<DoctorOptions>();
  c->add_option("--config", o->config_path,
                "The project's configuration file. Defaults to zelto.service.json in the working "
                "directory.")
      ->type_name("file");
  cli::FlagSet& f = o->flags = cli::FlagSet(c);
  f.Add(cli::kNoKeychainFlag, &o->no_keychain);
  f.AddWithDefault(cli::kOutputFlag, &o->output, "text");
  return [o] { return RunDoctor(*o); };
}

}  // namespace zelto::cmd
