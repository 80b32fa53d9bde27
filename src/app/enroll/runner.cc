/*
 * Picks the runner ID that enrollment uses. ResolveRunnerId reuses the ID cached in the keychain
 * while the control plane still returns that runner. When there is no cached ID, or the runner is
 * gone, it hands over to EnrollRunner, which creates a runner named after the host and caches its
 * ID.
 */
#include "app/enroll/enroll.h"
#include "sdk/apiclient/errors.h"

namespace zelto::enroll {

Result<std::string> ResolveRunnerId(const Context& ctx, const client::ZeltoClient& client,
                                    const keychain::KeychainProvider& keychain,
                                    const log::Logger& logger, const Environment& env) {
  std::string cached;
  auto got = keychain.GetRunnerId();
  if (got) {
    cached = *got;
  } else if (!got.error().Same(keychain::kErrCredentialNotFound)) {
    return Fail(Wrap("get cached runner id", got.error()));
  }

  if (cached.empty()) {
    logger.Info("no cached runner id, enrolling runner");
    return EnrollRunner(ctx, client, keychain, logger, env);
  }

  bool exists = false;
  auto runner = client.ServiceManager()->GetRunner(ctx, cached);
  if (runner) {
    // A runner returned with an empty ID is handled like one not found, so it is re-enrolled.
    exists = !runner->id.empty();
  } else if (!Is(runner.error(), apiclient::kErrNotFound)) {
    return Fail(Wrap("get runner", runner.error()));
  }
  if (exists) {
    logger.Info("found cached runner id, skipping runner enrollment");
    return cached;
  }
  logger.Warn("found stale runner id, re-enrolling runner");
  return EnrollRunner(ctx, client, keychain, logger, env);
}

Result<std::string> EnrollRunner(const Context& ctx, const client::ZeltoClient& client,
                                 const keychain::KeychainProvider& keychain,
                                 const log::Logger& logger, const Environment& env) {
  // A hostname function set in env takes the place of Hostname().
  std::string name = env.hostname ? env.hostname() : Hostname();
  auto runner = client.ServiceManager()->CreateRunner(ctx, name, kRunnerDescription, true);
  if (!runner) return Fail(Wrap("create runner", runner.error()));
  // Cached, an empty ID would make every later run and enrollment fail.
  if (runner->id.empty()) {
    return Fail(Wrap("create runner", Error::New("control plane returned an empty runner id")));
  }
  logger.Info("runner created", {{"runner_id", runner->id}});
  // Cached before any service step, so a later failure leaves a runner the
  // next enrollment reuses.
  if (Error e = keychain.SetRunnerId(runner->id)) return Fail(Wrap("cache runner id", e));
  return runner->id;
}

}  // namespace zelto::enroll
