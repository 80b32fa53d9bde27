// The platform's settings, from its command line.
#pragma once

#include <string>
#include <vector>

namespace zelto::devplatform {

struct Options {
  // The address it listens on; a test may give one that is not loopback.
  std::string address = "127.0.0.1";
  int port = 0;
  // The preconfigured service, its runner and API token: there from the
  // start so the agent can be run without enrolling first.
  std::string service_id = "svc_dev";
  std::string ns = "dev";
  std::string service_name = "service";
  std::string runner_id = "runner_dev";
  std::string api_token = "dev-api-token";
  int token_ttl_seconds = 3600;
  bool no_auth = false;
  int poll_seconds = 20;
  int invoke_timeout_seconds = 60;
  // The user who owns the preconfigured namespace, and the name the sign-in
  // page offers.
  std::string user = "developer";
  // Identity provider.
  std::string region = "local-1";
  std::string user_pool_id;  // region + "_devplatform" when empty
  std::string client_id = "devplatform-web-client";
  std::vector<std::string> redirect_uris = {"http://localhost:8421"};
  int session_ttl_seconds = 3600;
  std::string state_file;
};

}  // namespace zelto::devplatform
