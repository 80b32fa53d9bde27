/*
 * Splits the Host value into a name and an optional port. The name is accepted only as a bracketed
 * IPv6 literal, an IPv4 literal or localhost.
 */
#include "app/httpserver/host.h"

#include <arpa/inet.h>

#include "base/strings.h"

namespace zelto::httpserver {

bool HostAllowed(const std::string& host, int port) {
  std::string name = host;
  std::string given_port;
  if (name.starts_with('[')) {
    size_t close = name.find(']');
    if (close == std::string::npos) return false;
    // The port part keeps its colon: "[::1]:8080" gives ":8080" and the name "::1".
    given_port = name.substr(close + 1);
    name = name.substr(1, close - 1);
    in6_addr a6{};
    if (inet_pton(AF_INET6, name.c_str(), &a6) != 1) return false;
  } else {
    size_t colon = name.rfind(':');
    if (colon != std::string::npos) {
      given_port = name.substr(colon);
      name = name.substr(0, colon);
    }
    in_addr a4{};
    if (ToLower(name) != "localhost" && inet_pton(AF_INET, name.c_str(), &a4) != 1) return false;
  }
  if (given_port.empty()) return true;
  return given_port == ":" + std::to_string(port);
}

}  // namespace zelto::httpserver
