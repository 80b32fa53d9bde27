/*
 * Sorts rtnetlink address and route messages into the changes that can break an open connection,
 * keeping the known addresses and default routes as ordered sets. Load takes dump messages in
 * silently. Apply takes notifications and returns a NetworkChange only when a known address is
 * deleted or the set of default routes gains, loses or swaps an entry. Both go through Address and
 * Route, which parse the fixed header and attributes into a key; the report flag is what separates
 * the two paths. Concerns then matches a change against one connection's local IP.
 */
#include "sdk/httputils/network_change.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>

namespace zelto::httputils {

namespace {

// Returns "?" when the byte count does not fit the family (4 for AF_INET, 16 otherwise), so
// inet_ntop never reads too few bytes.
std::string AddressText(int family, std::string_view bytes) {
  char text[INET6_ADDRSTRLEN] = {0};
  const size_t want = family == AF_INET ? 4 : 16;
  if (bytes.size() != want || ::inet_ntop(family, bytes.data(), text, sizeof text) == nullptr) {
    return "?";
  }
  return text;
}

// bytes must hold 16 bytes; IPv4 is tried first and fills only the first 4.
bool ParseIp(std::string_view text, int* family, unsigned char* bytes) {
  const std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), bytes) == 1) {
    *family = AF_INET;
    return true;
  }
  if (::inet_pton(AF_INET6, s.c_str(), bytes) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

bool IsLoopback(int family, const unsigned char* b) {
  if (family == AF_INET) return b[0] == 127;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(b, kLoopback6, 16) == 0;
}

// Falls back to "interface 9" when the index names no interface on this machine.
std::string InterfaceName(int index) {
  char name[IF_NAMESIZE] = {0};
  if (::if_indextoname(static_cast<unsigned>(index), name) != nullptr) return name;
  return fmt::format("interface {}", index);
}

// The attributes of a message whose fixed header is `fixed` bytes long.
template <typename Visit>
void ForEachAttribute(const nlmsghdr& msg, size_t fixed, Visit visit) {
  // A message too short for its fixed part yields no attributes. left counts the bytes after the
  // aligned fixed part, and RTA_OK stops at the first attribute whose length is too short or runs
  // past left.
  if (msg.nlmsg_len < NLMSG_LENGTH(fixed)) return;
  const auto* attr = reinterpret_cast<const rtattr*>(
      reinterpret_cast<const char*>(NLMSG_DATA(&msg)) + NLMSG_ALIGN(fixed));
  int left = static_cast<int>(msg.nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(fixed)));
  for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    visit(attr->rta_type,
          std::string_view(static_cast<const char*>(RTA_DATA(attr)), RTA_PAYLOAD(attr)));
  }
}

unsigned U32(std::string_view v) {
  uint32_t n = 0;
  // The value is copied in host order; a payload that is not exactly 4 bytes reads as 0.
  if (v.size() == sizeof n) std::memcpy(&n, v.data(), sizeof n);
  return n;
}

}  // namespace

bool Concerns(const NetworkChange& change, std::string_view local_ip) {
  // An unknown or unparsable local address is treated as concerned, since nothing rules it out.
  if (local_ip.empty()) return true;
  int family = 0;
  unsigned char local[16] = {};
  if (!ParseIp(local_ip, &family, local)) return true;
  // A loopback local end is never concerned, whatever changed.
  if (IsLoopback(family, local)) return false;
  if (change.address.empty()) return true;
  int gone_family = 0;
  unsigned char gone[16] = {};
  if (!ParseIp(change.address, &gone_family, gone)) return true;
  return family == gone_family && std::memcmp(local, gone, family == AF_INET ? 4 : 16) == 0;
}

void NetworkState::Load(const nlmsghdr& msg) {
  // Only new entries are taken from a dump, and report=false keeps them from producing changes.
  if (msg.nlmsg_type == RTM_NEWADDR) (void)Address(msg, false);
  if (msg.nlmsg_type == RTM_NEWROUTE) (void)Route(msg, false);
}

std::optional<NetworkChange> NetworkState::Apply(const nlmsghdr& msg) {
  switch (msg.nlmsg_type) {
    case RTM_NEWADDR:
    case RTM_DELADDR:
      return Address(msg, true);
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      return Route(msg, true);
    default:
      return std::nullopt;
  }
}

