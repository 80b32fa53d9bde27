/*
 * Serves the local OpenID Connect provider: a discovery document, an authorization endpoint whose
 * GET shows a sign-in form and whose POST issues a one-use code, and a token endpoint that trades
 * that code plus a PKCE verifier for signed ID and access tokens. Authorize stores each code in
 * codes_ with its client, redirect URI, challenge, scope, user and expiry. Token erases the code
 * before any further check and compares the verifier's S256 digest with the stored challenge.
 * Codes, revoked digests and the injected token error are read and written only under the state's
 * mutex, which also covers creating and saving users.
 */
#include "identity_provider.h"

#include "base/json.h"
#include "base/strings.h"
#include "http_answers.h"
#include "sdk/httputils/url.h"

namespace zelto::devplatform {

namespace {

using nlohmann::json;

// Authorize adds this to the moment a code is issued; Token refuses a code at or past that moment.
constexpr auto kCodeLifetime = std::chrono::minutes(5);

// RFC 7636: 43 to 128 characters of A-Z a-z 0-9 - . _ ~ (a challenge made
// with S256 is 43 of the base64url ones).
bool ValidVerifier(const std::string& v) {
  // The same shape check screens the code_challenge at authorization time and the code_verifier at
  // token time.
  if (v.size() < 43 || v.size() > 128) return false;
  for (char c : v) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' &&
        c != '~') {
      return false;
    }
  }
  return true;
}

// The first value of each form field; a field given twice is refused, as
// OAuth asks.
std::optional<std::map<std::string, std::string>> SingleValues(const httputils::QueryParams& p,
                                                               std::string* repeated) {
  std::map<std::string, std::string> out;
  for (const auto& [k, vs] : p) {
    // The scan stops at the first field with more than one value, and repeated gets its name so
    // the caller can report it.
    if (vs.size() > 1) {
      *repeated = k;
      return std::nullopt;
    }
    out[k] = vs.front();
  }
  return out;
}

// An absent field reads as "", so callers test for emptiness rather than presence: "state=" and no
// state at all are treated alike.
std::string Get(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? "" : it->second;
}

// The body of an OAuth token error; the two headers keep caches from storing it, the same as for a
// successful token answer.
void OAuthError(httplib::Response& r, int status, const std::string& error,
                const std::string& description) {
  JsonWriter w;
  w.BeginObject().Key("error").String(error).Key("error_description").String(description);
  w.EndObject();
  r.set_header("Cache-Control", "no-store");
  r.set_header("Pragma", "no-cache");
  SendJson(r, status, w.Str());
}

// A redirect URI that already has a query, such as "/cb?x=1", gets "&" before the encoded
// parameters; "/cb" gets "?".
std::string WithQuery(const std::string& uri, const httputils::QueryParams& p) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + httputils::EncodeQuery(p);
}

}  // namespace

// Applied to the sign-in form's user name: "ann.lee" passes, while "ann lee" (a space) or a
// 65-character name fails.
bool ValidUserName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

struct IdentityProvider::AuthRequest {
  std::string client_id, redirect_uri, response_type, challenge, method, scope, state;

  // Fields missing from the request become empty strings; CheckAuthRequest then refuses an empty
  // response_type, method or challenge, while an empty scope or state is just carried along.
  static AuthRequest From(const std::map<std::string, std::string>& m) {
    return {Get(m, "client_id"),      Get(m, "redirect_uri"),          Get(m, "response_type"),
            Get(m, "code_challenge"), Get(m, "code_challenge_method"), Get(m, "scope"),
            Get(m, "state")};
  }
};

IdentityProvider::IdentityProvider(State& st, std::string base_url)
    : st_(st), base_url_(std::move(base_url)) {}

void IdentityProvider::Route(httplib::Server& s) {
  // The pool id is captured from the path so Discovery can answer 404 for any pool but the
  // configured one.
  s.Get(R"(/([^/]+)/\.well-known/openid-configuration)",
        [this](const auto& q, auto& r) { Discovery(q, r); });
  s.Get("/oauth2/authorize", [this](const auto& q, auto& r) { Authorize(q, r); });
  // GET shows the sign-in page; POST is that page's form, which resends the authorization
  // parameters as hidden fields.
  s.Post("/oauth2/authorize", [this](const auto& q, auto& r) { Authorize(q, r); });
  s.Post("/oauth2/token", [this](const auto& q, auto& r) { Token(q, r); });
}

