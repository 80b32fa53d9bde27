/*
 * Diagnose runs the doctor's checks in a fixed order and collects them in a Report: configuration
 * file, credential store, runner ID, API token, session token, platform API, agent gateway and
 * adapter runtime. CheckConfig fills a Project with the parsed configuration and an enroll command
 * line. Later checks read these for their advice and need them before they run; without them,
 * those checks are reported as skipped. Credentials are read through a Reader that looks at the
 * environment, then the keyring, then the fallback file, writing to none of them. Every path
 * pushes one check for each of the eight ids, so every report holds the same checks in the same
 * order.
 */
#include "app/doctor/doctor.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/cli/hints.h"
#include "app/config/config.h"
#include "app/keychain/fallback.h"
#include "app/keychain/keychain.h"
#include "app/osutils/os.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/syserror.h"
#include "sdk/apiclient/errors.h"
#include "sdk/httputils/network.h"
#include "sdk/httputils/url.h"
#include "sdk/jwt/jwt.h"
#include "sdk/servicemanager/agentgateway.h"
#include "sdk/session/session.h"

namespace zelto::doctor {

namespace {

// Beyond this the tokens' own expiry checks go wrong: the session keeps a
// token until three minutes before its expiry by our clock.
constexpr std::chrono::seconds kMaxClockOffset{60};
// A configuration file is a few hundred bytes.
constexpr size_t kMaxConfigBytes = 1 << 20;

// Check's fields in order are id, name, status, detail and fix; passes and skips carry no fix.
Check Pass(std::string id, std::string name, std::string detail) {
  return {std::move(id), std::move(name), Status::kOk, std::move(detail), ""};
}
Check Warn(std::string id, std::string name, std::string detail, std::string fix) {
  return {std::move(id), std::move(name), Status::kWarn, std::move(detail), std::move(fix)};
}
Check Failed(std::string id, std::string name, std::string detail, std::string fix) {
  return {std::move(id), std::move(name), Status::kFail, std::move(detail), std::move(fix)};
}
Check Skipped(std::string id, std::string name, std::string why) {
  return {std::move(id), std::move(name), Status::kSkip, std::move(why), ""};
}

// Formats in UTC, to the second, with a Z suffix; gmtime_r writes into the local tm rather than a
// shared buffer.
std::string FormatTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// What the checks after the first one learn from it.
struct Project {
  // Empty when the configuration could not be read or parsed; the later checks test it before
  // using it.
  std::optional<config::ServiceConfig> cfg;
  std::string enroll;  // the enroll command line for this project
};

std::string EnrollLine(const config::ServiceConfig& cfg, bool no_keychain) {
  // The platform flags as a user would give them: none for the defaults.
  config::ServiceConfig file = config::FileRecord(cfg).value_or(cfg);
  // When FileRecord fails, cfg is used as it is, so the line then names every URL and the
  // environment.
  cli::UrlValues urls{file.zelto_url, file.control_plane_url, file.gateway_url, file.platform_env};
  // A configuration with no service name gets a placeholder in the command.
  std::string name = cfg.service_name.empty() ? "<service name>" : cfg.service_name;
  return cli::EnrollCommandLine(urls, cfg.namespace_name, name, cfg.invoker_label, no_keychain);
}

Check CheckConfig(const Options& o, Project* p) {
  const std::string id = "config", name = "configuration file";
  auto text = osutils::ReadSmallFile(o.config_path, kMaxConfigBytes);
  // ReadSmallFile gives an error, an empty optional for a missing file, or the text.
  if (!text) {
    return Failed(id, name, text.error().Message(), "make it readable, or run doctor where it is");
  }
  if (!*text) {
    return Failed(id, name, o.config_path + " not found",
                  "run `zelto-service-agent init` in the project directory, or pass --config");
  }
  auto cfg = config::ParseServiceConfig(**text);
  if (!cfg) {
    return Failed(id, name, o.config_path + ": " + cfg.error().Message(),
                  "correct the file, or run `zelto-service-agent init` to write it again");
  }
  // Stored only after a successful parse, so a failed check leaves the later checks without a
  // configuration.
  p->cfg = *cfg;
  p->enroll = EnrollLine(*cfg, o.no_keychain);
  std::string what = cfg->service_name.empty()
                         ? "namespace " + cfg->namespace_name
                         : "service " + cfg->namespace_name + "/" + cfg->service_name;
  return Pass(id, name, o.config_path + ": " + what);
}

// The fallback file's state: absent, or a regular file of mode 0600.
Check CheckFallbackFile(const std::string& lead, bool keyring_failed) {
  const std::string id = "credential_store", name = "credential store";
  auto path = keychain::FallbackPath();
  if (!path) return Failed(id, name, lead + path.error().Message(), "set HOME");
  struct stat st {};
  std::string where = lead + "fallback file " + *path;
  // lstat does not follow a link, so a symbolic link at the path is reported as not a regular
  // file.
  if (::lstat(path->c_str(), &st) != 0) {
    if (errno != ENOENT) return Failed(id, name, where + ": " + ErrnoText(errno), "");
    where += " (not written yet)";
  } else if (!S_ISREG(st.st_mode)) {
    return Failed(id, name, where + " is not a regular file", "remove it; enroll writes it again");
  } else if ((st.st_mode & 07777) != 0600) {
    // The 07777 mask keeps the special bits too, so 0644 and 04600 both fail and print as four
    // octal digits.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    return Failed(id, name, where + " has mode " + mode + ": others may read the credentials",
                  "chmod 600 " + *path);
  } else {
    where += " (mode 0600)";
  }
  // Even a usable file only warns when the keyring failed, because the keyring failure is why
  // reads fall back to the file.
  if (keyring_failed) {
    return Warn(id, name, where,
                "pass --no-keychain to skip the keyring, or start a Secret Service (such as "
                "gnome-keyring) in this session");
  }
  return Pass(id, name, where);
}

// The store's read path without its side effects: the environment
// override, the keyring (unless skipped or failed), the fallback file. A
// value found only in the file is not copied into the keyring.
// An entry in a locked keyring: there, and unreadable until it is unlocked.
Check LockedCheck(const std::string& id, const std::string& name, const Error& e) {
  std::string detail = e.Message();
  const std::string advice = std::string("; ") + keychain::kUnlockAdvice;
  // The advice is moved from the end of the message into the fix, so the report does not show it
  // twice.
  if (detail.ends_with(advice)) detail.resize(detail.size() - advice.size());
  return Failed(id, name, detail, keychain::kUnlockAdvice);
}

struct Found {
  std::string value;
  std::string from;  // "set by <variable>", "cached in the keyring", ...
};

struct Reader {
  std::shared_ptr<const keychain::Keyring> keyring;  // null: not used

