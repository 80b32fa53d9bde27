// The identity provider for local logins: the OpenID Connect discovery
// document of its user pool, an authorization endpoint with a sign-in page
// (no password: any valid user name signs in), and a token endpoint for the
// authorization code flow with PKCE (S256 only).
//
//   GET  /<pool id>/.well-known/openid-configuration
//   GET  /oauth2/authorize   the sign-in page for client_id, redirect_uri,
//                            response_type=code, code_challenge,
//                            code_challenge_method=S256, scope, state
//   POST /oauth2/authorize   the page's form: redirects to the redirect URI
//                            with code and state
//   POST /oauth2/token       grant_type=authorization_code, client_id, code,
//                            redirect_uri, code_verifier -> id_token,
//                            access_token, refresh_token
//
// Codes are single use (a token request spends the code whatever its
// outcome) and expire after five minutes. The ID and access tokens are HS256
// JWTs signed with the state's identity key; they are the bearer tokens the
// platform API and the control plane accept.
//
// Thread-safety: every operation takes the state's lock; call them without it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "state.h"

namespace zelto::devplatform {

// 1 to 64 letters, digits, ".", "_" or "-".
bool ValidUserName(const std::string& name);

class IdentityProvider {
 public:
  // base_url: where the platform listens, without a trailing slash.
  IdentityProvider(State& st, std::string base_url);

  void Route(httplib::Server& s);

  // An ID token for the user (created when new) that expires ttl from now.
  [[nodiscard]] Result<std::string> IssueSession(const std::string& user, std::chrono::seconds ttl);

  // The user name behind a bearer token this provider issued (an ID or an
  // access token) that has not expired and has not been revoked.
  std::optional<std::string> Authenticate(const std::string& token);

  // Refuses token from now on, as a platform that ended the session would.
  void Revoke(const std::string& token);

  // While set, every token request is answered with this OAuth error, as a
  // provider that refuses the client would; nullopt serves them again.
  struct TokenError {
    int status = 400;
    std::string error, description;
  };
  void FailTokenRequests(std::optional<TokenError> e);

  const std::string& BaseUrl() const { return base_url_; }
  std::string Issuer() const { return base_url_ + "/" + st_.opt.user_pool_id; }

 private:
  struct Code {
    std::string client_id, redirect_uri, challenge, scope, user;
    Clock::time_point expires;
  };
  struct AuthRequest;

  void Discovery(const httplib::Request& q, httplib::Response& r);
  void Authorize(const httplib::Request& q, httplib::Response& r);
  void Token(const httplib::Request& q, httplib::Response& r);
  // Checks an authorization request; false when r has been answered.
  bool CheckAuthRequest(const AuthRequest& a, httplib::Response& r);
  void SignInPage(httplib::Response& r, int status, const AuthRequest& a, const std::string& user,
                  const std::string& problem);
  // Tokens for a signed-in user; call with the state's lock held.
  nlohmann::json IdClaims(const User& u, Clock::time_point now, std::chrono::seconds ttl);

  State& st_;
  const std::string base_url_;
  std::map<std::string, Code> codes_;      // by code; guarded by st_.mu
  std::set<std::string> revoked_;          // SHA-256 digests; guarded by st_.mu
  std::optional<TokenError> token_error_;  // guarded by st_.mu
};

}  // namespace zelto::devplatform
