/*
 * Runs the interactive setup that writes a service config: it lists the caller's namespaces, lets
 * the user pick one or create one through the prompter, then builds and saves the config from that
 * namespace and the given URLs, environment and invoker label. SelectNamespace hands off to
 * CreateNamespace when the extra last option is chosen. Each failure is wrapped with the name of
 * the step that failed.
 */
#include "app/setup/init.h"

#include <fmt/format.h>

#include "app/config/config.h"
#include "base/strings.h"

namespace zelto::setup {

// Uses the same "create service config" prefix that Init gives a config it cannot build, so a
// label can be refused up front with the same message.
Error CheckInvokerLabel(std::string_view invoker_label) {
  if (Error e = config::CheckInvokerLabel(invoker_label)) return Wrap("create service config", e);
  return Error();
}

Error Init(const Context& ctx, const client::ZeltoClient& client, const std::string& zelto_url,
           const std::string& control_plane_url, const log::Logger& logger,
           const std::string& gateway_url, const std::string& platform_env,
           const std::string& invoker_label) {
  return Init(ctx, client, zelto_url, control_plane_url, logger, gateway_url, platform_env,
              invoker_label, prompt::Default());
}

Error Init(const Context& ctx, const client::ZeltoClient& client, const std::string& zelto_url,
           const std::string& control_plane_url, const log::Logger& logger,
           const std::string& gateway_url, const std::string& platform_env,
           const std::string& invoker_label, prompt::Prompter& prompter) {
  // Listing comes before any prompt, so a failed list prints nothing and writes no file.
  auto namespaces = client.Permissions()->ListNamespaces(ctx);
  if (!namespaces) return Wrap("list namespaces", namespaces.error());

  std::vector<std::string> names;
  names.reserve(namespaces->size());
  for (const auto& ns : *namespaces) names.push_back(ns.name);

  auto chosen = SelectNamespace(ctx, client, names, logger, prompter);
  if (!chosen) return Wrap("select namespace", chosen.error());

  config::ServiceConfig given;
  given.format_version = config::kFormatVersion;
  given.namespace_name = *chosen;
  given.invoker_label = invoker_label;
  given.zelto_url = zelto_url;
  given.control_plane_url = control_plane_url;
  given.gateway_url = gateway_url;
  given.platform_env = platform_env;
  // The label, environment and URLs are refused only here, after a namespace may already have been
  // created on the platform, and that namespace stays.
  auto cfg = config::BuildServiceConfig(std::move(given));
  if (!cfg) return Wrap("create service config", cfg.error());

  if (Error err = config::SaveServiceConfig(&*cfg, "")) return Wrap("save service config", err);

  return prompter.Print("\nService config written\n");
}

Result<std::string> SelectNamespace(const Context& ctx, const client::ZeltoClient& client,
                                    const std::vector<std::string>& names,
                                    const log::Logger& logger, prompt::Prompter& prompter) {
  std::vector<std::string> options = names;
  // The create option always comes last. With namespaces acme and tools the menu is 1 acme, 2
  // tools, 3 create.
  options.push_back(kCreateNamespaceOption);
  auto index = prompter.Select(ctx, kSelectNamespaceTitle, options);
  if (!index) return Fail(index.error());
  // Recognised by its text, not by its position.
  if (options[*index] == kCreateNamespaceOption) {
    return CreateNamespace(ctx, client, logger, prompter);
  }
  return options[*index];
}

Result<std::string> CreateNamespace(const Context& ctx, const client::ZeltoClient& client,
                                    const log::Logger& logger, prompt::Prompter& prompter) {
  std::string name;
  for (;;) {
    auto answer = prompter.ReadLine(ctx, kNamespaceNameLabel);
    if (!answer) return Fail(answer.error());
    // The answer is lower-cased, then trimmed, so "  My-Team " becomes "my-team". A blank answer
    // asks again, and a read error such as end of input ends the loop.
    name = TrimSpace(ToLower(*answer));
    if (!name.empty()) break;
    if (Error e = prompter.Print("Namespace name cannot be empty.\n")) return Fail(e);
  }
  // Refused before it is created on the platform, where the configuration
  // would refuse it only afterwards.
  if (Error e = config::CheckName("namespace name", name)) return Fail(e);

  std::string quoted = Quote(name);
  // The default is no, so an empty answer declines. Declining fails with "namespace creation
  // cancelled" before anything is logged or created.
  auto confirmed = prompter.Confirm(
      ctx,
      fmt::format("Namespaces are platform-wide. Are you sure you want to create a new "
                  "namespace '{}'?",
                  quoted),
      false);
  if (!confirmed) return Fail(confirmed.error());
  if (!*confirmed) return Fail(Error::New("namespace creation cancelled"));

  logger.Info("creating namespace", {{"namespace", name}});
  auto created = client.Permissions()->CreateNamespace(ctx, name);
  // The error names the quoted namespace and keeps the client's error matchable.
  if (!created) return Fail(Wrap(fmt::format("create namespace {}", quoted), created.error()));

  if (Error e = prompter.Print(fmt::format("Namespace '{}' created.\n", quoted))) return Fail(e);
  return name;
}

}  // namespace zelto::setup
