// The local development platform as a child process on a free loopback port,
// with helpers for its gateway and control endpoints.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.h"

namespace zelto::e2e {

// Generous bound for anything the tests wait for: the sanitizer build under
// a parallel test run is many times slower than a plain one.
inline constexpr std::chrono::seconds kWaitTimeout{90};

class DevPlatform {
 public:
  // Starts the platform with `args` added to "--port 0" and waits for its
  // "listening on" line; ok() tells whether it came.
  explicit DevPlatform(const std::vector<std::string>& args)
      : process_([&] {
          SpawnSpec spec;
          spec.argv = {ZELTO_DEVPLATFORM, "--port", "0"};
          spec.argv.insert(spec.argv.end(), args.begin(), args.end());
          spec.in = Stream::kInherit;
          spec.err = Stream::kInherit;
          return spec;
        }()) {
    Conversation out(process_.Out(), -1,
                     std::chrono::duration_cast<std::chrono::milliseconds>(kWaitTimeout));
    out.WaitUntil([](const std::string& shown) { return shown.find('\n') != std::string::npos; });
    const std::string& line = out.Output();
    const std::string prefix = "listening on ";
    if (size_t colon = line.find(':'); line.starts_with(prefix) && colon != std::string::npos) {
      address_ = line.substr(prefix.size(), colon - prefix.size());
      port_ = std::atoi(line.c_str() + colon + 1);
    }
    client_ = std::make_unique<httplib::Client>(address_, port_);
    client_->set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(kWaitTimeout));
  }

  ~DevPlatform() {
    // Ended as a person would end it, so it shuts down the way it does then.
    if (process_.Signal(SIGTERM)) process_.Wait();
  }

  DevPlatform(const DevPlatform&) = delete;
  DevPlatform& operator=(const DevPlatform&) = delete;

  bool Ok() const { return port_ > 0; }
  // The platform API and the agent gateway (--zelto-url, --gateway-url).
  std::string Url() const { return "http://" + address_ + ":" + std::to_string(port_); }
  const std::string& Address() const { return address_; }
  int Port() const { return port_; }
  // --control-plane-url.
  std::string ControlPlaneUrl() const { return Url() + "/service/zelto/service-manager"; }
  // ZELTO_IDENTITY_PROVIDER_URL.
  std::string IdpUrl() const { return Url(); }
  // The command's arguments: its name, the three URL flags that point it at
  // this platform, then rest.
  std::vector<std::string> Command(const std::string& name,
                                   const std::vector<std::string>& rest = {}) const {
    std::vector<std::string> a = {
        name, "--zelto-url", Url(), "--control-plane-url", ControlPlaneUrl(), "--gateway-url",
        Url()};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  }

  // A session token (an ID token) for the user, created when new, as a
  // browser login would give it; ttl_seconds <= 0 gives an expired one.
  std::string Session(const std::string& user, std::optional<int> ttl_seconds = std::nullopt) {
    nlohmann::json body = {{"user", user}};
    if (ttl_seconds) body["ttl_seconds"] = *ttl_seconds;
    auto r = client_->Post("/_dev/session", body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << body.dump();
    return r && r->status == 200 ? nlohmann::json::parse(r->body).at("token").get<std::string>()
                                 : "";
  }

  // The platform API and control-plane requests received, with the status
  // each was answered with (method, path, body, status).
  nlohmann::json PlatformRequests() { return Get("/_control/platform-requests"); }

  nlohmann::json Get(const std::string& path) {
    auto r = client_->Get(path);
    EXPECT_TRUE(r && r->status == 200) << "GET " << path;
    return r && r->status == 200 ? nlohmann::json::parse(r->body) : nlohmann::json();
  }

  nlohmann::json Stats() { return Get("/_control/stats"); }
  nlohmann::json Marks() { return Get("/_control/marks"); }
  nlohmann::json Requests() { return Get("/_control/requests"); }

  // Queues an execution exactly as given.
  void Enqueue(const nlohmann::json& execution) {
    auto r = client_->Post("/_control/executions", execution.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 201) << execution.dump();
  }

  void Faults(const nlohmann::json& config) {
    auto r = client_->Post("/_control/faults", config.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 204) << config.dump();
  }

  // The gateway token the platform issues for an API token, as the agent's
  // exchange would get it.
  std::string Exchange(const std::string& api_token) {
    httplib::Client c(address_, port_);
    c.set_basic_auth("__token__", api_token.c_str());
    auto r = c.Post("/token", "", "application/json");
    EXPECT_TRUE(r && r->status == 200);
    return r && r->status == 200 ? nlohmann::json::parse(r->body).at("token").get<std::string>()
                                 : "";
  }

  // An HTTP call through the invoke endpoint: status and body.
  std::pair<int, std::string> Invoke(const std::string& method, const std::string& path) {
    httplib::Request q;
    q.method = method;
    q.path = "/invoke" + path;
    auto r = client_->send(q);
    return r ? std::pair{r->status, r->body} : std::pair{-1, std::string()};
  }

  // Polls the control endpoints until pred holds; false after kWaitTimeout.
  bool WaitUntil(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  Process process_;
  std::string address_ = "127.0.0.1";
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace zelto::e2e