  Result<Found> Get(const std::string& user, const char* env) const {
    auto found = Find(user, env);
    // Every value but the runner ID is a secret: none may show in the
    // report, whichever text quotes it.
    if (found && user != keychain::kRunnerIdUser) HoldSecret(found->value);
    return found;
  }

 private:
  // A variable that is set but blank is ignored. A keyring entry that is empty or not found falls
  // through to the file; any other keyring error, a locked one included, is returned.
  Result<Found> Find(const std::string& user, const char* env) const {
    if (env != nullptr) {
      const char* v = std::getenv(env);
      if (v != nullptr && !TrimSpace(v).empty()) {
        return Found{TrimSpace(v), std::string("set by ") + env};
      }
    }
    if (keyring) {
      auto v = keyring->Get(keychain::kKeychainService, user);
      if (v && !v->empty()) return Found{*v, "cached in the keyring"};
      if (!v && !Is(v.error(), keychain::kErrSecretNotFound)) return Fail(v.error());
    }
    auto v = keychain::FallbackGet(keychain::kKeychainService, user);
    if (!v) return Fail(v.error());
    // An empty value in the file is taken as not found.
    if (v->empty()) return Fail(keychain::kErrCredentialNotFound);
    return Found{*v, "cached in the fallback file"};
  }
};

Check CheckCached(const std::string& id, const std::string& name, const Reader& store,
                  const std::string& user, const char* env, bool show_value, const Project& p) {
  auto v = store.Get(user, env);
  if (v) {
    // Only the runner ID check passes show_value as true; the API token is never shown.
    return Pass(id, name, show_value ? v->from + ": " + v->value : v->from + " (value not shown)");
  }
  // A locked keyring is told apart from a missing entry, which would otherwise send the user to
  // enroll again.
  if (Is(v.error(), keychain::kErrKeyringLocked)) return LockedCheck(id, name, v.error());
  if (!Is(v.error(), keychain::kErrCredentialNotFound)) {
    return Failed(id, name, v.error().Message(), "");
  }
  std::string fix = p.enroll.empty() ? "enroll the service on this machine"
                                     : "enroll the service on this machine: " + p.enroll;
  return Failed(id, name, "not cached: the service is not enrolled on this machine", fix);
}

Check CheckSession(const Reader& store, std::chrono::system_clock::time_point now) {
  const std::string id = "session_token", name = "session token";
  const std::string relogin = "the next init or enroll logs in through the browser";
  auto token = store.Get(keychain::kSessionTokenUser, nullptr);
  if (!token) {
    if (Is(token.error(), keychain::kErrCredentialNotFound)) {
      return Warn(id, name, "none cached; " + relogin, "");
    }
    if (Is(token.error(), keychain::kErrKeyringLocked)) return LockedCheck(id, name, token.error());
    return Failed(id, name, token.error().Message(), "");
  }
  // A token that is not a readable JWT, or has no exp claim, still only warns.
  auto claims = jwt::ParseRegisteredClaims(token->value);
  if (!claims || !claims->exp) {
    return Warn(id, name, token->from + ", with no readable expiry", "");
  }
  // The token counts as expired session::kTokenMargin before its exp claim, not at it.
  if (*claims->exp - session::kTokenMargin <= now) {
    return Warn(id, name, token->from + ", expired at " + FormatTime(*claims->exp) + "; " + relogin,
                "");
  }
  return Pass(id, name, token->from + ", valid until " + FormatTime(*claims->exp));
}

// The host of a URL without its port (and without IPv6 brackets).
std::string HostOf(const httputils::Url& u) {
  const std::string& h = u.host;
  // "[::1]:8443" gives "::1", "host:443" gives "host", and a host without a colon is returned
  // whole.
  if (!h.empty() && h[0] == '[') return h.substr(1, h.find(']') - 1);
  return h.substr(0, h.rfind(':') == std::string::npos ? h.size() : h.rfind(':'));
}

// What to do about a request that failed on its way: a certificate that did
// not verify, a proxy, or else the platform itself.
std::string NetworkFix(const Error& err, const std::string& otherwise) {
  // A TLS failure is tested before a proxy failure, so an error that matches both gets the
  // certificate advice.
  if (Is(err, httputils::kErrTls)) {
    return "if a company proxy or a private certificate authority signs the platform's "
           "certificate, name that authority's certificates in SSL_CERT_FILE (a PEM file; or "
           "CURL_CA_BUNDLE) or SSL_CERT_DIR (a directory prepared with openssl rehash); "
           "otherwise check that the URL names the platform";
  }
  if (Is(err, httputils::kErrProxy)) {
    return "check the proxy named in https_proxy, HTTPS_PROXY, http_proxy or ALL_PROXY, or "
           "list the platform's host in NO_PROXY to reach it directly";
  }
  return otherwise;
}

Check CheckPlatform(const Context& ctx, const Options& o, const Project& p) {
  const std::string id = "platform_api", name = "platform API";
  // p.cfg is set here, because Diagnose runs this check only after a configuration was read.
  const std::string base = p.cfg->zelto_url;
  auto u = httputils::ParseUrl(base);
  if (!u) return Failed(id, name, httputils::RedactUrl(base) + ": " + u.error().Message(), "");
  const auto& network = httputils::ProcessNetworkSettings();
  const std::string proxy = network.ProxyFor(u->scheme, u->host);
  std::string host = HostOf(*u);
  // Behind a proxy the proxy resolves the name; this machine may not.
  if (proxy.empty()) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A name that does not resolve fails here, with the resolver's own text, before any request is
    // made.
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
      return Failed(id, name, "cannot resolve " + host + ": " + ::gai_strerror(rc),
                    "check the network and the name in zelto_url");
    }
    ::freeaddrinfo(found);
  }
  // The identity provider's settings: the one platform API resource that
  // needs no session.
  auto req = httputils::NewRequest("GET", httputils::JoinUrl(base, "auth"));
  if (!req) return Failed(id, name, req.error().Message(), "");
  auto resp = o.http->Do(ctx, *req);
  // Local time is read right after the answer, so it can be compared with the answer's Date
  // header; o.clock replaces the system clock when set.
  auto local = o.clock ? o.clock() : std::chrono::system_clock::now();
  // A body that failed to arrive counts as a failed request.
  if (resp && resp->body_error) resp = Fail(resp->body_error);
  if (!resp) {
    return Failed(id, name, resp.error().Message(),
                  NetworkFix(resp.error(),
                             "check that the platform is up, that zelto_url points at it and that "
                             "its TLS certificate verifies"));
  }
  // Any status other than 200, redirects included, fails with the status text.
  if (resp->status_code != 200) {
    return Failed(id, name, "GET " + httputils::RedactUrl(req->url) + " answered " + resp->status,
                  "check that zelto_url points at the platform API");
  }
  // The answer came over a connection libcurl verified (it never skips the
  // check): say whom that trust rests on, and the way it went.
  std::string how = u->scheme;
  // The proxy URL is redacted the same way as the platform URL before it enters the report.
  if (!proxy.empty()) how += ", through proxy " + httputils::RedactUrl(proxy);
  if (u->scheme == "https") how += ", certificate authorities: " + network.AuthoritiesInUse();
  std::string detail = httputils::RedactUrl(base) + " answers (" + how + ")";
  std::string date = resp->headers.Get("Date");
  auto offset = ClockOffset(date, local);
  if (!offset) return Pass(id, name, detail + "; no Date header to compare clocks with");
  std::string off = FormatDuration(std::chrono::abs(*offset));
  // An offset beyond kMaxClockOffset fails, and a positive offset means the local clock is behind:
  // 90 seconds behind fails, while 30 seconds passes.
  if (std::chrono::abs(*offset) > kMaxClockOffset) {
    return Failed(id, name,
                  detail + "; this machine's clock is " + off +
                      (*offset > std::chrono::seconds::zero() ? " behind" : " ahead of") +
                      " the platform's",
                  "set the clock right (for example: timedatectl set-ntp true)");
  }
  return Pass(id, name, detail + "; clock offset " + off);
}

