#include "app/cli/hints.h"

#include <string_view>

#include "base/strings.h"

namespace zelto::cli {

namespace {

// value as one word of a POSIX shell: unchanged when it holds only
// characters no shell treats specially, else in single quotes.
std::string ShellWord(std::string_view value) {
  constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./:=@%+,-";
  if (!value.empty() && value.find_first_not_of(kPlain) == std::string_view::npos) {
    return std::string(value);
  }
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void AddFlag(std::string* line, std::string_view name, const std::string& given) {
  std::string value = TrimSpace(given);
  if (value.empty()) return;
  *line += " --" + std::string(name) + " " + ShellWord(value);
}

}  // namespace

std::string EnrollCommandLine(const UrlValues& urls, const std::string& ns, const std::string& name,
                              const std::string& invoker, bool no_keychain) {
  std::string line = "zelto-service-agent enroll";
  AddFlag(&line, kNamespaceFlag.name, ns);
  AddFlag(&line, kServiceNameFlag.name, name);
  AddFlag(&line, kInvokerFlag.name, invoker);
  // The platform the failing command was pointed at; the defaults add nothing.
  if (TrimSpace(urls.platform_env) != kPlatformEnvFlag.default_value) {
    AddFlag(&line, kPlatformEnvFlag.name, urls.platform_env);
  }
  AddFlag(&line, kZeltoUrlFlag.name, urls.zelto_url);
  AddFlag(&line, kControlPlaneUrlFlag.name, urls.control_plane_url);
  AddFlag(&line, kGatewayUrlFlag.name, urls.gateway_url);
  if (no_keychain) line += " --" + std::string(kNoKeychainFlag.name);
  return line;
}

std::string NotEnrolledHint(const UrlValues& urls, const std::string& ns, const std::string& name,
                            const std::string& invoker, bool no_keychain) {
  // A command pointed at another platform by some of its URLs knows only
  // those; the enrollment needs all of them, and one left out would be the
  // production platform's. Each unknown one is named with a placeholder.
  UrlValues complete = urls;
  std::string env = TrimSpace(urls.platform_env);
  bool by_url = !TrimSpace(urls.zelto_url).empty() || !TrimSpace(urls.control_plane_url).empty() ||
                !TrimSpace(urls.gateway_url).empty();
  if (by_url && (env.empty() || env == kPlatformEnvFlag.default_value)) {
    for (auto [value, placeholder] : {std::pair{&complete.zelto_url, "<zelto url>"},
                                      std::pair{&complete.control_plane_url, "<control plane url>"},
                                      std::pair{&complete.gateway_url, "<gateway url>"}}) {
      if (TrimSpace(*value).empty()) *value = placeholder;
    }
  }
  return "the service " + ns + "/" + name +
         " is not enrolled on this machine; to enroll it, run: " +
         EnrollCommandLine(complete, ns, name, invoker, no_keychain);
}

}  // namespace zelto::cli
