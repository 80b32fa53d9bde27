/*
 * Tests NetworkState and Concerns with rtnetlink messages built in memory instead of read from a
 * socket. Message lays out a header, a fixed part and attributes with the kernel's alignment, and
 * Addr and Route fill these in for address and route messages. The first test loads a dump, then
 * applies notifications in a fixed order, since each one changes the state the next one sees. The
 * second test checks Concerns for an address change and a route change against several local
 * addresses.
 */
#include "sdk/httputils/network_change.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <string>
#include <vector>

namespace zelto::httputils {
namespace {

// One rtnetlink message as the kernel writes it: header, fixed part,
// attributes.
class Message {
 public:
  // Each Put pads to NLMSG_ALIGN, so the fixed part and every attribute start aligned; nlmsg_len
  // stays 0 until Get.
  Message(uint16_t type, uint16_t flags, const void* fixed, size_t size) {
    nlmsghdr head{};
    head.nlmsg_type = type;
    head.nlmsg_flags = flags;
    Put(&head, sizeof head);
    Put(fixed, size);
  }
  Message& Attribute(uint16_t type, const void* data, size_t size) {
    rtattr a{};
    a.rta_type = type;
    // rta_len counts the header and payload but not the padding Put adds afterwards: a 4-byte
    // payload gives 8.
    a.rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
    Put(&a, sizeof a);
    Put(data, size);
    return *this;
  }
  Message& Address(uint16_t type, int family, const char* text) {
    unsigned char b[16] = {};
    // A bad literal fails the test but still appends zero bytes, so the message keeps its layout.
    EXPECT_EQ(::inet_pton(family, text, b), 1) << text;
    return Attribute(type, b, family == AF_INET ? 4 : 16);
  }
  // The value is written in host order, as U32 in the code under test reads it.
  Message& U32(uint16_t type, uint32_t v) { return Attribute(type, &v, sizeof v); }

  const nlmsghdr& Get() {
    // The total length is set last because Attribute keeps growing the buffer; a later Attribute
    // call can invalidate the returned reference.
    reinterpret_cast<nlmsghdr*>(bytes_.data())->nlmsg_len = static_cast<uint32_t>(bytes_.size());
    return *reinterpret_cast<const nlmsghdr*>(bytes_.data());
  }