Check CheckGateway(const Context& ctx, const Options& o, const Project& p,
                   const std::string& api_token) {
  const std::string id = "gateway", name = "agent gateway";
  log::Logger quiet = log::InitLogger(nullptr, "component", "doctor");
  auto gw = servicemanager::NewAgentGatewayClient(p.cfg->gateway_url, o.http, &quiet);
  if (!gw) return Failed(id, name, gw.error().Message(), "");
  // The exchange gives a short-lived token and claims no work.
  auto token = (*gw)->ExchangeApiToken(ctx, api_token);
  if (token) {
    return Pass(id, name, httputils::RedactUrl(p.cfg->gateway_url) + " accepts the API token");
  }
  // A refused token gets the enroll line with --replace-token; other failures get network advice.
  if (Is(token.error(), apiclient::kErrUnauthorized) ||
      Is(token.error(), apiclient::kErrForbidden)) {
    return Failed(id, name, "the API token was refused: " + token.error().Message(),
                  "replace the token: " + p.enroll + " --replace-token");
  }
  return Failed(
      id, name, token.error().Message(),
      NetworkFix(token.error(), "check that the gateway is up and that gateway_url points at it"));
}

Check CheckRuntime(const Options& o, const Project& p) {
  const std::string id = "runtime", name = "adapter runtime";
  // An empty runtime means the invoker needs no program on PATH.
  std::string runtime = RuntimeOf(p.cfg->invoker_label);
  if (runtime.empty()) return Pass(id, name, "none needed for " + p.cfg->invoker_label);
  std::string at = FindExecutable(runtime, o.search_path);
  if (at.empty()) {
    return Failed(id, name, runtime + " (for " + p.cfg->invoker_label + ") not found on PATH",
                  "install it (for example: apt-get install " + runtime + ")");
  }
  return Pass(id, name, runtime + " at " + at);
}

}  // namespace

