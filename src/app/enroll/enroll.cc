#include "app/enroll/enroll.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

#include "app/osutils/stdio.h"

namespace zelto::enroll {

namespace {

Error Print(const Environment& env, std::string_view text) {
  if (env.out) return env.out(text);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return osutils::StdoutWriteError(errno);
  }
  return Error();
}

}  // namespace

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  return buf;
}

models::Time OneYearAhead(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // to_time_t may round; keep the whole second at or before now.
  if (std::chrono::system_clock::from_time_t(t) > now) t--;
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_year += 1;
  local.tm_isdst = -1;                // the zone's rule for the new date decides
  std::time_t next = mktime(&local);  // normalises 29 February to 1 March
  return models::Time::FromTimePoint(std::chrono::system_clock::from_time_t(next),
                                     static_cast<int>(local.tm_gmtoff));
}

Result<config::ServiceConfig> Enroll(const Context& ctx, const client::ZeltoClient& client,
                                     const config::ServiceConfig* cfg,
                                     const keychain::KeychainProvider& keychain,
                                     const log::Logger& logger, const Environment& env) {
  // A runner or token created on the platform whose ID or value cannot then
  // be cached is lost for good (the token cannot be read back), so the
  // store must be able to take them before anything is created.
  if (Error e = keychain.CheckWritable()) return Fail(Wrap("credential store not writable", e));

  auto runner_id = ResolveRunnerId(ctx, client, keychain, logger, env);
  if (!runner_id) return Fail(Wrap("resolve runner ID", runner_id.error()));

  auto service_id = CreateService(ctx, client, cfg, *runner_id, logger);
  if (!service_id) return Fail(Wrap("create service", service_id.error()));

  // Every later step works on a copy that carries the platform's ID, built
  // again so that the ID is checked like one given as a flag.
  config::ServiceConfig with_id = *cfg;
  with_id.service_id = *service_id;
  auto built = config::BuildServiceConfig(std::move(with_id));
  if (!built) return Fail(built.error());
  const config::ServiceConfig& enrolled = *built;

  auto token = ResolveApiToken(ctx, client, &enrolled, keychain, logger, env);
  if (!token) return Fail(Wrap("resolve api token", token.error()));

  if (Error e = keychain.SetApiToken(enrolled.service_id, *token)) {
    return Fail(Wrap("cache api token", e));
  }

  // Kept so that the next interactive command needs no login; only a token
  // with time left is worth keeping.
  auto [session_token, usable] = client.Session()->GetCachedToken();
  if (usable) {
    if (Error e = keychain.SetSessionToken(session_token)) {
      logger.Warn("failed to cache the session token", {{"error", e}});
    }
  }

  if (Error e = config::SaveServiceConfig(&enrolled, env.config_path)) {
    return Fail(Wrap("save service config", e));
  }

  logger.Info("enrolled service", {{"service", enrolled.ServiceFullName()},
                                   {"runner_id", *runner_id},
                                   {"invoker", enrolled.invoker_label}});
  if (Error e =
          Print(env, fmt::format("\nEnrolled service:\n"
                                 "  service        : {}\n"
                                 "  runner_id      : {}\n"
                                 "  invoker        : {}\n",
                                 enrolled.ServiceFullName(), *runner_id, enrolled.invoker_label))) {
    return Fail(Wrap("print summary", e));
  }
  return enrolled;
}

}  // namespace zelto::enroll