void IdentityProvider::Discovery(const httplib::Request& q, httplib::Response& r) {
  // The advertised issuer is base_url_ plus this pool id, the same prefix the document is fetched
  // under and the iss claim of every token issued.
  if (q.matches[1] != st_.opt.user_pool_id) return SendMessage(r, 404, "user pool not found");
  json d = {
      {"issuer", Issuer()},
      {"authorization_endpoint", base_url_ + "/oauth2/authorize"},
      {"token_endpoint", base_url_ + "/oauth2/token"},
      {"response_types_supported", {"code"}},
      {"subject_types_supported", {"public"}},
      {"id_token_signing_alg_values_supported", {"HS256"}},
      {"scopes_supported", {"openid", "email", "profile", "aws.cognito.signin.user.admin"}},
      {"grant_types_supported", {"authorization_code"}},
      {"token_endpoint_auth_methods_supported", {"none"}},
      {"code_challenge_methods_supported", {"S256"}},
      {"claims_supported", {"sub", "email", "email_verified", "cognito:username"}},
  };
  SendJson(r, 200, d.dump());
}

bool IdentityProvider::CheckAuthRequest(const AuthRequest& a, httplib::Response& r) {
  // Without a known client and redirect URI there is nobody safe to send
  // the error to: it is shown here.
  if (a.client_id != st_.opt.client_id) {
    r.status = 400;
    r.set_content("Unknown client_id.\n", "text/plain; charset=utf-8");
    return false;
  }
  bool registered = false;
  // Exact string comparison against each registered URI with no normalization, so a URI differing
  // only by a trailing slash counts as unregistered.
  for (const auto& u : st_.opt.redirect_uris) registered = registered || u == a.redirect_uri;
  if (!registered) {
    r.status = 400;
    r.set_content("The redirect_uri is not registered for this client.\n",
                  "text/plain; charset=utf-8");
    return false;
  }
  // Once the client and the redirect URI are both known, later errors go back to the client as a
  // 302 carrying error, error_description and the echoed state.
  auto refuse = [&](const std::string& error, const std::string& description) {
    httputils::QueryParams p = {{"error", {error}}, {"error_description", {description}}};
    if (!a.state.empty()) p["state"] = {a.state};
    r.set_redirect(WithQuery(a.redirect_uri, p), 302);
    return false;
  };
  if (a.response_type != "code") {
    return refuse("unsupported_response_type", "only the code response type is supported");
  }
  if (a.method != "S256") return refuse("invalid_request", "code_challenge_method must be S256");
  // The challenge must have a verifier's shape; with S256 that is the 43-character base64url
  // digest.
  if (!ValidVerifier(a.challenge)) return refuse("invalid_request", "code_challenge is invalid");
  return true;
}

void IdentityProvider::SignInPage(httplib::Response& r, int status, const AuthRequest& a,
                                  const std::string& user, const std::string& problem) {
  std::string hidden;
  // Every authorization parameter goes along as a hidden field, so the POST carries the same
  // request and passes through CheckAuthRequest again.
  for (const auto& [name, value] :
       {std::pair<const char*, const std::string&>{"client_id", a.client_id},
        {"redirect_uri", a.redirect_uri},
        {"response_type", a.response_type},
        {"code_challenge", a.challenge},
        {"code_challenge_method", a.method},
        {"scope", a.scope},
        {"state", a.state}}) {
    // Each value is HTML-escaped with HtmlQuote::kNamed before it is placed inside the quoted
    // attribute.
    hidden += "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" +
              HtmlEscape(value, HtmlQuote::kNamed) + "\">\n";
  }
  // The button is the only text reading "Sign in", so a browser script can
  // find it by its text.
  std::string page =
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Local platform login</title>\n</head>\n<body>\n"
      "<h1>Local platform login</h1>\n"
      "<p>Local development platform: no password, any user name signs in.</p>\n" +
      (problem.empty() ? ""
                       : "<p role=\"alert\">" + HtmlEscape(problem, HtmlQuote::kNamed) + "</p>\n") +
      "<form method=\"post\" action=\"/oauth2/authorize\">\n" + hidden +
      "<label for=\"username\">User name</label>\n"
      "<input id=\"username\" name=\"username\" value=\"" +
      HtmlEscape(user, HtmlQuote::kNamed) +
      "\" autofocus>\n"
      "<button type=\"submit\">Sign in</button>\n"
      "</form>\n</body>\n</html>\n";
  r.status = status;
  r.set_header("Cache-Control", "no-store");
  r.set_content(page, "text/html; charset=utf-8");
}

