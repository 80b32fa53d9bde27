/*
 * Table-driven tests fix how NetworkSettings and its helpers read the environment: which hosts
 * count as loopback, how NO_PROXY lists match, which proxy variable wins for a scheme, how the
 * certificate-authority variables are chosen and reported, and how a default port is added. Each
 * settings case is built from FakeEnv, so no test depends on the machine's own variables. The last
 * test sends real requests through HttpClient and CurlTransport to a loopback server, so the
 * settings are checked end to end.
 */
#include "sdk/httputils/network.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "sdk/httputils/http.h"
#include "sdk/testutil/loopback.h"

namespace zelto::httputils {
namespace {

// Looks names up only in the captured map. An unset variable gives nullopt and stays distinct from
// one set to an empty string, which the empty https_proxy case needs.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A directory of its own for one test, removed after it.
class NetworkScratch {
 public:
  // mkdtemp fills in the trailing XXXXXX in place, so it is handed the mutable buffer of tmpl
  // rather than a copy.
  NetworkScratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelto-network-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // Removes the directory and every file the test wrote into it, the .pem files included.
  ~NetworkScratch() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(NetworkTest, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},    {"LOCALHOST:8080", true},
      {"localhost.", true},   {"api.localhost", true},
      {"127.0.0.1", true},    {"127.8.9.10:443", true},
      {"[::1]", true},        {"[::1]:8421", true},
      {"128.0.0.1", false},   {"localhost.example", false},
      {"example.com", false}, {"[::2]", false},
      {"10.0.0.1:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

// "direct" means the host skips the proxy. A bare name matches itself and its subdomains only at a
// dot boundary, so badexample.com misses example.com. A leading dot also matches the name itself,
// case is ignored, entries split on commas or spaces, and CIDR or IP entries compare addresses
// with the port dropped. An empty list matches nothing and '*' matches everything.
TEST(NetworkTest, NoProxyLists) {
  struct Case {
    const char* list;
    const char* host;
    bool direct;
  } cases[] = {
      {"", "example.com", false},
      {"*", "example.com", true},
      {"example.com", "example.com:443", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"EXAMPLE.com", "Api.Example.COM", true},
      {"other.org, example.com", "api.example.com", true},
      {"other.org example.com", "example.com", true},
      {"other.org", "example.com", false},
      {"10.0.0.0/8", "10.20.30.40:8443", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.8", false},
      {"fd00::/8", "[fd12::1]:443", true},
      {"example.com", "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.list, c.host), c.direct) << c.list << " / " << c.host;
  }
}

TEST(NetworkTest, ProxyVariablesInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* scheme;
    const char* host;
    const char* proxy;
  } cases[] = {
      {{}, "https", "example.com", ""},
      {{{"https_proxy", "http://a:3128"}, {"HTTPS_PROXY", "http://b:3128"}},
       "https",
       "example.com",
       "http://a:3128"},
      {{{"HTTPS_PROXY", "b:3128"}}, "https", "example.com", "http://b:3128"},
      {{{"ALL_PROXY", "http://c:3128"}}, "https", "example.com", "http://c:3128"},
      {{{"all_proxy", "http://c:1"}, {"ALL_PROXY", "http://d:1"}},
       "http",
       "example.com",
       "http://c:1"},
      // Upper-case HTTP_PROXY is never read.
      {{{"HTTP_PROXY", "http://e:3128"}}, "http", "example.com", ""},
      {{{"http_proxy", "http://e:3128"}}, "http", "example.com", "http://e:3128"},
      // An empty value set first means no proxy, whatever comes after it.
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://b:3128"}}, "https", "example.com", ""},
      {{{"HTTPS_PROXY", "http://b:3128"}, {"NO_PROXY", ".example.com"}},
       "https",
       "api.example.com",
       ""},
      {{{"HTTPS_PROXY", "http://b:3128"}, {"no_proxy", "other.org"}, {"NO_PROXY", "example.com"}},
       "https",
       "example.com",
       "http://b:3128"},
      {{{"HTTPS_PROXY", "http://b:3128"}}, "https", "127.0.0.1:8443", ""},
      {{{"HTTPS_PROXY", "http://b:3128"}}, "https", "localhost", ""},
      {{{"HTTPS_PROXY", "http://b:3128"}}, "https", "[::1]:9", ""},
  };
  for (const auto& c : cases) {
    auto s = NetworkSettings::FromEnvironment(FakeEnv(c.env));
    EXPECT_EQ(s.ProxyFor(c.scheme, c.host), c.proxy) << c.scheme << "://" << c.host;
  }
}

TEST(NetworkTest, CertificateAuthoritiesFromTheEnvironment) {
  NetworkScratch dir;
  const std::string bundle = dir.File("ca.pem"), other = dir.File("other.pem");
  // The files hold one byte of non-certificate text and no error is expected for them, so at this
  // stage only whether each path can be read as a regular file decides ca_error.
  std::ofstream(bundle) << "x";
  std::ofstream(other) << "x";

  auto none = NetworkSettings::FromEnvironment(FakeEnv({}));
  EXPECT_EQ(none.ca_file, "");
  EXPECT_FALSE(none.ca_error);
  EXPECT_EQ(none.AuthoritiesInUse(), "the system's");

  // CURL_CA_BUNDLE wins over SSL_CERT_FILE for the file, SSL_CERT_DIR is kept beside it, and
  // AuthoritiesInUse names both with their paths.
  auto both = NetworkSettings::FromEnvironment(FakeEnv(
      {{"CURL_CA_BUNDLE", bundle}, {"SSL_CERT_FILE", other}, {"SSL_CERT_DIR", dir.Path()}}));
  EXPECT_EQ(both.ca_file, bundle);
  EXPECT_EQ(both.ca_dir, dir.Path());
  EXPECT_FALSE(both.ca_error);
  EXPECT_EQ(both.AuthoritiesInUse(),
            "CURL_CA_BUNDLE (" + bundle + ") and SSL_CERT_DIR (" + dir.Path() + ")");

  auto file = NetworkSettings::FromEnvironment(FakeEnv({{"SSL_CERT_FILE", other}}));
  EXPECT_EQ(file.ca_file, other);
  EXPECT_EQ(file.ca_file_var, "SSL_CERT_FILE");

  // Each message names the path and the variable that gave it. SSL_CERT_DIR is a colon-separated
  // list with every entry checked, so nodir is reported although the first entry exists.
  struct Bad {
    std::map<std::string, std::string> env;
    std::string message;
  } bad[] = {
      {{{"SSL_CERT_FILE", dir.File("missing.pem")}},
       "cannot read the certificate authorities in " + dir.File("missing.pem") +
           " (named by SSL_CERT_FILE): No such file or directory"},
      {{{"CURL_CA_BUNDLE", dir.Path()}},
       "cannot read the certificate authorities in " + dir.Path() +
           " (named by CURL_CA_BUNDLE): not a regular file"},
      {{{"SSL_CERT_DIR", dir.Path() + ":" + dir.File("nodir")}},
       "cannot read the certificate authorities in " + dir.File("nodir") +
           " (named by SSL_CERT_DIR): No such file or directory"},
  };
  for (const auto& b : bad) {
    auto s = NetworkSettings::FromEnvironment(FakeEnv(b.env));
    EXPECT_EQ(s.ca_error.Message(), b.message);
  }
}

// The scheme's default port, 443 for https and 80 for http, is added only when no port is present;
// for IPv6 it goes after the closing bracket.
TEST(NetworkTest, PortsAdded) {
  EXPECT_EQ(WithPort("example.com", "https"), "example.com:443");
  EXPECT_EQ(WithPort("example.com:8443", "https"), "example.com:8443");
  EXPECT_EQ(WithPort("[::1]", "http"), "[::1]:80");
  EXPECT_EQ(WithPort("[::1]:9", "http"), "[::1]:9");
}

// The transport with settings that name a proxy nothing listens on and a
// file of authorities that cannot be read: a loopback URL is still reached
// directly, and only an https request fails, with the file's error.
TEST(NetworkTest, TransportGoesDirectToLoopbackAndRefusesUnreadableAuthorities) {
  testutil::LoopbackServer server;
  server.Server().Get(".*", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("{}", "application/json");
  });
  server.Start();
  NetworkScratch dir;
  auto settings =
      NetworkSettings::FromEnvironment(FakeEnv({{"http_proxy", "http://127.0.0.1:9"},
                                                {"ALL_PROXY", "http://127.0.0.1:9"},
                                                {"SSL_CERT_FILE", dir.File("no.pem")}}));
  ASSERT_TRUE(settings.ca_error);
  HttpClient client{std::make_shared<CurlTransport>(settings)};
  // Both hosts skip the proxy at port 9 despite http_proxy and ALL_PROXY, and succeed over plain
  // http although ca_error is set.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto req = NewRequest("GET", "http://" + host + ":" + std::to_string(server.Port()) + "/");
    ASSERT_TRUE(req);
    auto resp = client.Do(Context::Background(), *req);
    ASSERT_TRUE(resp) << host << ": " << resp.error().Message();
    EXPECT_EQ(resp->status_code, 200);
  }
  auto tls = NewRequest("GET", "https://127.0.0.1:" + std::to_string(server.Port()) + "/");
  ASSERT_TRUE(tls);
  auto refused = client.Do(Context::Background(), *tls);
  ASSERT_FALSE(refused);
  // The error is the method and the quoted URL, then the certificate error's own message.
  EXPECT_EQ(refused.error().Message(), "GET \"https://127.0.0.1:" + std::to_string(server.Port()) +
                                           "/\": " + settings.ca_error.Message());
}

}  // namespace
}  // namespace zelto::httputils
