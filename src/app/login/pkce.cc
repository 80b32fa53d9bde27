/*
 * Runs the browser login from start to finish. It reads the identity provider's settings from the
 * platform API and then the pool's discovery document. It makes a PKCE verifier, challenge and
 * state with libcrypto, loaded at run time, and starts a loopback server whose handler fills an
 * OutcomeSlots it shares with Login. It opens the browser on the authorization URL and waits for a
 * code from the callback or a pasted address, then exchanges that code for an ID token. The server
 * must be listening before the browser is sent out, and the browser that delivered the code is
 * given the outcome page before Login returns.
 */
#include "app/login/pkce.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/httpserver/server.h"
#include "app/login/browser.h"
#include "app/login/outcome.h"
#include "app/login/pages.h"
#include "app/login/paste.h"
#include "app/login/restore.h"
#include "base/base64.h"
#include "base/dynlib.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/syserror.h"
#include "sdk/httputils/json_requests.h"
#include "sdk/httputils/url.h"
#include "sdk/jwt/jwt.h"

namespace zelto::login {

namespace {

constexpr const char* kScope = "openid email profile aws.cognito.signin.user.admin";
// A non-200 token answer contributes at most this many bytes of its body to the error message, so
// a large error page cannot flood it.
constexpr size_t kTokenErrorBodyMax = 512;

// libcrypto is loaded at the first login only (the HTTP transport has
// usually mapped it already), so that other commands start without it.
struct CryptoApi {
  // Typed with decltype of the OpenSSL declarations, so calls through these pointers are checked
  // against the headers while the binary needs no link-time libcrypto symbols.
  decltype(&::RAND_bytes) rand_bytes = nullptr;
  decltype(&::EVP_sha256) evp_sha256 = nullptr;
  decltype(&::EVP_Digest) evp_digest = nullptr;
  decltype(&::ERR_get_error) err_get_error = nullptr;
  decltype(&::ERR_error_string_n) err_error_string_n = nullptr;
};

// The function-local static is built once, thread-safely, and its result is cached, failure
// included: a failed load is never retried for the rest of the process.
const Result<CryptoApi>& LoadCrypto() {
  static const Result<CryptoApi> kApi = []() -> Result<CryptoApi> {
    // Only this soname is tried; without it every step needing random bytes or a digest fails with
    // the open error.
    auto lib = DynamicLibrary::Open("libcrypto.so.3");
    if (!lib) return Fail(lib.error());
    CryptoApi a;
    // The initializer list performs all five lookups before the loop runs; the loop then returns
    // the first error in listed order.
    for (Error e :
         {lib->Symbol("RAND_bytes", &a.rand_bytes), lib->Symbol("EVP_sha256", &a.evp_sha256),
          lib->Symbol("EVP_Digest", &a.evp_digest), lib->Symbol("ERR_get_error", &a.err_get_error),
          lib->Symbol("ERR_error_string_n", &a.err_error_string_n)}) {
      if (e) return Fail(e);
    }
    return a;
  }();
  return kApi;
}

// ERR_get_error removes the oldest code from this thread's OpenSSL error queue; when the queue is
// empty the message keeps "unknown error".
Error CryptoError(const CryptoApi& c, std::string_view what) {
  char buf[256] = "unknown error";
  if (unsigned long code = c.err_get_error(); code != 0)
    c.err_error_string_n(code, buf, sizeof buf);
  return Error::New(fmt::format("{}: {}", what, buf));
}

Result<std::string> RandomBytes(size_t n) {
  const auto& c = LoadCrypto();
  if (!c) return Fail(c.error());
  std::string out(n, '\0');
  // RAND_bytes returns 1 on success; n is narrowed to int, which is harmless for the 16 and 32
  // used here.
  if (c->rand_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(CryptoError(*c, "read random bytes"));
  }
  return out;
}

Result<std::string> Sha256(std::string_view data) {
  const auto& c = LoadCrypto();
  if (!c) return Fail(c.error());
  // 32 bytes is the SHA-256 digest size; the result is raw bytes, not hex, ready for base64url
  // encoding.
  unsigned char md[32];
  unsigned int len = 0;
  if (c->evp_digest(data.data(), data.size(), md, &len, c->evp_sha256(), nullptr) != 1) {
    return Fail(CryptoError(*c, "sha-256"));
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Members missing or null stay empty; a member of another type fails.
void ReadString(const nlohmann::json& j, const char* key, std::string* out) {
  // find on a JSON value that is not an object returns end(), so a document that is an array or
  // string leaves every field empty instead of failing.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(*out);
}

bool ValidRegion(std::string_view region) {
  if (region.empty()) return false;
  for (char c : region) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// host[:port] as written in a URL names this machine.
bool LoopbackHost(std::string_view hostport) {
  std::string host;
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(hostport.substr(1, close - 1));
    in6_addr a6;
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  host = std::string(hostport.substr(0, hostport.find(':')));
  if (ToLower(host) == "localhost") return true;
  in_addr a4;
  // ntohl puts the address in host order so that shifting by 24 leaves the first octet.
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// A newline is appended to every text, and nosniff keeps browsers from treating the body as HTML.
httpserver::Answer PlainText(int status, std::string text) {
  return {status,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          std::move(text) + "\n",
          nullptr};
}

// Only a request that carries the login's state speaks for the browser the
// login sent out: any other (a stray request, another local program) is
// answered and ignored, so it can neither end nor spoil the login.
httpserver::Answer HandleCallback(const httpserver::Request& req, const std::string& expected_state,
                                  OutcomeSlots& slots) {
  // Only the query counts, taken after the first '?' and cut at any '#'; the path and method are
  // never checked, so a POST to "/some/where" with the right state still completes the login.
  std::string_view target = req.target;
  std::string_view raw_query;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    raw_query = target.substr(q + 1);
    raw_query = raw_query.substr(0, raw_query.find('#'));
  }
  const auto params = httputils::ParseQuery(raw_query);
  // A repeated key yields its first value: "state=S&state=x&code=c1&code=c2" compares S and takes
  // c1.
  auto first = [&](const char* key) -> std::string {
    auto it = params.find(key);
    return it == params.end() || it->second.empty() ? "" : it->second[0];
  };
  // The state is checked before anything else, so an error or code without it never reaches the
  // slots; the expected state is 22 characters and never empty, so "state=" is rejected too.
  if (first("state") != expected_state) return PlainText(400, "Invalid state parameter");
  if (const std::string error = first("error"); !error.empty()) {
    const std::string description = first("error_description");
    // The provider's words end up on the user's terminal.
    slots.PutError(Error::New(EscapeControl(fmt::format("{}: {}", error, description))));
    // The browser gets the description unescaped, which is harmless as nosniff text/plain.
    return PlainText(400, "Login failed: " + description);
  }
  if (std::string code = first("code"); !code.empty()) {
    slots.PutCode(std::move(code));
    // The answer carries slots.page, the object Login fills with OutcomePage at the end, so this
    // connection shows the result of the token exchange rather than an immediate success.
    httpserver::Answer pending = PendingPage();
    pending.later = slots.page;
    return pending;
  }
  // The state matched, but there was neither an error nor a code.
  slots.PutError(Error::New("missing authorization code in callback"));
  return PlainText(400, "Missing authorization code");
}

Result<std::unique_ptr<httpserver::Server>> StartCallbackServer(std::shared_ptr<OutcomeSlots> slots,
                                                                std::string state) {
  // The closure holds its own shared_ptr to the slots, so the handler never touches freed slots
  // while the server thread is running.
  return httpserver::Server::Listen(
      kCallbackHost, kCallbackPort,
      [slots, state = std::move(state)](const httpserver::Request& req) {
        return HandleCallback(req, state, *slots);
      });
}

}  // namespace

void from_json(const nlohmann::json& j, AuthConfig& c) {
  ReadString(j, "region", &c.region);
  ReadString(j, "userPoolId", &c.user_pool_id);
  ReadString(j, "userPoolWebClientId", &c.client_id);
}

void from_json(const nlohmann::json& j, OidcDiscovery& d) {
  ReadString(j, "authorization_endpoint", &d.authorization_endpoint);
  ReadString(j, "token_endpoint", &d.token_endpoint);
}

std::shared_ptr<session::Session> NewUserSession(
    std::string_view zelto_url, const httputils::HttpClient* http_client, const log::Logger* logger,
    std::function<void(const std::string&)> logged_in) {
  // The PkceLogin lives as long as the session's closure, using the default wait and the process
  // terminal.
  auto login =
      std::make_shared<PkceLogin>(zelto_url, http_client, logger, kCallbackWait, ProcessTerminal());
  return session::NewUserSession(
      [login, logged_in = std::move(logged_in)](const Context& ctx) -> Result<std::string> {
        auto token = login->Login(ctx);
        // logged_in runs only on success, before the token is handed back to the session.
        if (token && logged_in) logged_in(*token);
        return token;
      },
      logger);
}

// A null client or logger is replaced by a default one; both are stored as copies, so the caller's
// objects need not outlive this login.
PkceLogin::PkceLogin(std::string_view zelto_url, const httputils::HttpClient* http_client,
                     const log::Logger* logger, std::chrono::nanoseconds callback_wait,
                     std::optional<PasteTerminal> terminal)
    : zelto_url_(TrimSpace(zelto_url)),
      http_client_(http_client ? *http_client : httputils::HttpClient()),
      logger_(logger ? *logger : log::Logger()),
      callback_wait_(callback_wait),
      terminal_(terminal) {}

Result<AuthConfig> PkceLogin::FetchAuthConfig(const Context& ctx) const {
  return httputils::GetJson<AuthConfig>(
      http_client_, ctx, {.url = httputils::JoinUrl(zelto_url_, "auth"), .expected = 200});
}

Result<std::string> DiscoveryUrl(const std::string& region, const std::string& user_pool_id,
                                 std::string_view idp_override) {
  if (!ValidRegion(region)) {
    return Fail(Error::New(fmt::format(
        "invalid region {}: only letters, digits and hyphens are allowed", Quote(region))));
  }
  // The default base is the regional host, with the pool ID as the first path segment.
  std::string base = "https://cognito-idp." + region + ".amazonaws.com";
  if (!idp_override.empty()) {
    auto u = httputils::ParseUrl(idp_override);
    if (!u) return Fail(Wrap(std::string("invalid ") + kIdentityProviderUrlEnv, u.error()));
    bool allowed = !u->host.empty() &&
                   (u->scheme == "https" || (u->scheme == "http" && LoopbackHost(u->host)));
    if (!allowed) {
      return Fail(Error::New(fmt::format(
          "{} must be an https URL, or an http URL of a loopback host", kIdentityProviderUrlEnv)));
    }
    // The override replaces the base whole, path included, and the segments are joined after it.
    base = std::string(idp_override);
  }
  return httputils::JoinUrl(base, user_pool_id, ".well-known", "openid-configuration");
}

Result<OidcDiscovery> PkceLogin::FetchOidcDiscovery(const Context& ctx, const std::string& region,
                                                    const std::string& user_pool_id) const {
  // The variable is read on every call; unset and blank both mean the regional URL.
  const char* env = std::getenv(kIdentityProviderUrlEnv);
  auto url = DiscoveryUrl(region, user_pool_id, TrimSpace(env ? env : ""));
  if (!url) return Fail(url.error());
  auto doc = httputils::GetJson<OidcDiscovery>(http_client_, ctx, {.url = *url, .expected = 200});
  if (!doc) {
    // The failure may not say where the login looked (a 404 names only its
    // status): a line of its own does.
    logger_.Error("could not read the identity provider's discovery document",
                  {{"url", httputils::RedactUrl(*url)}});
  }
  return doc;
}

Result<PkcePair> GeneratePkce() {
  // 32 random bytes encode to 43 unpadded base64url characters; the 32-byte digest also gives a
  // 43-character challenge.
  auto raw = RandomBytes(32);
  if (!raw) return Fail(raw.error());
  PkcePair p;
  p.verifier = EncodeBase64Url(*raw);
  // The digest is taken over the encoded verifier text, the exact string sent at exchange time,
  // not over the raw bytes.
  auto digest = Sha256(p.verifier);
  if (!digest) return Fail(digest.error());
  p.challenge = EncodeBase64Url(*digest);
  return p;
}

Result<std::string> RandomState() {
  // 16 bytes give a 22-character state.
  auto raw = RandomBytes(16);
  if (!raw) return Fail(raw.error());
  return EncodeBase64Url(*raw);
}

std::string BuildAuthUrl(const std::string& authorization_endpoint, const std::string& client_id,
                         const std::string& challenge, const std::string& state) {
  return authorization_endpoint + "?" +
         httputils::EncodeQuery({{"client_id", {client_id}},
                                 {"code_challenge", {challenge}},
                                 {"code_challenge_method", {"S256"}},
                                 {"redirect_uri", {kRedirectUri}},
                                 {"response_type", {"code"}},
                                 {"scope", {kScope}},
                                 {"state", {state}}});
}

Result<std::string> PkceLogin::ExchangeCode(const Context& ctx, const std::string& token_endpoint,
                                            const std::string& client_id, const std::string& code,
                                            const std::string& verifier) const {
  // The provider checks that SHA-256 of this verifier equals the challenge sent in BuildAuthUrl,
  // so only this process can redeem the code.
  std::string form = httputils::EncodeQuery({{"client_id", {client_id}},
                                             {"code", {code}},
                                             {"code_verifier", {verifier}},
                                             {"grant_type", {"authorization_code"}},
                                             {"redirect_uri", {kRedirectUri}}});
  return httputils::Post<std::string>(
      http_client_, ctx,
      {.url = token_endpoint,
       .headers = {{"Content-Type", {"application/x-www-form-urlencoded"}}},
       .body = std::move(form)},
      [](const httputils::Response& resp) -> Result<std::string> {
        if (resp.status_code != 200) {
          std::string_view body = std::string_view(resp.body).substr(0, kTokenErrorBodyMax);
          return Fail(Error::New(
              fmt::format("token exchange: status {}: {}", resp.status_code, TrimSpace(body))));
        }
        // Only the extent and kind of a bad answer are reported: it may hold tokens.
        auto end = ScanFirstValue(resp.body);
        if (!end) {
          return Fail(
              Wrap("decode token response", resp.body_error ? resp.body_error : end.error()));
        }
        std::string id_token;
        try {
          auto j = nlohmann::json::parse(std::string_view(resp.body).substr(0, *end));
          if (!j.is_object()) {
            return Fail(Error::New("decode token response: not a JSON object"));
          }
          if (auto it = j.find("id_token"); it != j.end() && !it->is_null()) {
            if (!it->is_string()) {
              return Fail(Error::New("decode token response: \"id_token\" is not a string"));
            }
            id_token = it->get<std::string>();
          }
        } catch (const std::exception&) {
          // The parser's message is dropped, since it could quote parts of the body.
          return Fail(Error::New("decode token response: invalid JSON"));
        }
        if (id_token.empty()) return Fail(Error::New("id_token missing from token response"));
        return id_token;
      });
}

Result<session::ZeltoToken> PkceLogin::Login(const Context& ctx) const {
  // zelto_url_ was trimmed in the constructor, so a URL of blanks alone also fails here.
  if (zelto_url_.empty()) return Fail(Error::New("login requires a zelto url"));

  auto cfg = FetchAuthConfig(ctx);
  if (!cfg) return Fail(Wrap("fetch auth config", cfg.error()));

  auto oidc = FetchOidcDiscovery(ctx, cfg->region, cfg->user_pool_id);
  if (!oidc) return Fail(Wrap("fetch OIDC config", oidc.error()));

  auto pkce = GeneratePkce();
  if (!pkce) return Fail(Wrap("generate PKCE", pkce.error()));

  auto state = RandomState();
  if (!state) return Fail(Wrap("generate state", state.error()));

  auto slots = std::make_shared<OutcomeSlots>();
  // The terminal is copied, so dropping it for this login leaves terminal_ unchanged for later
  // logins.
  std::optional<PasteTerminal> terminal = terminal_;
  // Without a wake-up descriptor the login cannot watch the terminal too.
  if (terminal && !slots->WatchWithDescriptor()) terminal.reset();
  const int out_fd = terminal ? terminal->out_fd : STDERR_FILENO;
  // The server starts before the browser is opened, so the redirect can never reach a closed port.
  auto server = StartCallbackServer(slots, *state);
  if (!server) {
    Error e =
        Wrap(fmt::format("start login callback server on port {}", kCallbackPort), server.error());
    // Only EADDRINUSE gets the hint; the wrapped error stays the cause of the new one.
    if (ErrnoOf(server.error()) != EADDRINUSE) return Fail(e);
    // The one port the platform accepts logins on: the usual holder is
    // another login waiting on its browser.
    return Fail(Error::Wrapping(
        e.Message() + fmt::format("; another login may be in progress (an enroll or init "
                                  "waiting on its browser): finish it or stop it and try again, "
                                  "or log in without a browser with --no-browser and a session "
                                  "token in {}",
                                  kSessionTokenEnv),
        {e}));
  }
  // Whatever the outcome, the port is free again when Login returns.
  struct StopServer {
    httpserver::Server& s;
    // stop is declared after server, so it is destroyed first and Shutdown runs on a live server
    // on every return below, early failures included.
    ~StopServer() { s.Shutdown(kServerGrace); }
  } stop{**server};

  const std::string auth_url =
      BuildAuthUrl(oidc->authorization_endpoint, cfg->client_id, pkce->challenge, *state);

  logger_.Info("opening browser for login");
  if (Error e = OpenBrowser(auth_url)) {
    WriteAll(out_fd, fmt::format("could not open browser: {}\nOpen this URL to log in:\n{}\n",
                                 e.Message(), auth_url));
  } else {
    // xdg-open may start and still open nothing (no display over SSH): the
    // URL is there for the user either way.
    WriteAll(
        out_fd,
        fmt::format("Opening your browser to log in. If it does not open, visit:\n{}\n", auth_url));
  }

  std::string code;
  {
    const auto deadline = Clock::now() + callback_wait_;
    // AwaitOutcome returns whether an outcome arrived before the deadline; the slots are read
    // under mu because the server thread writes them.
    bool arrived = AwaitOutcome(ctx, *slots, deadline, terminal, *state);
    std::lock_guard lock(slots->mu);
    // Cancellation takes precedence even when an outcome has also arrived.
    if (ctx.Done()) return Fail(ctx.Err());
    if (!arrived) {
      return Fail(Error::New(fmt::format("login timed out after {} waiting for browser callback",
                                         FormatDuration(callback_wait_))));
    }
    if (slots->first == OutcomeSlots::kError) return Fail(Wrap("login callback", *slots->err));
    // When first is not kError, a code is present.
    code = *slots->code;
  }

  // The browser that brought the code hears how it went.
  auto token = [&]() -> Result<session::ZeltoToken> {
    auto t = ExchangeCode(ctx, oidc->token_endpoint, cfg->client_id, code, pkce->verifier);
    if (!t) return Fail(Wrap("exchange authorization code", t.error()));
    // Decoding the claims without verifying them only confirms the token is a JWT that carries
    // "exp"; the claims are then discarded.
    if (auto claims = jwt::ParseClaimsUnverified(*t, {"exp"}); !claims) {
      return Fail(Wrap("parse claims from session token", claims.error()));
    }
    return t;
  }();
  // The page is given on success and on failure, before any return, so the waiting browser gets
  // its answer now rather than the fallback after kOutcomePageWait.
  slots->page->Give(OutcomePage(token ? Error() : token.error()));
  if (!token) return Fail(token.error());

  logger_.Info("login successful");
  return *token;
}

}  // namespace zelto::login