void IdentityProvider::Authorize(const httplib::Request& q, httplib::Response& r) {
  // One handler serves both methods: GET reads the parameters from the URL's query and POST from
  // the form body, so any query string on a POST is ignored.
  bool submitted = q.method == "POST";
  size_t mark = q.target.find('?');
  // Taken from the raw target so that only the URL's own query is parsed.
  std::string raw = mark == std::string::npos ? "" : q.target.substr(mark + 1);
  std::string repeated;
  auto fields = SingleValues(httputils::ParseQuery(submitted ? q.body : raw), &repeated);
  if (!fields) {
    r.status = 400;
    r.set_content("The parameter " + repeated + " is repeated.\n", "text/plain; charset=utf-8");
    return;
  }
  AuthRequest a = AuthRequest::From(*fields);
  if (!CheckAuthRequest(a, r)) return;
  // A GET stops at the page, with the configured default user filled in.
  if (!submitted) return SignInPage(r, 200, a, st_.opt.user, "");

  std::string user = Get(*fields, "username");
  // A bad name shows the form again with status 400 and the name as typed, instead of redirecting
  // to the client.
  if (!ValidUserName(user)) {
    return SignInPage(r, 400, a, user,
                      "A user name is 1 to 64 letters, digits, dots, hyphens or underscores.");
  }
  std::string code = RandomToken();
  {
    std::lock_guard lock(st_.mu);
    auto now = Clock::now();
    // Each new code first sweeps out the expired ones, so codes that were never redeemed do not
    // pile up.
    std::erase_if(codes_, [&](const auto& c) { return c.second.expires <= now; });
    codes_[code] =
        Code{a.client_id, a.redirect_uri, a.challenge, a.scope, user, now + kCodeLifetime};
  }
  httputils::QueryParams p = {{"code", {code}}};
  if (!a.state.empty()) p["state"] = {a.state};
  r.set_header("Cache-Control", "no-store");
  // The code reaches the client only through this redirect; state is echoed back unchanged when
  // one was given.
  r.set_redirect(WithQuery(a.redirect_uri, p), 302);
}

// auth_time and iat are both the issue moment and exp is ttl later, so now at 1000 s with a ttl of
// 3600 s gives exp 4600; each call draws a fresh jti.
nlohmann::json IdentityProvider::IdClaims(const User& u, Clock::time_point now,
                                          std::chrono::seconds ttl) {
  int64_t t = UnixSeconds(now);
  return {{"sub", u.id},
          {"email_verified", true},
          {"iss", Issuer()},
          {"cognito:username", u.name},
          {"aud", st_.opt.client_id},
          {"token_use", "id"},
          {"auth_time", t},
          {"iat", t},
          {"exp", t + ttl.count()},
          {"jti", NewId()},
          {"email", u.email}};
}

