// The browser login: the OAuth 2.0 authorization code flow with PKCE (S256)
// against the platform's identity provider, whose settings the platform API
// serves. The browser's redirect comes back to a loopback server on
// 127.0.0.1:8421, so at most one login can run on a machine at a time.
//
// Thread-safety: a PkceLogin may be shared, but its logins must not overlap
// (the session runs them under its lock); each login has its own server and
// secrets.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/login/paste.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "sdk/httputils/http.h"
#include "sdk/session/session.h"

namespace zelto::login {

// A user session whose login function is the browser login against the
// platform API at zelto_url (trimmed). http_client: the plain client for the
// login's requests, without the session's authorization (copied; null: the
// default transport without a timeout). logger: copied; null discards. On a
// terminal (ProcessTerminal) the login also takes the pasted address.
// logged_in, when set, gets the token of each login that succeeded, on the
// thread that logged in, before any request uses it: a caller caches it
// there, so that a command failing later still keeps its login.
std::shared_ptr<session::Session> NewUserSession(
    std::string_view zelto_url, const httputils::HttpClient* http_client, const log::Logger* logger,
    std::function<void(const std::string&)> logged_in = nullptr);

// The fixed coordinates of the callback.
inline constexpr const char* kCallbackHost = "127.0.0.1";
inline constexpr int kCallbackPort = 8421;
inline constexpr const char* kRedirectUri = "http://localhost:8421";
inline constexpr std::chrono::minutes kCallbackWait{10};
inline constexpr std::chrono::seconds kServerGrace{5};
// How long the browser that brought the code waits for the page saying how
// the login went, before it gets one that sends the user to the terminal.
inline constexpr std::chrono::seconds kOutcomePageWait{30};

// The base URL of the identity provider for the discovery request, in place
// of the regional one, so that a local platform can serve the login: the
// user pool ID and ".well-known/openid-configuration" are appended to it as
// path segments, after any path it has ("http://127.0.0.1:9/idp" gives
// "http://127.0.0.1:9/idp/<pool>/.well-known/openid-configuration").
inline constexpr const char* kIdentityProviderUrlEnv = "ZELTO_IDENTITY_PROVIDER_URL";

// The identity-provider settings the platform API serves at "auth".
struct AuthConfig {
  std::string region;        // "region"
  std::string user_pool_id;  // "userPoolId"
  std::string client_id;     // "userPoolWebClientId"
};

// The members of the user pool's discovery document the login reads.
struct OidcDiscovery {
  std::string authorization_endpoint;  // "authorization_endpoint"
  std::string token_endpoint;          // "token_endpoint"
};

struct PkcePair {
  std::string verifier;   // 43 characters of unpadded base64url
  std::string challenge;  // base64url(SHA-256(verifier)), unpadded
};

class PkceLogin {
 public:
  // As NewUserSession. callback_wait: how long to wait for the browser.
  // terminal: where the login also asks for the address the browser was sent
  // to, and where its lines go; none: it waits for the callback alone and
  // its lines go to standard error.
  PkceLogin(std::string_view zelto_url, const httputils::HttpClient* http_client,
            const log::Logger* logger, std::chrono::nanoseconds callback_wait = kCallbackWait,
            std::optional<PasteTerminal> terminal = std::nullopt);

  // The user's ID token, or the first failure. Port 8421 is free again when
  // this returns, whatever the outcome. Never logs a secret.
  [[nodiscard]] Result<session::ZeltoToken> Login(const Context& ctx) const;

  // The steps, for tests.
  [[nodiscard]] Result<AuthConfig> FetchAuthConfig(const Context& ctx) const;
  [[nodiscard]] Result<OidcDiscovery> FetchOidcDiscovery(const Context& ctx,
                                                         const std::string& region,
                                                         const std::string& user_pool_id) const;
  [[nodiscard]] Result<std::string> ExchangeCode(const Context& ctx,
                                                 const std::string& token_endpoint,
                                                 const std::string& client_id,
                                                 const std::string& code,
                                                 const std::string& verifier) const;

 private:
  std::string zelto_url_;
  httputils::HttpClient http_client_;
  log::Logger logger_;
  std::chrono::nanoseconds callback_wait_;
  std::optional<PasteTerminal> terminal_;
};

// Fresh secrets from the OS's cryptographic random source.
[[nodiscard]] Result<PkcePair> GeneratePkce();
[[nodiscard]] Result<std::string> RandomState();

// The authorization endpoint as given, "?" and the form-encoded query with
// its keys in byte order.
std::string BuildAuthUrl(const std::string& authorization_endpoint, const std::string& client_id,
                         const std::string& challenge, const std::string& state);

// The discovery URL for a region and pool: the pool's path under the
// regional Cognito host over HTTPS, or under the base URL idp_override (its
// path kept) when that is not empty. Fails for a region that is not letters,
// digits and hyphens and for an override that is not https (or http on a
// loopback host).
[[nodiscard]] Result<std::string> DiscoveryUrl(const std::string& region,
                                               const std::string& user_pool_id,
                                               std::string_view idp_override);

}  // namespace zelto::login
