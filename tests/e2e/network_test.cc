// Networks as users have them, through the built binary: a real proxy
// (tinyproxy), the local platform behind real TLS (stunnel) with a
// certificate authority made here (openssl), and a connection that dies
// without a reset (nftables dropping its packets). Everything runs in a
// network namespace of the test's own thread, where the platform listens on
// an address that is not loopback: loopback is never proxied.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "e2e/devplatform_fixture.h"
#include "e2e/harness.h"
#include "e2e/scripted_adapter.h"

namespace zelto::e2e {
namespace {

using Json = nlohmann::json;

constexpr const char* kPlatformAddress = "10.203.0.1";
constexpr int kTlsPort = 8443;
constexpr int kProxyPort = 3128;
constexpr int kStrictProxyPort = 3129;  // allows CONNECT to port 443 only
constexpr const char* kProxy = "http://127.0.0.1:3128";

// A shell command's standard output; its exit status in *status. It runs in
// this thread's network namespace, as every child forked from it does.
std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  int rc = ::pclose(f);
  if (status != nullptr) *status = rc;
  return out;
}

bool ShellOk(const std::string& command) {
  int status = -1;
  std::string out = Shell(command + " 2>&1", &status);
  EXPECT_EQ(status, 0) << command << ": " << out;
  return status == 0;
}

// A network namespace of the calling thread's own, with loopback up and the
// platform's address on it; the thread goes back to its namespace after.
class PrivateNetwork {
 public:
  PrivateNetwork() : saved_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (saved_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    entered_ = true;
    ok_ = ShellOk("ip link set lo up") &&
          ShellOk(std::string("ip addr add ") + kPlatformAddress + "/32 dev lo");
  }
  ~PrivateNetwork() {
    if (entered_) (void)::setns(saved_, CLONE_NEWNET);
    if (saved_ >= 0) ::close(saved_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool Ok() const { return ok_; }

 private:
  int saved_;
  bool entered_ = false;
  bool ok_ = false;
};

// Waits until something accepts connections on address:port.
bool Accepting(const std::string& address, int port) {
  auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A helper program running until the test ends.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> argv)
      : process_([&] {
          SpawnSpec spec;
          spec.argv = std::move(argv);
          spec.in = Stream::kDevNull;
          spec.out = Stream::kDevNull;
          spec.err = Stream::kDevNull;
          return spec;
        }()) {}
  ~Daemon() {
    if (process_.Signal(SIGTERM)) process_.Wait();
  }
  bool Started() const { return process_.Started(); }

 private:
  Process process_;
};

class NetworksE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_.Ok());
    platform_ =
        std::make_unique<DevPlatform>(std::vector<std::string>{"--address", kPlatformAddress});
    ASSERT_TRUE(platform_->Ok());
    ASSERT_TRUE(MakeCertificates());
    ASSERT_TRUE(StartTls());
    ASSERT_TRUE(StartProxy(kProxyPort, "proxy", ""));
    ASSERT_TRUE(StartProxy(kStrictProxyPort, "strict", "ConnectPort 443\n"));
    std::filesystem::create_directories(Project());
  }

  std::string Ca() const { return files_.File("ca.pem"); }
  std::string CaDir() const { return files_.File("cadir"); }
  std::string Project() const { return home_.File("project"); }
  std::string HttpsUrl() const {
    return "https://" + std::string(kPlatformAddress) + ":" + std::to_string(kTlsPort);
  }

  bool MakeCertificates() {
    const std::string d = files_.Path();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    testutil::WriteFile(d + "/san.cnf",
                        std::string("subjectAltName=IP:") + kPlatformAddress + "\n");
    return ShellOk("cd " + d + " && openssl req -x509" + ec +
                   "-days 2 -subj '/CN=Zelto network test CA' -keyout ca.key -out ca.pem") &&
           ShellOk("cd " + d + " && openssl req" + ec + "-subj '/CN=" + kPlatformAddress +
                   "' -keyout server.key -out server.csr") &&
           ShellOk("cd " + d +
                   " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                   "-CAcreateserial -days 2 -extfile san.cnf -out server.pem") &&
           ShellOk("mkdir -p " + CaDir() + " && cp " + Ca() + " " + CaDir() +
                   "/ && openssl rehash " + CaDir());
  }

  // stunnel in front of the platform: TLS on kTlsPort, the platform's plain
  // HTTP behind it.
  bool StartTls() {
    const std::string conf = files_.File("stunnel.conf");
    testutil::WriteFile(
        conf, "foreground = yes\npid =\n[platform]\naccept = " + std::string(kPlatformAddress) +
                  ":" + std::to_string(kTlsPort) + "\nconnect = " + kPlatformAddress + ":" +
                  std::to_string(platform_->Port()) + "\ncert = " + files_.File("server.pem") +
                  "\nkey = " + files_.File("server.key") + "\n");
    daemons_.push_back(
        std::make_unique<Daemon>(std::vector<std::string>{"/usr/bin/stunnel4", conf}));
    return daemons_.back()->Started() && Accepting(kPlatformAddress, kTlsPort);
  }

  bool StartProxy(int port, const std::string& name, const std::string& extra) {
    const std::string conf = files_.File(name + ".conf");
    testutil::WriteFile(conf, "Port " + std::to_string(port) +
                                  "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" +
                                  files_.File(name + ".log") +
                                  "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n" + extra);
    daemons_.push_back(
        std::make_unique<Daemon>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf}));
    return daemons_.back()->Started() && Accepting("127.0.0.1", port);
  }

  // The requests the proxy was asked to make or tunnel: "GET http://...",
  // "CONNECT 10.203.0.1:8443".
  std::vector<std::string> ProxiedRequests() const {
    std::vector<std::string> out;
    for (const auto& line : SplitLines(testutil::ReadFile(files_.File("proxy.log")))) {
      size_t at = line.find("): ");
      if (line.find("Request (file descriptor") == std::string::npos || at == std::string::npos) {
        continue;
      }
      std::string request = line.substr(at + 3);
      out.push_back(request.substr(0, request.rfind(" HTTP/")));
    }
    return out;
  }

  std::vector<std::string> UrlFlags(const std::string& url) const {
    return {"--zelto-url",   url, "--control-plane-url", url + "/service/zelto/service-manager",
            "--gateway-url", url};
  }

  // An enrollment from the project in home (by default the test's own).
  RunResult Enroll(const std::string& url, const std::string& name, const Env& env,
                   const testutil::TempDir* home = nullptr) {
    Env e = env;
    e["ZELTO_SESSION_TOKEN"] = platform_->Session("developer");
    home = home != nullptr ? home : &home_;
    std::filesystem::create_directories(home->File("project"));
    return RunBinary(With({"enroll", "--namespace", "dev", "--name", name, "--invoker", "pyzelto",
                           "--no-keychain", "--no-browser"},
                          UrlFlags(url)),
                     home->Path(), e, "", home->File("project"));
  }

  std::vector<std::string> RunArgs(const std::string& url) const {
    return {"run",    "--id",          "svc_dev",      "--namespace",    "dev",
            "--name", "service",       "--invoker",    "pyzelto",        "--gateway-url",
            url,      "--no-keychain", "--log-stderr", "--no-debug-logf"};
  }
  static Env RunEnv(const std::string& http_proxy = "") {
    Env env = {{"ZELTO_SERVICE_API_TOKEN", "dev-api-token"},
               {"ZELTO_SERVICE_RUNNER_ID", "runner_dev"}};
    if (!http_proxy.empty()) env["http_proxy"] = http_proxy;
    return env;
  }
  // The adapter's part: the hello, then a result for every execution.
  static std::optional<std::string> Serve(const Json& request) {
    if (request.value("type", "") == "hello") return R"({"type":"hello_ack","protocol_version":1})";
    return Json{{"type", "result"},
                {"execution_id", request["event"]["execution_id"]},
                {"response", {{"ok", true}}}}
        .dump();
  }

  PrivateNetwork net_;
  testutil::TempDir files_;
  testutil::TempDir home_;
  std::unique_ptr<DevPlatform> platform_;
  std::vector<std::unique_ptr<Daemon>> daemons_;
};

