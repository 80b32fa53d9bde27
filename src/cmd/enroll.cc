#include "app/cli/flags.h"
#include "app/config/config.h"
#include "cmd/commands.h"

namespace zelto::cmd {

namespace {

struct enrollFlags {
  cli::URLValues urls;
  std::string namespace_;
  std::string serviceName;
  std::string invokerLabel;
  bool noAuth = false;
  bool noBrowser = false;
  bool noKeychain = false;
} g_enroll;

struct runEnrollInput {
  std::optional<config::ServiceConfigRO> cfg;
  bool noAuth = false;
  bool noBrowser = false;
  bool noKeychain = false;
};

Result<runEnrollInput> parseEnrollFlags(const enrollFlags& f) {
  auto ns = cli::NamespaceFlag.Require(f.namespace_);
  if (!ns) return Fail(ns.error());
  auto name = cli::ServiceNameFlag.Require(f.serviceName);
  if (!name) return Fail(name.error());
  auto invoker = cli::InvokerFlag.Require(f.invokerLabel);
  if (!invoker) return Fail(invoker.error());
  auto cfg = configFromFlags(f.urls, "", *ns, *name, *invoker);
  if (!cfg) return Fail(cfg.error());
  return runEnrollInput{std::move(*cfg), f.noAuth, f.noBrowser, f.noKeychain};
}

int runEnroll(const enrollFlags& f) {
  auto in = parseEnrollFlags(f);
  if (!in) {
    printError("failed to read input: " + in.error().message());
    return kExitFailure;
  }
  return notAvailable("enroll");
}

}  // namespace

Action newEnrollCmd(CLI::App* root) {
  CLI::App* c = root->add_subcommand("enroll", "Enroll the service and this machine with Zelto");
  c->set_help_flag("-h,--help", "Help for enroll");
  cli::RegisterURLFlags(c, &g_enroll.urls);
  cli::NamespaceFlag.RegisterRequired(c, &g_enroll.namespace_);
  cli::ServiceNameFlag.RegisterRequired(c, &g_enroll.serviceName);
  cli::InvokerFlag.RegisterRequired(c, &g_enroll.invokerLabel);
  cli::NoAuthFlag.Register(c, &g_enroll.noAuth);
  cli::NoBrowserFlag.Register(c, &g_enroll.noBrowser);
  cli::NoKeychainFlag.Register(c, &g_enroll.noKeychain);
  return [] { return runEnroll(g_enroll); };
}

}  // namespace zelto::cmd