void IdentityProvider::Token(const httplib::Request& q, httplib::Response& r) {
  // Only form bodies are accepted; the prefix test lets a trailing "; charset=..." parameter
  // through.
  if (!q.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    return OAuthError(r, 400, "invalid_request",
                      "the body must be application/x-www-form-urlencoded");
  }
  std::string repeated;
  auto f = SingleValues(httputils::ParseQuery(q.body), &repeated);
  if (!f) return OAuthError(r, 400, "invalid_request", "parameter " + repeated + " is repeated");
  std::string grant = Get(*f, "grant_type");
  if (grant.empty()) return OAuthError(r, 400, "invalid_request", "grant_type is required");
  if (grant != "authorization_code") {
    return OAuthError(r, 400, "unsupported_grant_type", "only authorization_code is supported");
  }
  // Checked before the client and the code, so a missing field is reported as invalid_request.
  for (const char* k : {"client_id", "code", "redirect_uri", "code_verifier"}) {
    if (Get(*f, k).empty()) {
      return OAuthError(r, 400, "invalid_request", std::string(k) + " is required");
    }
  }
  if (Get(*f, "client_id") != st_.opt.client_id) {
    return OAuthError(r, 401, "invalid_client", "unknown client");
  }
  std::unique_lock lock(st_.mu);
  // An error injected by FailTokenRequests answers before the code is looked up, so the code is
  // still redeemable once the error is cleared.
  if (token_error_) {
    TokenError e = *token_error_;
    lock.unlock();
    return OAuthError(r, e.status, e.error, e.description);
  }
  auto now = Clock::now();
  auto it = codes_.find(Get(*f, "code"));
  // An expired code is refused here even if the sweep in Authorize has not removed it yet.
  if (it == codes_.end() || it->second.expires <= now) {
    return OAuthError(r, 400, "invalid_grant",
                      "the authorization code is invalid, expired or already used");
  }
  // Spent by this request whatever comes next: a guessed verifier gets one try.
  Code code = std::move(it->second);
  codes_.erase(it);
  if (code.client_id != Get(*f, "client_id")) {
    return OAuthError(r, 400, "invalid_grant", "the code was issued to another client");
  }
  if (code.redirect_uri != Get(*f, "redirect_uri")) {
    return OAuthError(r, 400, "invalid_grant",
                      "redirect_uri does not match the authorization request");
  }
  std::string verifier = Get(*f, "code_verifier");
  // A malformed verifier is invalid_request and a well-formed but wrong one is invalid_grant; in
  // both cases the code is already spent.
  if (!ValidVerifier(verifier)) {
    return OAuthError(r, 400, "invalid_request", "code_verifier is malformed");
  }
  if (S256Challenge(verifier) != code.challenge) {
    return OAuthError(r, 400, "invalid_grant", "code_verifier does not match the code challenge");
  }
  // The user is created on first sign-in and the state saved; a save failure answers 500 after the
  // code has already been spent.
  User& u = st_.EnsureUser(code.user);
  if (Error e = st_.Save()) return SendMessage(r, 500, e.Message());
  // Both tokens and expires_in use session_ttl_seconds, and both carry the same iat and auth_time.
  auto ttl = std::chrono::seconds(st_.opt.session_ttl_seconds);
  int64_t t = UnixSeconds(now);
  json access = {{"sub", u.id},
                 {"iss", Issuer()},
                 {"client_id", st_.opt.client_id},
                 {"token_use", "access"},
                 {"scope", code.scope},
                 {"auth_time", t},
                 {"iat", t},
                 {"exp", t + ttl.count()},
                 {"jti", NewId()},
                 {"username", u.name}};
  JsonWriter w;
  w.BeginObject()
      .Key("id_token")
      .String(st_.idp_signer.Sign(IdClaims(u, now, ttl)))
      .Key("access_token")
      .String(st_.idp_signer.Sign(access))
      .Key("refresh_token")
      .String(RandomToken())
      .Key("expires_in")
      .Integer(ttl.count())
      .Key("token_type")
      .String("Bearer")
      .EndObject();
  // Signing happens while the lock is held; only sending the response happens without it.
  lock.unlock();
  r.set_header("Cache-Control", "no-store");
  r.set_header("Pragma", "no-cache");
  SendJson(r, 200, w.Str());
}

// Skips the code flow: finds or creates the user, saves the state, and signs an ID token that is
// valid for ttl.
Result<std::string> IdentityProvider::IssueSession(const std::string& user,
                                                   std::chrono::seconds ttl) {
  std::lock_guard lock(st_.mu);
  User& u = st_.EnsureUser(user);
  if (Error e = st_.Save()) return Fail(e);
  return st_.idp_signer.Sign(IdClaims(u, Clock::now(), ttl));
}

std::optional<std::string> IdentityProvider::Authenticate(const std::string& token) {
  if (token.empty()) return std::nullopt;
  // The signer checks the signature and expiry first; then token_use must be "id" or "access" and
  // sub must be a string.
  auto claims = st_.idp_signer.Verify(token, Clock::now());
  if (!claims) return std::nullopt;
  auto use = claims->find("token_use");
  auto sub = claims->find("sub");
  if (use == claims->end() || !use->is_string() || (*use != "id" && *use != "access") ||
      sub == claims->end() || !sub->is_string()) {
    return std::nullopt;
  }
  std::lock_guard lock(st_.mu);
  // Revocation is keyed by the SHA-256 of the whole token string, the same digest Revoke inserts.
  if (revoked_.contains(Sha256Hex(token))) return std::nullopt;
  // The name is looked up from sub on each call, so a token whose user is not in st_.users is
  // refused.
  for (const auto& u : st_.users) {
    if (u.id == sub->get_ref<const std::string&>()) return u.name;
  }
  return std::nullopt;
}

void IdentityProvider::Revoke(const std::string& token) {
  std::lock_guard lock(st_.mu);
  revoked_.insert(Sha256Hex(token));
}

void IdentityProvider::FailTokenRequests(std::optional<TokenError> e) {
  std::lock_guard lock(st_.mu);
  // Replaces any earlier error; passing nullopt clears it.
  token_error_ = std::move(e);
}

}  // namespace zelto::devplatform