// Each command that talks to the platform does it through the proxy that
// https_proxy names: the proxy's log shows a tunnel opened for each of them.
TEST_F(NetworksE2ETest, EveryCommandGoesThroughTheProxy) {
  const std::string url = HttpsUrl();
  const Env env = {{"https_proxy", kProxy}, {"SSL_CERT_FILE", Ca()}};
  auto tunnels = [&] {
    auto all = ProxiedRequests();
    return std::count(all.begin(), all.end(), "CONNECT 10.203.0.1:8443");
  };
  auto platform_seen = [&] { return platform_->PlatformRequests().size(); };

  auto before = tunnels();
  size_t requests = platform_seen();
  RunResult enrolled = Enroll(url, "billing", env);
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.out << enrolled.err;
  EXPECT_GT(tunnels(), before);
  EXPECT_GT(platform_seen(), requests);

  before = tunnels();
  RunResult doctor = RunBinary({"doctor", "--no-keychain"}, home_.Path(), env, "", Project());
  EXPECT_EQ(doctor.exit_code, 0) << doctor.out;
  EXPECT_NE(
      doctor.out.find("ok   platform API: " + url + " answers (https, through proxy " + kProxy +
                      ", certificate authorities: SSL_CERT_FILE (" + Ca() + ")); clock offset "),
      std::string::npos)
      << doctor.out;
  EXPECT_NE(doctor.out.find("ok   agent gateway: " + url + " accepts the API token"),
            std::string::npos)
      << doctor.out;
  EXPECT_GT(tunnels(), before);

  before = tunnels();
  requests = platform_seen();
  testutil::TempDir other;
  Env init_env = env;
  init_env["ZELTO_SESSION_TOKEN"] = platform_->Session("developer");
  RunResult init = RunBinary(With({"init", "--no-browser", "--no-keychain"}, UrlFlags(url)),
                             home_.Path(), init_env, "1\n", other.Path());
  EXPECT_EQ(init.exit_code, 0) << init.out << init.err;
  EXPECT_GT(tunnels(), before);
  EXPECT_GT(platform_seen(), requests);

  before = tunnels();
  const int claims = platform_->Stats().value("claims", 0);
  Env run_env = RunEnv();
  run_env.insert(env.begin(), env.end());
  ScriptedAdapter run(With(RunArgs(url), {"--exit-when-idle"}), home_.Path(), run_env, Serve);
  ASSERT_TRUE(run.Started());
  EXPECT_EQ(run.WaitExit(), 0) << run.StderrText();
  EXPECT_GT(tunnels(), before);
  EXPECT_EQ(platform_->Stats().value("claims", 0), claims + 1);
}

