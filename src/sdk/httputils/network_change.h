// Which of the kernel's address and route notifications (rtnetlink) change
// the network under an open connection: an address the machine had is
// removed, or a default route is added, removed or replaced. Everything
// else the kernel announces on the same groups is a refresh (an IPv6
// lifetime update, a DHCP renewal that keeps its address, a router
// advertisement repeating its route) or does not touch a connection that is
// already open (a new address, a route to one network).
//
// The addresses and default routes the machine has are kept as small sets
// and each notification is compared with them, so a refresh is told from a
// change by content, not by message type.
//
// Thread-safety: none; its owner serialises the calls.
#pragma once

#include <linux/netlink.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace zelto::httputils {

struct NetworkChange {
  std::string what;  // "address 10.0.0.2 removed", "default route via 10.0.0.1 replaced"
  // The address that went away, as inet_ntop writes it; empty when the
  // change is to a route, which concerns every connection off loopback.
  std::string address;
};

// Whether change can have broken a connection whose local end is local_ip
// (as inet_ntop writes it; empty when not known yet, which is taken as
// concerned). Loopback connections never leave the machine.
bool Concerns(const NetworkChange& change, std::string_view local_ip);

class NetworkState {
 public:
  // Takes in one message of a dump (RTM_NEWADDR, RTM_NEWROUTE) as the
  // state the machine is in; nothing is reported.
  void Load(const nlmsghdr& msg);
  // Takes in one notification: the change it makes that matters, if any.
  std::optional<NetworkChange> Apply(const nlmsghdr& msg);
  // Forgets the default routes before a new dump of them: the kernel drops
  // routes without a notification (those of a removed IPv4 address, those
  // of an interface that went down).
  void ForgetRoutes() { routes_.clear(); }

  size_t AddressCount() const { return addresses_.size(); }
  size_t RouteCount() const { return routes_.size(); }

 private:
  struct AddressKey {
    int family = 0;
    int index = 0;  // the interface
    int prefix = 0;
    std::string bytes;
    auto operator<=>(const AddressKey&) const = default;
  };
  // A default route as the kernel tells them apart. Its expiry and other
  // cached facts are not part of it: a repeated announcement is the same
  // route.
  struct RouteKey {
    int family = 0;
    unsigned table = 0;
    unsigned metric = 0;
    int tos = 0;
    std::string gateway;  // address bytes; empty: none
    int out = 0;          // the interface
    std::string multipath;
    std::string source;
    auto operator<=>(const RouteKey&) const = default;
  };

  std::optional<NetworkChange> Address(const nlmsghdr& msg, bool report);
  std::optional<NetworkChange> Route(const nlmsghdr& msg, bool report);

  std::set<AddressKey> addresses_;
  std::set<RouteKey> routes_;
};

}  // namespace zelto::httputils
