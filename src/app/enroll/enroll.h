// Enrollment: makes this machine able to serve one service of the platform.
// It registers the machine as a runner, makes sure the service exists in its
// namespace, registers the service with the runner, obtains an API token for
// the service, caches the runner ID, the token and the user's session token
// in the credential store, writes zelto.service.json and prints a summary.
//
// Every step can be repeated: a second enrollment reuses what the first one
// left (the cached runner while the control plane knows it, the service, the
// registration, the cached token) and creates nothing.
//
// Enrollment never asks the user anything; a login, when one is needed,
// happens inside the session on the first request. It runs on one thread,
// one platform call at a time; the caller keeps two enrollments on a machine
// apart (the enroll command's lock).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/config/config.h"
#include "app/keychain/keychain.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "sdk/client/zelto.h"
#include "sdk/models/execution.h"

namespace zelto::enroll {

// The description of every runner enrollment creates.
inline constexpr const char* kRunnerDescription = "Enrolled by the Zelto service agent.";
// The one endpoint an enrollment's API token may call.
inline constexpr const char* kApiTokenEndpoint = "GET /user";

// What enrollment takes from the machine; every member has the real thing as
// its default, and tests replace them.
struct Environment {
  // The runner's name. Null: the host name the OS reports ("unknown" when it
  // cannot be read).
  std::function<std::string()> hostname;
  // The current time, from which the token's expiry is counted in the
  // local zone. Null: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Receives the summary. Null: standard output.
  log::Sink out;
  // Where the configuration is written. Empty: zelto.service.json in the
  // working directory.
  std::string config_path;
  // Asked for (--replace-token): a token of the computed name that exists on
  // the platform but is not cached here is deleted and a new one created,
  // instead of ending the enrollment.
  bool replace_token = false;
  // Asked before that token is deleted, with its name; false keeps it and
  // ends the enrollment, and so does an error (the question interrupted),
  // which the enrollment returns. Null: no question.
  std::function<Result<bool>(const std::string& token_name)> confirm_replace;
};

// Enrolls the service cfg names. The result is cfg with the service's
// platform ID as its service ID (cfg's own ID is ignored); cfg itself is not
// changed. cfg null: "service config is required". The client must have a
// control-plane client. Before any platform request the store must pass
// CheckWritable, so that nothing is created that could not be cached; an
// empty runner ID or API token from the platform is a failure, never cached.
// Failures carry the step's prefix ("credential store not writable: ",
// "resolve runner ID: ", "create service: ", "resolve api token: ", "cache
// api token: ", "save service config: ", "print summary: ") in front of the
// cause, which stays matchable.
[[nodiscard]] Result<config::ServiceConfig> Enroll(const Context& ctx,
                                                   const client::ZeltoClient& client,
                                                   const config::ServiceConfig* cfg,
                                                   const keychain::KeychainProvider& keychain,
                                                   const log::Logger& logger,
                                                   const Environment& env = {});

// The steps, in the order Enroll uses them; exposed for tests.

// The cached runner when the control plane still knows it, else a new one.
[[nodiscard]] Result<std::string> ResolveRunnerId(const Context& ctx,
                                                  const client::ZeltoClient& client,
                                                  const keychain::KeychainProvider& keychain,
                                                  const log::Logger& logger,
                                                  const Environment& env = {});
// Creates a runner named after the host and caches its ID.
[[nodiscard]] Result<std::string> EnrollRunner(const Context& ctx,
                                               const client::ZeltoClient& client,
                                               const keychain::KeychainProvider& keychain,
                                               const log::Logger& logger,
                                               const Environment& env = {});
// The service's platform ID, the service created when absent and registered
// with the runner when not yet.
[[nodiscard]] Result<std::string> CreateService(const Context& ctx,
                                                const client::ZeltoClient& client,
                                                const config::ServiceConfig* cfg,
                                                const std::string& runner_id,
                                                const log::Logger& logger);
Error ValidateNamespaceExists(const Context& ctx, const client::ZeltoClient& client,
                              const std::string& ns);
Error AddServiceToRunner(const Context& ctx, const client::ZeltoClient& client,
                         const std::string& service_id, const std::string& ns,
                         const log::Logger& logger, const std::string& service_name,
                         const std::string& runner_id);
// A runner the control plane does not know has no services.
[[nodiscard]] Result<bool> CheckServiceRegisteredForRunner(const Context& ctx,
                                                           const client::ZeltoClient& client,
                                                           const std::string& service_id,
                                                           const std::string& runner_id);
// The cached token for the service, else a new one; fails with "api token
// already exists" when the platform has a token of the name but none is
// cached (its value cannot be read back).
[[nodiscard]] Result<std::string> ResolveApiToken(const Context& ctx,
                                                  const client::ZeltoClient& client,
                                                  const config::ServiceConfig* cfg,
                                                  const keychain::KeychainProvider& keychain,
                                                  const log::Logger& logger,
                                                  const Environment& env = {});
[[nodiscard]] Result<std::string> CreateServiceApiToken(
    const Context& ctx, const client::ZeltoClient& client, const std::string& service_id,
    const std::string& token_name, const log::Logger& logger, const Environment& env = {});
// "<full name>-agent-token-<first eight bytes of the service ID>".
[[nodiscard]] Result<std::string> ApiTokenName(const std::string& service_id,
                                               const std::string& full_name);

// One calendar year after now in the local zone: the same month, day and
// time of day (29 February becomes 1 March), with the local offset of that
// day.
models::Time OneYearAhead(std::chrono::system_clock::time_point now);

// The host name the OS reports, or "unknown".
std::string Hostname();

}  // namespace zelto::enroll