// Plain HTTP goes through http_proxy, which the proxy's log shows request by
// request; upper-case HTTP_PROXY is not read.
TEST_F(NetworksE2ETest, PlainHttpThroughTheProxy) {
  const std::string url = platform_->Url();
  testutil::WriteFile(Project() + "/zelto.service.json",
                      Json{{"format_version", "1"},
                           {"namespace", "dev"},
                           {"invoker", "pyzelto"},
                           {"zelto_url", url},
                           {"control_plane_url", url + "/service/zelto/service-manager"},
                           {"gateway_url", url}}
                          .dump());
  struct Case {
    Env env;
    std::string how;
    bool proxied;
  } cases[] = {
      {{{"http_proxy", kProxy}}, std::string("(http, through proxy ") + kProxy + ")", true},
      {{{"HTTP_PROXY", kProxy}}, "(http)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    size_t before = ProxiedRequests().size();
    RunResult r = RunBinary({"doctor", "--no-keychain"}, home_.Path(), c.env, "", Project());
    EXPECT_NE(r.out.find("ok   platform API: " + url + " answers " + c.how + "; clock offset "),
              std::string::npos)
        << r.out;
    auto all = ProxiedRequests();
    std::vector<std::string> seen(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(seen, c.proxied ? std::vector<std::string>{"GET " + url + "/auth"}
                              : std::vector<std::string>{});
  }
}

// A platform on loopback is reached directly, whatever proxy the shell
// exports: here every proxy variable names a port nothing listens on.
TEST_F(NetworksE2ETest, LoopbackIsNeverProxied) {
  DevPlatform local({});
  ASSERT_TRUE(local.Ok());
  const std::string dead = "http://127.0.0.1:9";
  Env env = {{"http_proxy", dead},
             {"https_proxy", dead},
             {"HTTPS_PROXY", dead},
             {"ALL_PROXY", dead},
             {"all_proxy", dead}};
  env["ZELTO_SESSION_TOKEN"] = local.Session("developer");
  RunResult r = RunBinary(With({"enroll", "--namespace", "dev", "--name", "local", "--invoker",
                                "pyzelto", "--no-keychain", "--no-browser"},
                               UrlFlags(local.Url())),
                          home_.Path(), env, "", Project());
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The platform behind TLS whose certificate only the test's authority
// signs: trusted through each variable, refused without one, and through a
// proxy the failure is the TLS one (or the proxy's), never the proxy's
// "200 Connection established" taken for the platform's answer.
TEST_F(NetworksE2ETest, CertificateAuthoritiesAndProxyFailures) {
  const std::string create =
      "create runner: POST \"" + HttpsUrl() + "/service/zelto/service-manager/runners\": ";
  const std::string unverified = "SSL certificate problem: unable to get local issuer certificate";
  struct Case {
    std::string name;
    Env env;
    std::string error;  // empty: enrolled
    bool tunnelled;     // the proxy log shows the CONNECT
  } cases[] = {
      {"bundle", {{"CURL_CA_BUNDLE", Ca()}}, "", false},
      {"certfile", {{"SSL_CERT_FILE", Ca()}}, "", false},
      {"certdir", {{"SSL_CERT_DIR", CaDir()}}, "", false},
      // CURL_CA_BUNDLE comes first.
      {"both",
       {{"CURL_CA_BUNDLE", Ca()}, {"SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"}},
       "",
       false},
      {"untrusted", {}, "TLS handshake with 10.203.0.1:8443 failed: " + unverified, false},
      {"missing",
       {{"SSL_CERT_FILE", files_.File("none.pem")}},
       "cannot read the certificate authorities in " + files_.File("none.pem") +
           " (named by SSL_CERT_FILE): No such file or directory",
       false},
      {"proxied", {{"https_proxy", kProxy}, {"SSL_CERT_FILE", Ca()}}, "", true},
      {"proxiedup", {{"HTTPS_PROXY", kProxy}, {"SSL_CERT_DIR", CaDir()}}, "", true},
      {"proxieduntrusted",
       {{"HTTPS_PROXY", kProxy}},
       "TLS handshake with 10.203.0.1:8443 (through proxy http://127.0.0.1:3128) failed: " +
           unverified,
       true},
      {"refused",
       {{"https_proxy", "http://127.0.0.1:" + std::to_string(kStrictProxyPort)},
        {"SSL_CERT_FILE", Ca()}},
       "proxy http://127.0.0.1:3129 refused the connection to 10.203.0.1:8443: 403 Forbidden",
       false},
      {"unreachable",
       {{"ALL_PROXY", "http://agent:s3cret-pw@127.0.0.1:9"}, {"SSL_CERT_FILE", Ca()}},
       "proxy http://***@127.0.0.1:9 cannot be reached: Failed to connect to 127.0.0.1 port 9 "
       "after ",
       false},
      // A NO_PROXY entry for the platform sends it directly.
      {"noproxy",
       {{"https_proxy", "http://127.0.0.1:9"},
        {"NO_PROXY", "example.com, 10.203.0.0/24"},
        {"SSL_CERT_FILE", Ca()}},
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = ProxiedRequests().size();
    testutil::TempDir home;  // nothing cached from the cases before
    RunResult r = Enroll(HttpsUrl(), c.name, c.env, &home);
    if (c.error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE((r.out + r.err).find(create + c.error), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ(r.err.find("Connection established"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("s3cret-pw"), std::string::npos) << r.err;
    auto all = ProxiedRequests();
    bool tunnelled = all.size() > before && all[before] == "CONNECT 10.203.0.1:8443";
    EXPECT_EQ(tunnelled, c.tunnelled) << testing::PrintToString(all);
  }
}

// doctor says ok for the platform only once a request came back over a
// verified connection, shows the way it went and whom it trusted, and
// names the variables when the certificate does not verify.
TEST_F(NetworksE2ETest, DoctorThroughTheProxy) {
  testutil::WriteFile(Project() + "/zelto.service.json",
                      Json{{"format_version", "1"},
                           {"namespace", "dev"},
                           {"invoker", "pyzelto"},
                           {"zelto_url", HttpsUrl()},
                           {"control_plane_url", HttpsUrl() + "/service/zelto/service-manager"},
                           {"gateway_url", HttpsUrl()}}
                          .dump());
  auto platform_line = [&](const Env& env) {
    RunResult r = RunBinary({"doctor", "--no-keychain"}, home_.Path(), env, "", Project());
    for (const auto& line : SplitLines(r.out)) {
      if (line.find("platform API: ") != std::string::npos) return line;
    }
    return r.out;
  };
  EXPECT_EQ(platform_line({{"HTTPS_PROXY", kProxy}}),
            "fail platform API: GET \"" + HttpsUrl() +
                "/auth\": TLS handshake with 10.203.0.1:8443 (through proxy "
                "http://127.0.0.1:3128) failed: SSL certificate problem: unable to get local "
                "issuer certificate (fix: if a company proxy or a private certificate authority "
                "signs the platform's certificate, name that authority's certificates in "
                "SSL_CERT_FILE (a PEM file; or CURL_CA_BUNDLE) or SSL_CERT_DIR (a directory "
                "prepared with openssl rehash); otherwise check that the URL names the "
                "platform)");
  std::string ok =
      platform_line({{"HTTPS_PROXY", "http://user:pw@127.0.0.1:3128"}, {"SSL_CERT_FILE", Ca()}});
  EXPECT_TRUE(ok.starts_with("ok   platform API: " + HttpsUrl() +
                             " answers (https, through proxy http://***@127.0.0.1:3128, "
                             "certificate authorities: SSL_CERT_FILE (" +
                             Ca() + ")); clock offset "))
      << ok;
  EXPECT_EQ(platform_line({{"HTTPS_PROXY", "http://127.0.0.1:9"}})
                .rfind("fail platform API: GET \"" + HttpsUrl() +
                           "/auth\": proxy http://127.0.0.1:9 cannot be reached: ",
                       0),
            0u);
}

// The agent's one connection dies without a reset while its long poll
// waits (its packets dropped from then on, as after a change of network):
// an execution queued right after is served on a new connection within
// seconds, where waiting out the 35 s request timeout would take 34.
TEST_F(NetworksE2ETest, DeadConnectionNoticedWhileTheLongPollWaits) {
  const std::string url = platform_->Url();
  ScriptedAdapter agent(RunArgs(url), home_.Path(), RunEnv(), Serve);
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(platform_->WaitUntil([&] { return platform_->Stats().value("waits", 0) >= 1; }));

  // The agent's connection: the one established connection to the platform.
  std::string ss =
      Shell("ss -Htn state established '( dport = :" + std::to_string(platform_->Port()) + " )'");
  auto lines = SplitLines(ss);
  ASSERT_EQ(lines.size(), 1u) << ss;
  std::istringstream fields(lines[0]);
  std::string recv_q, send_q, local;
  fields >> recv_q >> send_q >> local;
  const std::string port = local.substr(local.rfind(':') + 1);
  ASSERT_TRUE(
      ShellOk("nft add table inet zelto_e2e && "
              "nft add chain inet zelto_e2e out '{ type filter hook output priority 0; }' "
              "&& nft add rule inet zelto_e2e out tcp sport " +
              port +
              " drop && "
              "nft add rule inet zelto_e2e out tcp dport " +
              port + " drop"));

  platform_->Enqueue({{"id", "e1"},
                      {"status", "running"},
                      {"accepted_at", "2024-01-01T00:00:00Z"},
                      {"execution_event",
                       {{"execution_id", "e1"},
                        {"service", {{"service_id", "svc_dev"}, {"service_name", "dev-service"}}},
                        {"executed_by", "e2e"},
                        {"http_request", {{"http_method", "POST"}, {"path", "/charge"}}},
                        {"payload", Json::object()}}}});
  // Generous against the bound of seconds, short of the request timeout.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool marked = false;
  while (!marked && std::chrono::steady_clock::now() < deadline) {
    marked = !platform_->Marks().empty();
    if (!marked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(marked) << "the execution was not served within 20 s";
  if (marked) {
    EXPECT_EQ(platform_->Marks()[0].value("id", ""), "e1");
    EXPECT_EQ(platform_->Marks()[0].value("outcome", ""), "succeeded") << platform_->Marks().dump();
  }
  agent.SignalAgent(SIGTERM);
  EXPECT_EQ(agent.WaitExit(), 0);
  // The platform's end of the dead connection learns of it at once, so the
  // platform stops without waiting out its own timeouts.
  EXPECT_TRUE(ShellOk("nft delete table inet zelto_e2e"));
}

// The agent in a network namespace of its own, joined to the platform's by
// a veth pair: 10.203.1.2 on the agent's side, 10.203.1.1 and 10.203.1.3 on
// the platform's, and the agent's default route through 10.203.1.1. Its
// addresses and routes can then change under it as a laptop's do, and the
// platform stays where it is. The thread is in the platform's namespace
// except inside InAgent.
class AgentNetwork {
 public:
  AgentNetwork() : platform_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (platform_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    agent_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const std::string platform_ns =
        "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(platform_);
    ok_ =
        agent_ >= 0 &&
        ShellOk("ip link set lo up && ip link add zagent type veth peer name zplatform netns " +
                platform_ns + " && ip addr add 10.203.1.2/24 dev zagent && ip link set zagent up");
    ok_ = ::setns(platform_, CLONE_NEWNET) == 0 && ok_ &&
          ShellOk(
              "ip addr add 10.203.1.1/24 dev zplatform && "
              "ip addr add 10.203.1.3/24 dev zplatform && ip link set zplatform up");
    ok_ = ok_ && ::setns(agent_, CLONE_NEWNET) == 0 &&
          ShellOk("ip route add default via 10.203.1.1") && ::setns(platform_, CLONE_NEWNET) == 0;
  }
  ~AgentNetwork() {
    if (platform_ >= 0) (void)::setns(platform_, CLONE_NEWNET);
    if (agent_ >= 0) ::close(agent_);
    if (platform_ >= 0) ::close(platform_);
  }
  AgentNetwork(const AgentNetwork&) = delete;
  AgentNetwork& operator=(const AgentNetwork&) = delete;

  bool Ok() const { return ok_; }

  // Runs f in the agent's namespace (a child started there stays there).
  template <typename F>
  auto InAgent(F f) {
    EXPECT_EQ(::setns(agent_, CLONE_NEWNET), 0);
    auto result = f();
    EXPECT_EQ(::setns(platform_, CLONE_NEWNET), 0);
    return result;
  }

  // The local ports of the agent's established connections to port.
  std::vector<std::string> AgentPorts(int port) {
    std::string ss = InAgent([&] {
      return Shell("ss -Htn state established '( dport = :" + std::to_string(port) + " )'");
    });
    std::vector<std::string> out;
    for (const auto& line : SplitLines(ss)) {
      std::istringstream fields(line);
      std::string recv_q, send_q, local;
      fields >> recv_q >> send_q >> local;
      out.push_back(local.substr(local.rfind(':') + 1));
    }
    return out;
  }

 private:
  int platform_;
  int agent_ = -1;
  bool ok_ = false;
};

// The machine's network changes under the agent's long poll (its address
// goes and comes back, its default route is replaced): the agent learns of
// it from the kernel, ends the wait and drops its connection at once, and
// the next execution is served on a new one. The connection would have
// survived both changes (the address came back before anything was sent):
// the log and the new connection show that the agent acted on the change.
TEST_F(NetworksE2ETest, NetworkChangeDropsTheKeptAliveConnection) {
  AgentNetwork net;
  ASSERT_TRUE(net.Ok());
  auto args = RunArgs(platform_->Url());
  args.insert(args.end(), {"--log-format", "json"});
  auto agent = net.InAgent(
      [&] { return std::make_unique<ScriptedAdapter>(args, home_.Path(), RunEnv(), Serve); });
  ASSERT_TRUE(agent->Started());

  struct Change {
    const char* name;
    const char* command;  // in the agent's namespace
    std::string error;    // the end of the error the agent logs; empty: none
  } changes[] = {
      {"what does not concern the connection",
       "ip addr add 10.203.1.5/24 dev zagent && ip addr del 10.203.1.5/24 dev zagent && "
       "ip -6 addr add 2001:db8:1::2/64 dev zagent nodad valid_lft 3600 preferred_lft 3600 && "
       "ip -6 addr change 2001:db8:1::2/64 dev zagent nodad valid_lft 7200 preferred_lft 7200 && "
       "ip addr change 10.203.1.2/24 dev zagent && ip route add 10.204.0.0/16 via 10.203.1.1",
       ""},
      {"address removed and restored",
       "ip addr del 10.203.1.2/24 dev zagent && ip addr add 10.203.1.2/24 dev zagent && "
       "ip route add default via 10.203.1.1",
       "the network changed: address 10.203.1.2 removed"},
      {"default route replaced", "ip route replace default via 10.203.1.3",
       "the network changed: default route via 10.203.1.3 dev zagent replaced"},
  };
  auto retrying = [](const Json& r) {
    return r.value("msg", "") == "encountered an error, retrying";
  };
  std::vector<std::string> expected;
  int served = 0;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    // The agent waits in its long poll: one wait for each execution served
    // and each wait a change ended, and the one in progress.
    const int64_t waiting = 1 + served + static_cast<int64_t>(expected.size());
    ASSERT_TRUE(
        platform_->WaitUntil([&] { return platform_->Stats().value("waits", 0) >= waiting; }));
    auto before = net.AgentPorts(platform_->Port());
    ASSERT_EQ(before.size(), 1u);

    ASSERT_TRUE(net.InAgent([&] { return ShellOk(c.command); }));
    if (!c.error.empty()) {
      expected.push_back(c.error);
      auto logged = agent->WaitLog(
          [&](const Json& r) { return retrying(r) && r.value("error", "").ends_with(c.error); });
      ASSERT_TRUE(logged) << agent->StderrText();
      EXPECT_TRUE(logged->value("error", "").starts_with("wait for work: ")) << logged->dump();
      // Closed by the agent before it said so, not left to time out.
      auto now = net.AgentPorts(platform_->Port());
      EXPECT_EQ(std::count(now.begin(), now.end(), before[0]), 0);
    }

    // The next execution is served (on a new connection after a change).
    // The kernel's notifications reach the agent before the answer that
    // brings it, so a wait that they ended for nothing would be in the log.
    const std::string id = "e" + std::to_string(++served);
    platform_->Enqueue({{"id", id},
                        {"status", "running"},
                        {"accepted_at", "2024-01-01T00:00:00Z"},
                        {"execution_event",
                         {{"execution_id", id},
                          {"service", {{"service_id", "svc_dev"}, {"service_name", "dev-service"}}},
                          {"executed_by", "e2e"},
                          {"http_request", {{"http_method", "POST"}, {"path", "/charge"}}},
                          {"payload", Json::object()}}}});
    ASSERT_TRUE(platform_->WaitUntil([&] { return platform_->Marks().size() == size_t(served); }))
        << agent->StderrText();
    EXPECT_EQ(platform_->Marks().back().value("id", ""), id);
    EXPECT_EQ(platform_->Marks().back().value("outcome", ""), "succeeded");
  }
  agent->SignalAgent(SIGTERM);
  EXPECT_EQ(agent->WaitExit(), 0);
  // One failed wait for each change that concerned the connection, no other.
  std::vector<std::string> failures;
  for (const auto& r : agent->Logs()) {
    if (retrying(r)) failures.push_back(r.value("error", ""));
  }
  ASSERT_EQ(failures.size(), expected.size()) << agent->StderrText();
  for (size_t i = 0; i < failures.size(); i++) EXPECT_TRUE(failures[i].ends_with(expected[i]));
}

}  // namespace
}  // namespace zelto::e2e
