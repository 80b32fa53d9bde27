// How requests reach the network: the proxy a URL goes through and the
// certificate authorities that verify TLS peers, both from the environment
// variables that other command-line tools honour too.
//
// Proxies: https_proxy, then HTTPS_PROXY, for https URLs; http_proxy (lower
// case only: a CGI program may have HTTP_PROXY set from a request header)
// for http URLs; then all_proxy, then ALL_PROXY. The first of them that is
// set wins, even when empty (an empty value means no proxy). no_proxy, then
// NO_PROXY, lists hosts reached directly: "*" for all, a name for itself and
// every name under it (".example.com" the same), an IP address with an
// optional /bits. A URL on a loopback host (localhost, 127.0.0.0/8, ::1) is
// always reached directly.
//
// Certificate authorities: CURL_CA_BUNDLE, else SSL_CERT_FILE, names a PEM
// file used instead of the system's bundle; SSL_CERT_DIR names a directory
// (or several, separated by ":") of hashed certificates (openssl rehash)
// used instead of the system's directory. Verification itself is never
// switched off.
//
// Thread-safety: the settings are immutable once read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelto::httputils {

// A TLS handshake or its certificate check failed; the error names the host.
inline const Error kErrTls = Error::New("tls failure");
// The proxy could not be reached or refused the request; the error names the
// proxy, with any password in its URL hidden.
inline const Error kErrProxy = Error::New("proxy failure");

// Looks an environment variable up: nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

struct NetworkSettings {
  std::string https_proxy;  // for https URLs; empty: none
  std::string http_proxy;   // for http URLs; empty: none
  std::string no_proxy;
  std::string ca_file;      // empty: the system's bundle
  std::string ca_file_var;  // the variable that named it
  std::string ca_dir;       // empty: the system's directory
  // Why the named authorities cannot be used; every https request fails
  // with it, naming the variable and the file.
  Error ca_error;

  // Reads the variables through env (null: the process environment) and
  // checks that the files they name can be read.
  static NetworkSettings FromEnvironment(const EnvLookup& env = nullptr);

  // The proxy for a request to scheme://host (host as a URL writes it, port
  // and IPv6 brackets allowed), as a URL with a scheme; empty: direct.
  std::string ProxyFor(std::string_view scheme, std::string_view host) const;

  // "CURL_CA_BUNDLE (/etc/company/ca.pem)", "SSL_CERT_DIR (/dir)", both
  // joined by " and ", or "the system's".
  std::string AuthoritiesInUse() const;
};

// The settings of the process environment, read once.
const NetworkSettings& ProcessNetworkSettings();

// True for localhost (and names under .localhost), 127.0.0.0/8 and ::1;
// host as a URL writes it.
bool IsLoopbackHost(std::string_view host);

// The host without its port and IPv6 brackets.
std::string HostName(std::string_view host);

// host with the scheme's port added when it names none: "example.com:443".
std::string WithPort(std::string_view host, std::string_view scheme);

// Whether a NO_PROXY list says host (without its port) is reached directly.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host);

}  // namespace zelto::httputils
