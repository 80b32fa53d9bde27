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
  } else if (!got.error().same(keychain::ErrCredentialNotFound)) {
    return Fail(wrap("get cached runner id", got.error()));
  }

  if (cached.empty()) {
    logger.info("no cached runner id, enrolling runner");
    return enrollRunner(ctx, client, keychain, logger, env);
  }

  bool exists = false;
  auto runner = client.ServiceManager()->GetRunner(ctx, cached);
  if (runner) {
    exists = !runner->ID.empty();
  } else if (!is(runner.error(), constants::ErrNotFound)) {
    return Fail(wrap("get runner", runner.error()));
  }
  if (exists) {
    logger.info("found cached runner id, skipping runner enrollment");
    return cached;
  }
  logger.warn("found stale runner id, re-enrolling runner");
  return enrollRunner(ctx, client, keychain, logger, env);
}

Result<std::string> enrollRunner(const Context& ctx, const client::ZeltoClient& client,
                                 const keychain::KeychainProvider& keychain,
                                 const log::Logger& logger, const Environment& env) {
  std::string name = env.hostname ? env.hostname() : hostname();
  auto runner = client.ServiceManager()->CreateRunner(ctx, name, kRunnerDescription, true);
  if (!runner) return Fail(wrap("create runner", runner.error()));
  logger.info("runner created", {{"runner_id", runner->ID}});
  // Cached before any service step, so a later failure leaves a runner the
  // next enrollment reuses.
  if (Error e = keychain.SetRunnerID(runner->ID)) return Fail(wrap("cache runner id", e));
  return runner->ID;
}

}  // namespace zelto::enroll