std::optional<NetworkChange> NetworkState::Address(const nlmsghdr& msg, bool report) {
  if (msg.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return std::nullopt;
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(&msg));
  if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return std::nullopt;
  // The interface and prefix are part of the key, so the same address on two interfaces or with
  // two prefix lengths is tracked twice.
  AddressKey key{ifa->ifa_family, static_cast<int>(ifa->ifa_index), ifa->ifa_prefixlen, {}};
  // IFA_LOCAL is the machine's own end; IFA_ADDRESS the peer's on a
  // point-to-point link (and the only one IPv6 sends).
  std::string address, local;
  ForEachAttribute(msg, sizeof(ifaddrmsg), [&](int type, std::string_view v) {
    if (type == IFA_ADDRESS) address = v;
    if (type == IFA_LOCAL) local = v;
  });
  key.bytes = local.empty() ? address : local;
  // A message with neither address attribute is ignored.
  if (key.bytes.empty()) return std::nullopt;
  if (msg.nlmsg_type == RTM_NEWADDR) {
    // A new address breaks nothing already open; a known one is a refresh.
    addresses_.insert(std::move(key));
    return std::nullopt;
  }
  // Only the removal of a known address is reported; removing it a second time finds nothing to
  // erase.
  if (addresses_.erase(key) == 0 || !report) return std::nullopt;
  std::string text = AddressText(key.family, key.bytes);
  return NetworkChange{fmt::format("address {} removed", text), text};
}

std::optional<NetworkChange> NetworkState::Route(const nlmsghdr& msg, bool report) {
  if (msg.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&msg));
  if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) return std::nullopt;
  // A default route that carries traffic: not a route to one network, not
  // a source-specific one, not the local table's, not an unreachable or
  // blackhole entry, not a cached exception.
  if (rt->rtm_dst_len != 0 || rt->rtm_src_len != 0 || rt->rtm_type != RTN_UNICAST ||
      rt->rtm_table == RT_TABLE_LOCAL || (rt->rtm_flags & RTM_F_CLONED) != 0) {
    return std::nullopt;
  }
  RouteKey key;
  key.family = rt->rtm_family;
  key.table = rt->rtm_table;
  key.tos = rt->rtm_tos;
  ForEachAttribute(msg, sizeof(rtmsg), [&](int type, std::string_view v) {
    switch (type) {
      // RTA_TABLE overrides rtm_table, which is only 8 bits wide, so the local-table test is
      // repeated below on the full value.
      case RTA_TABLE:
        key.table = U32(v);
        break;
      case RTA_PRIORITY:
        key.metric = U32(v);
        break;
      case RTA_GATEWAY:
        key.gateway = v;
        break;
      case RTA_OIF:
        key.out = static_cast<int>(U32(v));
        break;
      case RTA_MULTIPATH:
        key.multipath = v;
        break;
      case RTA_PREFSRC:
        key.source = v;
        break;
      default:
        break;
    }
  });
  if (key.table == RT_TABLE_LOCAL) return std::nullopt;
  auto describe = [&](const char* how) {
    std::string where = key.gateway.empty()
                            ? fmt::format("dev {}", InterfaceName(key.out))
                            : fmt::format("via {}", AddressText(key.family, key.gateway));
    if (!key.gateway.empty() && key.out != 0) where += " dev " + InterfaceName(key.out);
    if (!key.multipath.empty()) where = "with several next hops";
    return NetworkChange{fmt::format("default route {} {}", where, how), ""};
  };
  if (msg.nlmsg_type == RTM_DELROUTE) {
    // Removal matches the full key, so a delete that differs from the stored route in gateway,
    // metric or interface reports nothing.
    if (routes_.erase(key) == 0 || !report) return std::nullopt;
    return describe("removed");
  }
  // The same route announced again (a router advertisement's refresh, a
  // replace with what was there) changes nothing.
  if (routes_.contains(key)) return std::nullopt;
  bool replaced = false;
  if ((msg.nlmsg_flags & NLM_F_REPLACE) != 0) {
    // The kernel dropped the route this one replaces without telling.
    replaced = std::erase_if(routes_, [&](const RouteKey& k) {
                 return k.family == key.family && k.table == key.table && k.metric == key.metric &&
                        k.tos == key.tos;
               }) > 0;
  }
  routes_.insert(key);
  // Load still records the route; only the report is withheld.
  if (!report) return std::nullopt;
  return describe(replaced ? "replaced" : "added");
}

}  // namespace zelto::httputils
