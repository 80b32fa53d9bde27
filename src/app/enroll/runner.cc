#include "app/enroll/enroll.h"
#include "sdk/constants/errors.h"

namespace zelto::enroll {

Result<std::string> resolveRunnerID(const Context& ctx, const client::ZeltoClient& client,
                                    const keychain::KeychainProvider& keychain,
                                    const log::Logger& logger, const Environment& env) {
  std::string cached;
  auto got = keychain.GetRunnerID();
  if (got) {
    cached = *got;
  } else if (!got.error().Same(keychain::ErrCredentialNotFound)) {
    return Fail(Wrap("get cached runner id", got.error()));
  }

  if (cached.empty()) {
    logger.Info("no cached runner id, enrolling runner");
    return enrollRunner(ctx, client, keychain, logger, env);
  }

  bool exists = false;
  auto runner = client.ServiceManager()->GetRunner(ctx, cached);
  if (runner) {
    exists = !runner->ID.empty();
  } else if (!Is(runner.error(), constants::ErrNotFound)) {
    return Fail(Wrap("get runner", runner.error()));
  }
  if (exists) {
    logger.Info("found cached runner id, skipping runner enrollment");
    return cached;
  }
  logger.Warn("found stale runner id, re-enrolling runner");
  return enrollRunner(ctx, client, keychain, logger, env);
}

Result<std::string> enrollRunner(const Context& ctx, const client::ZeltoClient& client,
                                 const keychain::KeychainProvider& keychain,
                                 const log::Logger& logger, const Environment& env) {
  std::string name = env.hostname ? env.hostname() : Hostname();
  auto runner = client.ServiceManager()->CreateRunner(ctx, name, kRunnerDescription, true);
  if (!runner) return Fail(Wrap("create runner", runner.error()));
  // Cached, an empty ID would make every later run and enrollment fail.
  if (runner->ID.empty()) {
    return Fail(Wrap("create runner", Error::New("control plane returned an empty runner id")));
  }
  logger.Info("runner created", {{"runner_id", runner->ID}});
  // Cached before any service step, so a later failure leaves a runner the
  // next enrollment reuses.
  if (Error e = keychain.SetRunnerID(runner->ID)) return Fail(Wrap("cache runner id", e));
  return runner->ID;
}

}  // namespace zelto::enroll