 private:
  void Put(const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    // The padding that resize adds is zero bytes.
    bytes_.resize(NLMSG_ALIGN(bytes_.size()));
  }
  // Its storage comes from operator new, aligned for nlmsghdr.
  std::vector<char> bytes_;
};

// The lifetime argument lets a case differ from a loaded address only in IFA_CACHEINFO, which the
// address key ignores.
Message Addr(uint16_t type, int family, const char* address, int prefix, int index,
             uint32_t valid_lifetime = 0xffffffff) {
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<uint8_t>(family);
  ifa.ifa_prefixlen = static_cast<uint8_t>(prefix);
  ifa.ifa_index = static_cast<uint32_t>(index);
  Message m(type, 0, &ifa, sizeof ifa);
  // IPv4 carries both IFA_LOCAL and IFA_ADDRESS while IPv6 carries only IFA_ADDRESS, so both ways
  // of choosing the key's bytes are exercised.
  if (family == AF_INET) m.Address(IFA_LOCAL, family, address);
  m.Address(IFA_ADDRESS, family, address);
  ifa_cacheinfo life{};
  life.ifa_valid = valid_lifetime;
  life.ifa_prefered = valid_lifetime;
  m.Attribute(IFA_CACHEINFO, &life, sizeof life);
  return m;
}

// The defaults describe a unicast IPv4 default route in the main table through interface 9 at
// metric 100; each case overrides only what it tests.
struct RouteSpec {
  int family = AF_INET;
  int dst_len = 0;
  const char* gateway = nullptr;
  int out = 9;
  uint32_t metric = 100;
  uint8_t table = RT_TABLE_MAIN;
  uint8_t kind = RTN_UNICAST;
  uint32_t expires = 0;  // RTA_CACHEINFO's, as a router advertisement refreshes it
};

Message Route(uint16_t type, uint16_t flags, const RouteSpec& r) {
  rtmsg rt{};
  rt.rtm_family = static_cast<uint8_t>(r.family);
  rt.rtm_dst_len = static_cast<uint8_t>(r.dst_len);
  rt.rtm_table = r.table;
  rt.rtm_type = r.kind;
  rt.rtm_protocol = RTPROT_BOOT;
  Message m(type, flags, &rt, sizeof rt);
  // RTA_TABLE repeats rtm_table because the code under test takes the attribute over the header
  // field.
  m.U32(RTA_TABLE, r.table).U32(RTA_PRIORITY, r.metric).U32(RTA_OIF, static_cast<uint32_t>(r.out));
  // A destination prefix makes this a route to one network, which Route ignores.
  if (r.dst_len != 0) m.Address(RTA_DST, r.family, r.family == AF_INET ? "10.9.0.0" : "2001:db8::");
  if (r.gateway) m.Address(RTA_GATEWAY, r.family, r.gateway);
  rta_cacheinfo cache{};
  // expires is not part of RouteKey, so a route that differs only here is the same route.
  cache.rta_expires = r.expires;
  m.Attribute(RTA_CACHEINFO, &cache, sizeof cache);
  return m;
}

TEST(NetworkChangeTest, TellsChangesFromRefreshes) {
  // Interface 9 is not on this machine: its number stands in for its name.
  NetworkState state;
  // The dump leaves two addresses and two default routes; later cases resend them with different
  // lifetimes or expiries.
  state.Load(Addr(RTM_NEWADDR, AF_INET, "192.168.1.20", 24, 9).Get());
  state.Load(Addr(RTM_NEWADDR, AF_INET6, "2001:db8::20", 64, 9, 3600).Get());
  state.Load(Route(RTM_NEWROUTE, 0, {.gateway = "192.168.1.1"}).Get());
  state.Load(Route(RTM_NEWROUTE, 0,
                   {.family = AF_INET6, .gateway = "fe80::1", .metric = 1024, .expires = 1800})
                 .Get());
  ASSERT_EQ(state.AddressCount(), 2u);
  ASSERT_EQ(state.RouteCount(), 2u);

  struct Case {
    const char* name;
    Message msg;
    std::string change;  // empty: ignored
    std::string address;
  };
  // NLM_F_REPLACE is what makes Route drop a route with the same metric; NLM_F_CREATE alone adds
  // the new one beside it.
  const uint16_t kReplace = NLM_F_CREATE | NLM_F_REPLACE;
  // The cases run in order against one state. "the same removal again" relies on the removal just
  // before it, and "default route removed" relies on the replacement. The router advertisement
  // sent with kReplace equals a stored key, so it returns before anything is erased.
  Case cases[] = {
      {"new address already known", Addr(RTM_NEWADDR, AF_INET, "192.168.1.20", 24, 9), "", ""},
      {"lifetime refresh", Addr(RTM_NEWADDR, AF_INET6, "2001:db8::20", 64, 9, 7200), "", ""},
      {"a new address breaks nothing open", Addr(RTM_NEWADDR, AF_INET, "172.16.0.5", 16, 9), "",
       ""},
      {"router advertisement repeating its route",
       Route(RTM_NEWROUTE, kReplace,
             {.family = AF_INET6, .gateway = "fe80::1", .metric = 1024, .expires = 900}),
       "", ""},
      {"route to one network", Route(RTM_NEWROUTE, 0, {.dst_len = 16, .gateway = "192.168.1.7"}),
       "", ""},
      {"default route of the local table",
       Route(RTM_NEWROUTE, 0, {.gateway = "192.168.1.9", .table = RT_TABLE_LOCAL}), "", ""},
      {"unreachable default", Route(RTM_NEWROUTE, 0, {.kind = RTN_UNREACHABLE}), "", ""},
      {"removal of an address never known", Addr(RTM_DELADDR, AF_INET, "10.1.1.1", 8, 9), "", ""},
      {"removal of a route never known", Route(RTM_DELROUTE, 0, {.gateway = "192.168.1.254"}), "",
       ""},
      {"address removed", Addr(RTM_DELADDR, AF_INET, "192.168.1.20", 24, 9),
       "address 192.168.1.20 removed", "192.168.1.20"},
      {"the same removal again", Addr(RTM_DELADDR, AF_INET, "192.168.1.20", 24, 9), "", ""},
      {"IPv6 address removed", Addr(RTM_DELADDR, AF_INET6, "2001:db8::20", 64, 9),
       "address 2001:db8::20 removed", "2001:db8::20"},
      {"default route replaced", Route(RTM_NEWROUTE, kReplace, {.gateway = "192.168.1.2"}),
       "default route via 192.168.1.2 dev interface 9 replaced", ""},
      {"default route added beside it",
       Route(RTM_NEWROUTE, NLM_F_CREATE, {.gateway = "10.0.0.1", .out = 7, .metric = 600}),
       "default route via 10.0.0.1 dev interface 7 added", ""},
      {"default route removed", Route(RTM_DELROUTE, 0, {.gateway = "192.168.1.2"}),
       "default route via 192.168.1.2 dev interface 9 removed", ""},
      {"IPv6 default route removed",
       Route(RTM_DELROUTE, 0, {.family = AF_INET6, .gateway = "fe80::1", .metric = 1024}),
       "default route via fe80::1 dev interface 9 removed", ""},
      {"default route without a gateway (a tunnel)", Route(RTM_NEWROUTE, NLM_F_CREATE, {.out = 5}),
       "default route dev interface 5 added", ""},
  };
  // The IPv6 removal carries expires 0 against the loaded 1800, and it is still found because
  // RouteKey ignores expiry.
  for (auto& c : cases) {
    auto got = state.Apply(c.msg.Get());
    if (c.change.empty()) {
      // The text after << is built only when the expectation fails, that is, when got holds a
      // value, so got->what is read only then.
      EXPECT_FALSE(got) << c.name << ": " << got->what;
    } else {
      // ASSERT stops the test at a missing change instead of dereferencing an empty optional
      // below.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->what, c.change) << c.name;
      EXPECT_EQ(got->address, c.address) << c.name;
    }
  }
}

TEST(NetworkChangeTest, ConcernsTheConnectionsItCanHaveBroken) {
  // An address change carries the removed address, while a route change leaves it empty and so
  // reaches every non-loopback connection.
  const NetworkChange removed{"address 192.168.1.20 removed", "192.168.1.20"};
  const NetworkChange route{"default route via 192.168.1.1 dev wlan0 replaced", ""};
  // Each case holds its change by reference; both objects outlive the loop.
  struct Case {
    const NetworkChange& change;
    const char* local_ip;
    bool concerned;
  } cases[] = {
      {removed, "192.168.1.20", true},
      {removed, "192.168.1.21", false},
      {removed, "", true},
      {removed, "127.0.0.1", false},
      {route, "192.168.1.20", true},
      {route, "2001:db8::20", true},
      {route, "127.0.0.1", false},
      {route, "::1", false},
      {route, "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Concerns(c.change, c.local_ip), c.concerned)
        << c.change.what << " from " << c.local_ip;
  }
}

}  // namespace
}  // namespace zelto::httputils