Report Diagnose(const Context& ctx, const Options& o) {
  Report r;
  Project p;
  // Runs first, because every later check reads what it leaves in p.
  r.checks.push_back(CheckConfig(o, &p));

  Reader store;
  if (o.no_keychain) {
    r.checks.push_back(CheckFallbackFile("keyring skipped (--no-keychain); ", false));
  } else {
    // An injected keyring is used as given; otherwise the Secret Service keyring.
    store.keyring = o.keyring ? o.keyring : keychain::NewSecretServiceKeyring();
    // The probe reads the runner ID entry; both found and not found mean the keyring answered.
    auto probe = store.keyring->Get(keychain::kKeychainService, keychain::kRunnerIdUser);
    if (probe || Is(probe.error(), keychain::kErrSecretNotFound)) {
      r.checks.push_back(Pass("credential_store", "credential store", "keyring reachable"));
    } else if (Is(probe.error(), keychain::kErrKeyringLocked)) {
      // Reachable and holding the entries, locked: the checks below read it
      // still, so that none of them takes a locked entry for a missing one.
      r.checks.push_back(LockedCheck("credential_store", "credential store", probe.error()));
    } else {
      r.checks.push_back(
          CheckFallbackFile("keyring unavailable (" + probe.error().Message() + "); ", true));
      // The keyring is dropped, so the Reader goes straight from the environment to the fallback
      // file.
      store.keyring = nullptr;
    }
  }

  // The runner ID needs no configuration, so it is checked either way.
  r.checks.push_back(CheckCached("runner_id", "runner ID", store, keychain::kRunnerIdUser,
                                 keychain::kRunnerIdEnv, true, p));
  std::optional<std::string> api_token;
  if (!p.cfg) {
    r.checks.push_back(Skipped("api_token", "API token", "needs the configuration file"));
  } else if (p.cfg->service_id.empty()) {
    // An empty service ID leaves no key to look the token up under.
    r.checks.push_back(Failed("api_token", "API token",
                              "the configuration names no service ID: the service is not "
                              "enrolled from this project",
                              "enroll it: " + p.enroll));
  } else {
    r.checks.push_back(CheckCached("api_token", "API token", store, p.cfg->service_id,
                                   keychain::kApiTokenEnv, false, p));
    // The token is read a second time only when its check passed, to hand it to the gateway check.
    // A failed read here gives an empty token, and the gateway check is then skipped.
    if (r.checks.back().status == Status::kOk) {
      auto found = store.Get(p.cfg->service_id, keychain::kApiTokenEnv);
      api_token = found ? found->value : "";
    }
  }
  // The session token is read whether or not the configuration was.
  r.checks.push_back(CheckSession(store, o.clock ? o.clock() : std::chrono::system_clock::now()));

  if (!p.cfg) {
    // The platform, gateway and runtime checks need p.cfg, so each gets a skip and the report ends
    // here.
    r.checks.push_back(Skipped("platform_api", "platform API", "needs the configuration file"));
    r.checks.push_back(Skipped("gateway", "agent gateway", "needs the configuration file"));
    r.checks.push_back(Skipped("runtime", "adapter runtime", "needs the configuration file"));
    return r;
  }
  r.checks.push_back(CheckPlatform(ctx, o, p));
  // An empty token is treated like no token.
  if (api_token && !api_token->empty()) {
    r.checks.push_back(CheckGateway(ctx, o, p, *api_token));
  } else {
    r.checks.push_back(Skipped("gateway", "agent gateway", "needs a cached API token"));
  }
  r.checks.push_back(CheckRuntime(o, p));
  return r;
}

}  // namespace zelto::doctor
