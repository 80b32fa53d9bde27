// The Host check: the names a request may reach a server's port under.
#include "app/httpserver/host.h"

#include <gtest/gtest.h>

namespace zelto::httpserver {
namespace {

TEST(HostAllowedTest, OnlyAddressesAndLocalhostWithTheBoundPort) {
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"127.0.0.1", true},
      {"localhost:8080", true},
      {"LocalHost:8080", true},
      {"[::1]:8080", true},
      {"10.0.0.5:8080", true},
      {"127.0.0.1:9090", false},
      {"evil.example:8080", false},
      {"127.0.0.1.nip.io:8080", false},
      {"localhost.:8080", false},
      {"", false},
      {"[::1:8080", false},
      {"[evil]:8080", false},
      {"127.0.0.1:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HostAllowed(c.host, 8080), c.allowed) << c.host;
}

}  // namespace
}  // namespace zelto::httpserver
