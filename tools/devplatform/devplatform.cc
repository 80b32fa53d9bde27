// The local development platform: one process on a loopback port playing
// the whole platform for one machine, with no account and no network.
//
// Roles, each in its own file, sharing one State:
//   gateway.h            the agent gateway (token exchange, work queue)
//   platform_api.h       the platform API (auth settings, user, namespaces,
//                        services, API tokens)
//   control_plane.h      the control plane's runners, under
//                        /service/zelto/service-manager
//   identity_provider.h  OpenID Connect discovery, sign-in page, token endpoint
//   invoke.h             HTTP calls turned into executions of a service
//   control.h            session tokens and introspection for scripts and tests
//   state.h, tokens.h    the records and the secrets
//
// The first line on standard output is "listening on 127.0.0.1:<port>" (or
// the address given with --address); the
// lines after it tell how to point the agent's commands at the platform.
#include <httplib.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "base/signals.h"
#include "control.h"
#include "control_plane.h"
#include "gateway.h"
#include "identity_provider.h"
#include "invoke.h"
#include "options.h"
#include "platform_api.h"
#include "state.h"

namespace zelto::devplatform {

namespace {

bool LettersDigitsHyphens(const std::string& s, bool underscore) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && !(underscore && c == '_')) {
      return false;
    }
  }
  return true;
}

const char* kFooter = R"(
At start it prints "listening on 127.0.0.1:<port>", the flags and the
environment that point the agent's commands at it, and the URLs to call a
service at. It runs until SIGINT or SIGTERM.

Every route is served on one loopback port:
  agent gateway        POST /token, /agent/connect/<runner>, /agent/executions/...
  platform API         GET /auth, GET /user, /permissions/resources/..., /service/...,
                       /v2/auth/apitoken/...
  control plane        /service/zelto/service-manager/runners...
  identity provider    GET /<pool id>/.well-known/openid-configuration,
                       /oauth2/authorize (sign-in page), POST /oauth2/token
  invoke               any method /call/<namespace>/<service>/<path>;
                       /invoke/<path> for the preconfigured service;
                       GET .../docs: the service's API docs page (HTML for a
                       browser, Accept: text/html; a JSON string otherwise);
                       GET .../openapi.json: its OpenAPI document (JSON)
  session tokens       POST /_dev/session {"user":"alice"} -> {"token":"<ID token>"}
                       (optional "ttl_seconds"; 0 or less gives an expired token)
  introspection        /_control/marks, /_control/requests, /_control/platform-requests,
                       /_control/stats, POST /_control/executions, POST /_control/faults

Bearer tokens of the platform API and the control plane are the ID and access
tokens this identity provider issues. API tokens created through the platform
API are accepted by the gateway's token exchange. With --state FILE the users,
namespaces, services, runners, API tokens (as digests) and signing keys are
kept in FILE (mode 0600) and survive a restart.

Exit status: 0 when stopped by a signal; 1 when it cannot listen or read its
state file; 2 for a command-line error.

Example (the journey with the sample service, from the installed package):
  python3 /usr/share/zelto-service-agent/examples/journey.py)";

}  // namespace

