/*
 * Reads proxy and certificate-authority settings from environment variables and decides for each
 * request whether it goes through a proxy. FromEnvironment reads every variable through an
 * EnvLookup, so tests can supply their own. It checks early that any CA file or directory it names
 * can be opened, and stores a failure in ca_error instead of returning it. ProxyFor combines
 * IsLoopbackHost and NoProxyMatches. Both reduce a URL host to a lowercase name with HostName and
 * parse IP literals with inet_pton, so a no_proxy entry can match an address by prefix.
 * ProcessNetworkSettings reads the real environment once.
 */
#include "sdk/httputils/network.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

namespace zelto::httputils {

namespace {

// A variable that is set but empty gives an empty string, not nullopt, so callers still treat it
// as set.
std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The first of names that is set, even when empty; empty when none is.
std::string FirstSet(const EnvLookup& env, std::initializer_list<const char*> names) {
  // The value is trimmed, so a variable holding only spaces counts as set and yields an empty
  // string, which means no proxy.
  for (const char* n : names) {
    if (auto v = env(n)) return TrimSpace(*v);
  }
  return "";
}

// A proxy written without a scheme is an HTTP proxy.
std::string WithScheme(std::string proxy) {
  if (!proxy.empty() && proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

Error CannotRead(const char* var, const std::string& path, const std::string& why) {
  return Error::New(fmt::format("cannot read the certificate authorities in {} (named by {}): {}",
                                path, var, why));
}

// A regular file we may open.
Error CheckReadableFile(const char* var, const std::string& path) {
  // O_NONBLOCK keeps open from blocking on a FIFO or device, and fstat on the open descriptor
  // checks the object the path actually resolved to.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return CannotRead(var, path, std::strerror(errno));
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return CannotRead(var, path, "not a regular file");
  return Error();
}

Error CheckReadableDirs(const char* var, const std::string& list) {
  size_t start = 0;
  // The <= bound makes the text after the last colon a final entry. Example: "/a::/b" yields "/a",
  // "" (skipped) and "/b", and start ends at 7, past the size 6.
  while (start <= list.size()) {
    // When find returns npos, min clamps the end to the list size.
    size_t end = std::min(list.find(':', start), list.size());
    std::string dir = list.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    DIR* d = ::opendir(dir.c_str());
    // The first directory that cannot be opened stops the check; nothing inside a directory is
    // read.
    if (d == nullptr) return CannotRead(var, dir, std::strerror(errno));
    ::closedir(d);
  }
  return Error();
}

// An IPv4 or IPv6 address in network order; nullopt for a name.
struct Address {
  int family = 0;
  // Sixteen bytes fit either family; an IPv4 address fills only the first four, and the rest stay
  // zero.
  unsigned char bytes[16] = {};
};

std::optional<Address> ParseAddress(const std::string& s) {
  Address a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

bool SamePrefix(const Address& a, const Address& b, int bits) {
  for (int i = 0; bits > 0; i++, bits -= 8) {
    // Whole bytes are compared while at least 8 bits remain, then a left-aligned partial mask.
    // Example: with bits 20, bytes 0 and 1 are compared fully and byte 2 under 0xf0.
    const int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace

std::string HostName(std::string_view host) {
  // "[::1]:8080" gives "::1"; without a closing bracket, everything after "[" is kept.
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    return std::string(host.substr(1, end == std::string_view::npos ? host.size() - 1 : end - 1));
  }
  // Otherwise the last colon starts the port, so "example.com:443" gives "example.com".
  size_t colon = host.rfind(':');
  return std::string(colon == std::string_view::npos ? host : host.substr(0, colon));
}

std::string WithPort(std::string_view host, std::string_view scheme) {
  // For a bracketed host the port colon is searched for only after "]", so colons inside the IPv6
  // literal do not count. "[::1]" becomes "[::1]:443" for https; every other scheme gets 80.
  const size_t name_end = host.starts_with('[') ? host.find(']') : 0;
  const bool has_port =
      host.find(':', name_end == std::string_view::npos ? 0 : name_end) != std::string_view::npos;
  if (has_port) return std::string(host);
  return fmt::format("{}:{}", host, scheme == "https" ? 443 : 80);
}

bool IsLoopbackHost(std::string_view host) {
  std::string name = ToLower(HostName(host));
  while (name.ends_with('.')) name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  auto a = ParseAddress(name);
  if (!a) return false;
  // Every 127.x.x.x address counts as loopback, but only ::1 does for IPv6.
  if (a->family == AF_INET) return a->bytes[0] == 127;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a->bytes, kLoopback6, 16) == 0;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host) {
  std::string list = TrimSpace(no_proxy);
  if (list.empty()) return false;
  // Only a list that is exactly "*" bypasses the proxy for every host; a "*" inside a longer list
  // is an ordinary name token that matches nothing.
  if (list == "*") return true;
  std::string name = ToLower(HostName(host));
  while (name.ends_with('.')) name.pop_back();
  // When the host is an IP literal, tokens are compared only as addresses or address blocks, never
  // by name suffix.
  auto address = ParseAddress(name);
  std::string token;
  auto check = [&]() {
    std::string t = ToLower(TrimSpace(token));
    token.clear();
    if (t.empty()) return false;
    if (address) {
      int bits = address->family == AF_INET ? 32 : 128;
      if (size_t slash = t.find('/'); slash != std::string::npos) {
        bits = std::atoi(t.c_str() + slash + 1);
        t.resize(slash);
      }
      if (t.starts_with('[') && t.ends_with(']')) t = t.substr(1, t.size() - 2);
      auto net = ParseAddress(t);
      if (!net || net->family != address->family || bits < 0) return false;
      // A prefix wider than the family's 32 or 128 bits is capped, so SamePrefix never reads past
      // the 16 bytes.
      return SamePrefix(*address, *net, std::min(bits, address->family == AF_INET ? 32 : 128));
    }
    // ".example.com" and "example.com" both match example.com and any name ending in
    // ".example.com"; the check for a preceding dot keeps "badexample.com" from matching.
    if (t.starts_with('.')) t.erase(0, 1);
    while (t.ends_with('.')) t.pop_back();
    if (t.empty()) return false;
    if (name == t) return true;
    return name.size() > t.size() && name.ends_with(t) && name[name.size() - t.size() - 1] == '.';
  };
  // Commas, spaces and tabs all separate tokens; runs of them produce empty tokens, which check
  // rejects.
  for (char c : list) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (check()) return true;
    } else {
      token.push_back(c);
    }
  }
  // The last token has no separator after it, so it is checked here.
  return check();
}

NetworkSettings NetworkSettings::FromEnvironment(const EnvLookup& lookup) {
  // A null lookup falls back to the process environment.
  const EnvLookup& env = lookup ? lookup : EnvLookup(ProcessEnv);
  NetworkSettings s;
  // all_proxy is used for a scheme only when none of that scheme's own variables is set at all; an
  // empty https_proxy still overrides it.
  const std::string all = FirstSet(env, {"all_proxy", "ALL_PROXY"});
  auto pick = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (auto v = env(n)) return WithScheme(TrimSpace(*v));
    }
    return WithScheme(all);
  };
  s.https_proxy = pick({"https_proxy", "HTTPS_PROXY"});
  s.http_proxy = pick({"http_proxy"});
  s.no_proxy = FirstSet(env, {"no_proxy", "NO_PROXY"});

