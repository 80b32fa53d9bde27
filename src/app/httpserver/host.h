// The Host check of a server that answers browsers on an address of its own:
// a page elsewhere that a browser was made to send here, under a name that
// resolves to this machine (DNS rebinding), names a host of its own.
#pragma once

#include <string>

namespace zelto::httpserver {

// Whether a request's Host header may reach a server bound to port: an IP
// literal (IPv4, or IPv6 in brackets) or "localhost", with no port or with
// port itself. A name that could resolve anywhere (DNS rebinding) is refused.
bool HostAllowed(const std::string& host, int port);

}  // namespace zelto::httpserver
