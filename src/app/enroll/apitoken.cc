/*
 * Resolves the API token an enrolled service uses. A non-empty token cached in the keychain wins.
 * Otherwise the platform's token list is searched for one with this service's derived name; since
 * its value cannot be read back, a match is either an error or, with replace_token and any
 * confirmation, deleted and recreated. With no match, a new token is created. ApiTokenName builds
 * the name that both the search and the creation use.
 */
#include <fmt/format.h>

#include "app/enroll/enroll.h"

namespace zelto::enroll {

Result<std::string> ResolveApiToken(const Context& ctx, const client::ZeltoClient& client,
                                    const config::ServiceConfig* cfg,
                                    const keychain::KeychainProvider& keychain,
                                    const log::Logger& logger, const Environment& env) {
  if (cfg == nullptr) return Fail(Error::New("service config is required"));
  // The name is derived before any keychain or platform call, so a malformed ID fails without side
  // effects.
  auto name = ApiTokenName(cfg->service_id, cfg->ServiceFullName());
  if (!name) return Fail(Wrap("get api token name", name.error()));

  auto cached = keychain.GetApiToken(cfg->service_id);
  // Not-found is the normal case for a first enrolment; any other store error stops resolution
  // instead of going on to create a token.
  if (!cached && !cached.error().Same(keychain::kErrCredentialNotFound)) {
    return Fail(Wrap("get cached api token", cached.error()));
  }
  // An empty cached value counts as no cached token and falls through to the platform.
  if (cached && !cached->empty()) {
    logger.Info("found cached api token, skipping token creation");
    return *cached;
  }

  auto tokens = client.Permissions()->ListApiTokens(ctx, cfg->service_id);
  if (!tokens) return Fail(Wrap("list api tokens", tokens.error()));
  for (const auto& t : *tokens) {
    // Names must match exactly. Every branch below returns, so only the first match is acted on.
    if (t.name != *name) continue;
    // The platform never shows a token's value again, so an uncached token
    // of this name is of no use here: the user has to delete it, or have it
    // replaced.
    if (!env.replace_token) {
      Error err = Error::New("api token already exists");
      logger.Error("API token already exists. Please delete this token and re-run",
                   {{"name", *name}, {"error", err}});
      logger.Info(
          "to have it deleted and a new one created, re-run enroll with --replace-token; "
          "anything still using the old token loses access");
      return Fail(err);
    }
    // With no confirm_replace callback, replacement goes ahead without asking. An error from the
    // callback aborts, and a false answer declines.
    if (env.confirm_replace) {
      auto confirmed = env.confirm_replace(*name);
      if (!confirmed) return Fail(confirmed.error());
      if (!*confirmed) {
        return Fail(Error::New("api token already exists; replacing it was declined"));
      }
    }
    logger.Info("deleting api token to replace it", {{"name", *name}});
    // The old token is deleted before the new one is created, so that the new one can take the
    // same name.
    if (Error e = client.Permissions()->DeleteApiToken(ctx, cfg->service_id, *name)) {
      return Fail(Wrap("delete api token", e));
    }
    return CreateServiceApiToken(ctx, client, cfg->service_id, *name, logger, env);
  }
  logger.Info("no cached api token, creating token");
  return CreateServiceApiToken(ctx, client, cfg->service_id, *name, logger, env);
}

Result<std::string> CreateServiceApiToken(const Context& ctx, const client::ZeltoClient& client,
                                          const std::string& service_id,
                                          const std::string& token_name, const log::Logger& logger,
                                          const Environment& env) {
  logger.Info("creating service api token",
              {{"service_id", service_id}, {"token_name", token_name}});
  // The expiry comes from OneYearAhead of this instant, so a fixed env.now gives a fixed expiry.
  auto now = env.now ? env.now() : std::chrono::system_clock::now();
  // The token's list carries kApiTokenEndpoint as its only entry.
  auto token = client.Permissions()->CreateApiToken(ctx, service_id, token_name,
                                                    {kApiTokenEndpoint}, OneYearAhead(now));
  if (!token) return Fail(Wrap("create api token", token.error()));
  // Its value cannot be read back later, so an empty one is a failure here,
  // not something to cache.
  if (token->token.empty()) {
    return Fail(Wrap("create api token", Error::New("platform returned an empty token")));
  }
  logger.Info("created api token", {{"token_name", token_name}});
  return token->token;
}

Result<std::string> ApiTokenName(const std::string& service_id, const std::string& full_name) {
  if (service_id.empty()) return Fail(Error::New("service id required"));
  // Eight characters are required because the name takes exactly the first eight. For example,
  // full name "team-svc" and ID "1234abcd-ef" give "team-svc-agent-token-1234abcd".
  if (service_id.size() < 8) {
    return Fail(Error::New(fmt::format("malformed service id {}", service_id)));
  }
  if (full_name.empty()) return Fail(Error::New("service full name required"));
  return fmt::format("{}-agent-token-{}", full_name, service_id.substr(0, 8));
}

}  // namespace zelto::enroll
