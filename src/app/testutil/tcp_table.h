// The kernel's table of TCP sockets (/proc/net/tcp and tcp6), for tests that
// must show that nothing connected to a port: a connection, even one long
// closed, stays in the table for a minute (TIME_WAIT on the side that closed
// first), so a connection made between two looks shows up as new in the second.
#pragma once

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace zelto::testutil {

// "local remote" (hexadecimal, as the kernel writes them) of every socket
// but the listening ones whose local or remote port is port, in this
// network namespace.
inline std::set<std::string> TcpConnectionsOfPort(int port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  std::set<std::string> out;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A") continue;  // listening
      if (local.ends_with(hex) || remote.ends_with(hex)) out.insert(local + " " + remote);
    }
  }
  return out;
}

// The connections of port in after that were not in before.
inline std::set<std::string> NewTcpConnections(const std::set<std::string>& before,
                                               const std::set<std::string>& after) {
  std::set<std::string> out;
  for (const auto& c : after) {
    if (!before.count(c)) out.insert(c);
  }
  return out;
}

}  // namespace zelto::testutil