int Main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "Local development platform for zelto-service-agent: plays the Zelto platform API, "
      "control plane, identity provider and agent gateway, and an invoke endpoint that "
      "turns HTTP calls into executions, on one port of 127.0.0.1, so that init, enroll "
      "and run can be tried with no account and no network.",
      "zelto-devplatform"};
  app.footer(kFooter);
  app.add_option("--port", o.port, "port on 127.0.0.1 (0: any free port)");
  app.add_option("--address", o.address,
                 "address to listen on instead of 127.0.0.1 (the network tests give one that is "
                 "not loopback, to be reached through a proxy)");
  app.add_option("--service-id", o.service_id, "ID of the preconfigured service");
  app.add_option("--namespace", o.ns, "namespace of the preconfigured service, owned by --user");
  app.add_option("--service-name", o.service_name, "name of the preconfigured service");
  app.add_option("--runner-id", o.runner_id, "ID of the preconfigured runner");
  app.add_option("--api-token", o.api_token,
                 "API token of the preconfigured service, accepted by the token exchange");
  app.add_option("--token-ttl-seconds", o.token_ttl_seconds, "lifetime of issued gateway tokens");
  app.add_flag("--no-auth", o.no_auth, "accept an API token itself as the gateway bearer token");
  app.add_option("--poll-seconds", o.poll_seconds, "how long a wait for work is held");
  app.add_option("--invoke-timeout-seconds", o.invoke_timeout_seconds,
                 "how long an invocation waits for its outcome");
  app.add_option("--user", o.user,
                 "user who owns the preconfigured namespace; the sign-in page's default");
  app.add_option("--region", o.region, "region of the identity provider (letters, digits, -)");
  app.add_option("--user-pool-id", o.user_pool_id, "user pool ID (default <region>_devplatform)");
  app.add_option("--client-id", o.client_id, "OAuth client ID of the login");
  app.add_option("--redirect-uri", o.redirect_uris, "redirect URIs the login may use")
      ->capture_default_str();
  app.add_option("--session-ttl-seconds", o.session_ttl_seconds,
                 "lifetime of the ID and access tokens");
  app.add_option("--state", o.state_file, "keep the platform's records in this file");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help is 0; every command-line error is 2, whichever CLI11 error it was.
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (o.user_pool_id.empty()) o.user_pool_id = o.region + "_devplatform";
  if (!LettersDigitsHyphens(o.region, false) || !LettersDigitsHyphens(o.user_pool_id, true)) {
    std::fprintf(stderr,
                 "error: --region takes letters, digits and hyphens; --user-pool-id also "
                 "underscores\n");
    return 2;
  }
  if (!ValidUserName(o.user)) {
    std::fprintf(stderr,
                 "error: --user takes 1 to 64 letters, digits, dots, hyphens or "
                 "underscores\n");
    return 2;
  }

  SignalWatcher signals(Context::Background());
  State st(o);
  if (Error e = st.Open()) {
    std::fprintf(stderr, "error: %s\n", e.Message().c_str());
    return 1;
  }
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_keep_alive_timeout(30);
  server.set_read_timeout(30, 0);
  // Answers go out at once: with Nagle's algorithm a response written in
  // two parts waits for the client's delayed ACK, 40 ms per request.
  server.set_tcp_nodelay(true);
  // Every answer carries its Date, as a real platform's do: clients read
  // their clock offset from it.
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    gmtime_r(&now, &t);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &t);
    res.set_header("Date", date);
  });
  int port = o.port == 0 ? server.bind_to_any_port(o.address)
                         : (server.bind_to_port(o.address, o.port) ? o.port : -1);
  if (port < 0) {
    std::fprintf(stderr, "error: cannot listen on %s:%d\n", o.address.c_str(), o.port);
    return 1;
  }
  std::string base = "http://" + o.address + ":" + std::to_string(port);
  IdentityProvider idp(st, base);
  Gateway gateway(st);
  PlatformApi api(st, idp);
  ControlPlane control_plane(st, idp);
  InvokeEndpoint invoke(st);
  Control control(st, idp);
  gateway.Route(server);
  api.Route(server);
  control_plane.Route(server);
  idp.Route(server);
  invoke.Route(server);
  control.Route(server);

  std::printf("listening on %s:%d\n", o.address.c_str(), port);
  std::printf("For init, enroll and run:\n");
  std::printf("  --zelto-url %s --control-plane-url %s%s --gateway-url %s\n", base.c_str(),
              base.c_str(), kControlPlanePath, base.c_str());
  std::printf("  ZELTO_IDENTITY_PROVIDER_URL=%s\n", base.c_str());
  std::printf(
      "User %s owns namespace %s; sign in as anyone, or POST %s/_dev/session "
      "{\"user\":\"%s\"} for a session token (ZELTO_SESSION_TOKEN).\n",
      o.user.c_str(), o.ns.c_str(), base.c_str(), o.user.c_str());
  std::printf("Call a service: %s/call/<namespace>/<service>/<path>\n", base.c_str());
  std::printf(
      "  Its API docs: GET %s/call/<namespace>/<service>/docs, an HTML page in a browser "
      "(Accept: text/html) and the page as a JSON string otherwise;\n"
      "  its OpenAPI document as JSON: GET %s/call/<namespace>/<service>/openapi.json\n",
      base.c_str(), base.c_str());
  std::fflush(stdout);
  auto stop = signals.GetContext().OnCancel([&] {
    {
      std::lock_guard lock(st.mu);
      st.stopping = true;
      st.cv.notify_all();
    }
    while (!server.is_running()) std::this_thread::yield();
    server.stop();
  });
  server.listen_after_bind();
  // The stop callback runs on the signal thread: join it before the server
  // and the state it touches go away.
  signals.Stop();
  return 0;
}

}  // namespace zelto::devplatform

int main(int argc, char** argv) { return zelto::devplatform::Main(argc, argv); }