  // The first non-blank variable of the two wins, and only that file is checked. A blank value
  // counts as unset here, unlike the proxy variables.
  for (const char* var : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    auto v = env(var);
    if (!v || TrimSpace(*v).empty()) continue;
    s.ca_file = TrimSpace(*v);
    s.ca_file_var = var;
    s.ca_error = CheckReadableFile(var, s.ca_file);
    break;
  }
  if (auto v = env("SSL_CERT_DIR"); v && !TrimSpace(*v).empty()) {
    s.ca_dir = TrimSpace(*v);
    // The directories are checked only when the file passed, so ca_error holds the first problem
    // found.
    if (!s.ca_error) s.ca_error = CheckReadableDirs("SSL_CERT_DIR", s.ca_dir);
  }
  return s;
}

std::string NetworkSettings::ProxyFor(std::string_view scheme, std::string_view host) const {
  // Loopback is tested before anything else, so a loopback host is reached directly whatever the
  // proxy variables say.
  if (IsLoopbackHost(host)) return "";
  const std::string& proxy = scheme == "https" ? https_proxy : http_proxy;
  if (proxy.empty() || NoProxyMatches(no_proxy, host)) return "";
  return proxy;
}

std::string NetworkSettings::AuthoritiesInUse() const {
  std::string out;
  if (!ca_file.empty()) out = fmt::format("{} ({})", ca_file_var, ca_file);
  if (!ca_dir.empty()) {
    // Both together read "CURL_CA_BUNDLE (/etc/ca.pem) and SSL_CERT_DIR (/certs)".
    out += (out.empty() ? "" : " and ") + fmt::format("SSL_CERT_DIR ({})", ca_dir);
  }
  return out.empty() ? "the system's" : out;
}

const NetworkSettings& ProcessNetworkSettings() {
  // The language runs this initialiser only once, even when several threads make the first call
  // together; later changes to the environment are not seen.
  static const NetworkSettings kSettings = NetworkSettings::FromEnvironment();
  return kSettings;
}

}  // namespace zelto::httputils
