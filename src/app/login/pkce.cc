#include "app/login/pkce.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/login/browser.h"
#include "app/login/callback_server.h"
#include "base/dynlib.h"
#include "base/json.h"
#include "base/strings.h"
#include "sdk/httputils/json.h"
#include "sdk/httputils/url.h"
#include "sdk/jwkutils/jwt.h"

namespace zelto::login {

namespace {

constexpr const char* kScope = "openid email profile aws.cognito.signin.user.admin";
constexpr size_t kTokenErrorBodyMax = 512;
constexpr const char* kSuccessPage =
    "<html><body><h2>Login successful. You may close this tab.</h2></body></html>\n";

// libcrypto is loaded at the first login only (the HTTP transport has
// usually mapped it already), so that other commands start without it.
struct CryptoApi {
  decltype(&::RAND_bytes) RAND_bytes = nullptr;
  decltype(&::EVP_sha256) EVP_sha256 = nullptr;
  decltype(&::EVP_Digest) EVP_Digest = nullptr;
  decltype(&::ERR_get_error) ERR_get_error = nullptr;
  decltype(&::ERR_error_string_n) ERR_error_string_n = nullptr;
};

const Result<CryptoApi>& loadCrypto() {
  static const Result<CryptoApi> api = []() -> Result<CryptoApi> {
    auto lib = DynamicLibrary::open("libcrypto.so.3");
    if (!lib) return Fail(lib.error());
    CryptoApi a;
    for (Error e : {lib->symbol("RAND_bytes", &a.RAND_bytes),
                    lib->symbol("EVP_sha256", &a.EVP_sha256),
                    lib->symbol("EVP_Digest", &a.EVP_Digest),
                    lib->symbol("ERR_get_error", &a.ERR_get_error),
                    lib->symbol("ERR_error_string_n", &a.ERR_error_string_n)}) {
      if (e) return Fail(e);
    }
    return a;
  }();
  return api;
}

Error cryptoError(const CryptoApi& c, std::string_view what) {
  char buf[256] = "unknown error";
  if (unsigned long code = c.ERR_get_error(); code != 0) c.ERR_error_string_n(code, buf, sizeof buf);
  return Error::New(fmt::format("{}: {}", what, buf));
}

Result<std::string> randomBytes(size_t n) {
  const auto& c = loadCrypto();
  if (!c) return Fail(c.error());
  std::string out(n, '\0');
  if (c->RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(cryptoError(*c, "read random bytes"));
  }
  return out;
}

Result<std::string> sha256(std::string_view data) {
  const auto& c = loadCrypto();
  if (!c) return Fail(c.error());
  unsigned char md[32];
  unsigned int len = 0;
  if (c->EVP_Digest(data.data(), data.size(), md, &len, c->EVP_sha256(), nullptr) != 1) {
    return Fail(cryptoError(*c, "sha-256"));
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Members missing or null stay empty; a member of another type fails.
void readString(const nlohmann::json& j, const char* key, std::string* out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(*out);
}

bool validRegion(std::string_view region) {
  if (region.empty()) return false;
  for (char c : region) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// host[:port] as written in a URL names this machine.
bool loopbackHost(std::string_view hostport) {
  std::string host;
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(hostport.substr(1, close - 1));
    in6_addr a6;
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  host = std::string(hostport.substr(0, hostport.find(':')));
  if (to_lower(host) == "localhost") return true;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// The two one-item hand-over slots between the callback handler and the
// waiting login. The first outcome to arrive is the one the login takes; a
// later one is dropped without blocking the handler.
struct outcomeSlots {
  enum Kind { kNone, kCode, kError };

  std::mutex mu;
  std::condition_variable cv;
  Kind first = kNone;
  std::optional<std::string> code;
  std::optional<Error> err;

  void putCode(std::string c) {
    std::lock_guard lock(mu);
    if (code) return;
    code = std::move(c);
    if (first == kNone) first = kCode;
    cv.notify_all();
  }
  void putError(Error e) {
    std::lock_guard lock(mu);
    if (err) return;
    err = std::move(e);
    if (first == kNone) first = kError;
    cv.notify_all();
  }
};

callbackAnswer plainText(int status, std::string text) {
  return {status,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          std::move(text) + "\n"};
}

callbackAnswer handleCallback(const callbackRequest& req, const std::string& expectedState,
                              outcomeSlots& slots) {
  std::string_view target = req.target;
  std::string_view rawQuery;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    rawQuery = target.substr(q + 1);
    rawQuery = rawQuery.substr(0, rawQuery.find('#'));
  }
  const auto params = httputils::ParseQuery(rawQuery);
  auto first = [&](const char* key) -> std::string {
    auto it = params.find(key);
    return it == params.end() || it->second.empty() ? "" : it->second[0];
  };
  const std::string error = first("error");
  if (!error.empty()) {
    const std::string description = first("error_description");
    slots.putError(Error::New(fmt::format("{}: {}", error, description)));
    return plainText(400, "Login failed: " + description);
  }
  if (first("state") != expectedState) {
    slots.putError(Error::New("state mismatch in login callback"));
    return plainText(400, "Invalid state parameter");
  }
  if (std::string code = first("code"); !code.empty()) {
    slots.putCode(std::move(code));
    return {200, {{"Content-Type", "text/html"}}, kSuccessPage};
  }
  slots.putError(Error::New("missing authorization code in callback"));
  return plainText(400, "Missing authorization code");
}

Result<std::unique_ptr<callbackServer>> startCallbackServer(std::shared_ptr<outcomeSlots> slots,
                                                            std::string state) {
  return callbackServer::Listen(kCallbackHost, kCallbackPort,
                                [slots, state = std::move(state)](const callbackRequest& req) {
                                  return handleCallback(req, state, *slots);
                                });
}

// One write, so the lines are not interleaved with other output.
void printToStderr(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void from_json(const nlohmann::json& j, authConfig& c) {
  readString(j, "region", &c.Region);
  readString(j, "userPoolId", &c.UserPoolID);
  readString(j, "userPoolWebClientId", &c.ClientID);
}

void from_json(const nlohmann::json& j, oidcDiscovery& d) {
  readString(j, "authorization_endpoint", &d.AuthorizationEndpoint);
  readString(j, "token_endpoint", &d.TokenEndpoint);
}

std::shared_ptr<session::Session> NewUserSession(std::string_view zeltoURL,
                                                 const httputils::HttpClient* httpClient,
                                                 const log::Logger* logger) {
  auto login = std::make_shared<pkceLogin>(zeltoURL, httpClient, logger);
  return session::NewUserSession(
      [login](const Context& ctx) { return login->Login(ctx); }, logger);
}

pkceLogin::pkceLogin(std::string_view zeltoURL, const httputils::HttpClient* httpClient,
                     const log::Logger* logger, std::chrono::nanoseconds callbackWait)
    : zeltoURL_(trim_space(zeltoURL)),
      httpClient_(httpClient ? *httpClient : httputils::HttpClient()),
      logger_(logger ? *logger : log::Logger()),
      callbackWait_(callbackWait) {}

Result<authConfig> pkceLogin::fetchAuthConfig(const Context& ctx) const {
  return httputils::GetJSON<authConfig>(
      httpClient_, ctx, {.url = httputils::JoinURL(zeltoURL_, "auth"), .expected = 200});
}

Result<std::string> discoveryURL(const std::string& region, const std::string& userPoolID,
                                 std::string_view idpOverride) {
  if (!validRegion(region)) {
    return Fail(Error::New(fmt::format(
        "invalid region {}: only letters, digits and hyphens are allowed", quote(region))));
  }
  std::string base = "https://cognito-idp." + region + ".amazonaws.com";
  if (!idpOverride.empty()) {
    auto u = httputils::ParseURL(idpOverride);
    if (!u) return Fail(wrap(std::string("invalid ") + kIdentityProviderURLEnv, u.error()));
    bool allowed = !u->host.empty() &&
                   (u->scheme == "https" || (u->scheme == "http" && loopbackHost(u->host)));
    if (!allowed) {
      return Fail(Error::New(fmt::format(
          "{} must be an https URL, or an http URL of a loopback host", kIdentityProviderURLEnv)));
    }
    base = std::string(idpOverride);
  }
  return httputils::JoinURL(base, userPoolID, ".well-known", "openid-configuration");
}

Result<oidcDiscovery> pkceLogin::fetchOIDCDiscovery(const Context& ctx, const std::string& region,
                                                    const std::string& userPoolID) const {
  const char* env = std::getenv(kIdentityProviderURLEnv);
  auto url = discoveryURL(region, userPoolID, trim_space(env ? env : ""));
  if (!url) return Fail(url.error());
  return httputils::GetJSON<oidcDiscovery>(httpClient_, ctx, {.url = *url, .expected = 200});
}

Result<pkcePair> generatePKCE() {
  auto raw = randomBytes(32);
  if (!raw) return Fail(raw.error());
  pkcePair p;
  p.verifier = jwkutils::EncodeBase64URL(*raw);
  auto digest = sha256(p.verifier);
  if (!digest) return Fail(digest.error());
  p.challenge = jwkutils::EncodeBase64URL(*digest);
  return p;
}

Result<std::string> randomState() {
  auto raw = randomBytes(16);
  if (!raw) return Fail(raw.error());
  return jwkutils::EncodeBase64URL(*raw);
}

std::string buildAuthURL(const std::string& authorizationEndpoint, const std::string& clientID,
                         const std::string& challenge, const std::string& state) {
  return authorizationEndpoint + "?" +
         httputils::EncodeQuery({{"client_id", {clientID}},
                                 {"code_challenge", {challenge}},
                                 {"code_challenge_method", {"S256"}},
                                 {"redirect_uri", {kRedirectURI}},
                                 {"response_type", {"code"}},
                                 {"scope", {kScope}},
                                 {"state", {state}}});
}

Result<std::string> pkceLogin::exchangeCode(const Context& ctx, const std::string& tokenEndpoint,
                                            const std::string& clientID, const std::string& code,
                                            const std::string& verifier) const {
  std::string form = httputils::EncodeQuery({{"client_id", {clientID}},
                                             {"code", {code}},
                                             {"code_verifier", {verifier}},
                                             {"grant_type", {"authorization_code"}},
                                             {"redirect_uri", {kRedirectURI}}});
  return httputils::PostWithContext<std::string>(
      httpClient_, ctx,
      {.url = tokenEndpoint,
       .headers = {{"Content-Type", {"application/x-www-form-urlencoded"}}},
       .body = std::move(form)},
      [](const httputils::Response& resp) -> Result<std::string> {
        if (resp.status_code != 200) {
          std::string_view body = std::string_view(resp.body).substr(0, kTokenErrorBodyMax);
          return Fail(Error::New(fmt::format("token exchange: status {}: {}", resp.status_code,
                                             trim_space(body))));
        }
        // Only the extent and kind of a bad answer are reported: it may hold tokens.
        auto end = scan_first_value(resp.body);
        if (!end) {
          return Fail(wrap("decode token response",
                           resp.body_error ? resp.body_error : end.error()));
        }
        std::string idToken;
        try {
          auto j = nlohmann::json::parse(std::string_view(resp.body).substr(0, *end));
          if (!j.is_object()) {
            return Fail(Error::New("decode token response: not a JSON object"));
          }
          if (auto it = j.find("id_token"); it != j.end() && !it->is_null()) {
            if (!it->is_string()) {
              return Fail(Error::New("decode token response: \"id_token\" is not a string"));
            }
            idToken = it->get<std::string>();
          }
        } catch (const std::exception&) {
          return Fail(Error::New("decode token response: invalid JSON"));
        }
        if (idToken.empty()) return Fail(Error::New("id_token missing from token response"));
        return idToken;
      });
}

Result<session::ZeltoToken> pkceLogin::Login(const Context& ctx) const {
  if (zeltoURL_.empty()) return Fail(Error::New("login requires a zelto url"));

  auto cfg = fetchAuthConfig(ctx);
  if (!cfg) return Fail(wrap("fetch auth config", cfg.error()));

  auto oidc = fetchOIDCDiscovery(ctx, cfg->Region, cfg->UserPoolID);
  if (!oidc) return Fail(wrap("fetch OIDC config", oidc.error()));

  auto pkce = generatePKCE();
  if (!pkce) return Fail(wrap("generate PKCE", pkce.error()));

  auto state = randomState();
  if (!state) return Fail(wrap("generate state", state.error()));

  auto slots = std::make_shared<outcomeSlots>();
  auto server = startCallbackServer(slots, *state);
  if (!server) {
    return Fail(wrap(fmt::format("start login callback server on port {}", kCallbackPort),
                     server.error()));
  }
  // Whatever the outcome, the port is free again when Login returns.
  struct stopServer {
    callbackServer& s;
    ~stopServer() { s.Shutdown(kServerGrace); }
  } stop{**server};

  const std::string authURL =
      buildAuthURL(oidc->AuthorizationEndpoint, cfg->ClientID, pkce->challenge, *state);

  logger_.info("opening browser for login");
  if (Error e = OpenBrowser(authURL)) {
    printToStderr(fmt::format("could not open browser: {}\nOpen this URL to log in:\n{}\n",
                              e.message(), authURL));
  }

  std::string code;
  {
    auto wake = ctx.on_cancel([&slots] {
      std::lock_guard lock(slots->mu);
      slots->cv.notify_all();
    });
    const auto deadline = std::chrono::steady_clock::now() + callbackWait_;
    std::unique_lock lock(slots->mu);
    bool arrived = slots->cv.wait_until(
        lock, deadline, [&] { return slots->first != outcomeSlots::kNone || ctx.done(); });
    if (ctx.done()) return Fail(ctx.err());
    if (!arrived) {
      return Fail(Error::New(fmt::format("login timed out after {} waiting for browser callback",
                                         format_duration(callbackWait_))));
    }
    if (slots->first == outcomeSlots::kError) return Fail(wrap("login callback", *slots->err));
    code = *slots->code;
  }

  auto token = exchangeCode(ctx, oidc->TokenEndpoint, cfg->ClientID, code, pkce->verifier);
  if (!token) return Fail(wrap("exchange authorization code", token.error()));

  if (auto claims = jwkutils::ParseClaimsUnverified(*token, {"exp"}); !claims) {
    return Fail(wrap("parse claims from session token", claims.error()));
  }

  logger_.info("login successful");
  return *token;
}

}  // namespace zelto::login
