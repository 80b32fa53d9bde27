#include "sdk/httputils/network_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelto::httputils {

namespace {

// Large enough for any one notification, and for a dump's parts: the
// kernel sizes them after the reader's buffer.
constexpr size_t kReceiveBytes = 16 << 10;

// The messages of one datagram, while visit returns true.
template <typename Visit>
void ForEachMessage(const char* buf, size_t len, Visit visit) {
  for (size_t at = 0; at <= len && len - at >= sizeof(nlmsghdr);) {
    const auto* msg = reinterpret_cast<const nlmsghdr*>(buf + at);
    if (msg->nlmsg_len < sizeof(nlmsghdr) || msg->nlmsg_len > len - at) return;
    if (!visit(*msg)) return;
    at += NLMSG_ALIGN(msg->nlmsg_len);
  }
}

// Asks the kernel for every address (RTM_GETADDR) or route (RTM_GETROUTE)
// on a socket of its own, so that the subscribed socket only ever carries
// notifications. False when the answer did not come whole.
template <typename Visit>
bool Dump(int type, Visit visit) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  // The kernel answers at once; the bound only guards against a kernel
  // that never does.
  timeval bound{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  struct {
    nlmsghdr head;
    rtmsg body;  // an ifaddrmsg fits in it; both start with the family
  } req{};
  req.head.nlmsg_len = sizeof req;
  req.head.nlmsg_type = static_cast<uint16_t>(type);
  req.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.head.nlmsg_seq = 1;
  req.body.rtm_family = AF_UNSPEC;
  bool whole = ::send(fd, &req, sizeof req, 0) == static_cast<ssize_t>(sizeof req);
  alignas(nlmsghdr) char buf[kReceiveBytes];
  while (whole) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      whole = false;
      break;
    }
    bool done = false;
    ForEachMessage(buf, static_cast<size_t>(n), [&](const nlmsghdr& msg) {
      if (msg.nlmsg_type == NLMSG_DONE) done = true;
      if (msg.nlmsg_type == NLMSG_ERROR) whole = false;
      if (done || !whole) return false;
      visit(msg);
      return true;
    });
    if (done) break;
  }
  ::close(fd);
  return whole;
}

}  // namespace

Error NetworkChangedError(const NetworkChange& change) {
  return Error::Wrapping(kErrNetworkChanged.Message() + ": " + change.what, {kErrNetworkChanged});
}

NetworkWatch::NetworkWatch() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return;
  // Links are left out: wireless drivers announce their scans on that
  // group, and each would wake the process for nothing; what a link going
  // down does to a connection shows in its addresses and routes, or in
  // keepalive.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return;
  }
  // Subscribed first, loaded after: a notification queued meanwhile is
  // compared with a state that already has it, and changes nothing.
  std::lock_guard lock(mu_);
  bool loaded = Dump(RTM_GETADDR, [&](const nlmsghdr& m) { state_.Load(m); }) &&
                Dump(RTM_GETROUTE, [&](const nlmsghdr& m) { state_.Load(m); });
  if (!loaded) {
    ::close(fd);
    state_ = NetworkState();
    return;
  }
  fd_ = fd;
}

NetworkWatch::~NetworkWatch() {
  if (fd_ >= 0) ::close(fd_);
}

NetworkWatch& NetworkWatch::Process() {
  static NetworkWatch watch;
  return watch;
}

void NetworkWatch::Record(NetworkChange change) {
  const uint64_t next = generation_.load(std::memory_order_relaxed) + 1;
  changes_.emplace_back(next, std::move(change));
  if (changes_.size() > kRemembered) changes_.pop_front();
  generation_.store(next, std::memory_order_release);
}

void NetworkWatch::Reload(bool addresses) {
  if (addresses) {
    state_ = NetworkState();
    (void)Dump(RTM_GETADDR, [&](const nlmsghdr& m) { state_.Load(m); });
  }
  state_.ForgetRoutes();
  (void)Dump(RTM_GETROUTE, [&](const nlmsghdr& m) { state_.Load(m); });
}

uint64_t NetworkWatch::Read() {
  if (fd_ < 0) return 0;
  std::lock_guard lock(mu_);
  alignas(nlmsghdr) char buf[kReceiveBytes];
  bool address_removed = false;
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      // Notifications were lost: what was in them is unknown, so every
      // connection is taken as concerned and the state is read anew.
      Record({"notifications were lost", ""});
      Reload(true);
      continue;
    }
    if (n <= 0) break;
    ForEachMessage(buf, static_cast<size_t>(n), [&](const nlmsghdr& msg) {
      if (auto change = state_.Apply(msg)) {
        address_removed = address_removed || !change->address.empty();
        Record(std::move(*change));
      }
      return true;
    });
  }
  // The kernel drops the routes of a removed IPv4 address without a word.
  if (address_removed) Reload(false);
  return Generation();
}

std::optional<NetworkChange> NetworkWatch::ChangeSince(
    uint64_t since, std::span<const std::string> local_ips) const {
  std::lock_guard lock(mu_);
  // No connection, nothing to end.
  if (since >= Generation() || local_ips.empty()) return std::nullopt;
  if (changes_.empty() || changes_.front().first > since + 1) {
    return NetworkChange{"several changes", ""};
  }
  for (const auto& [generation, change] : changes_) {
    if (generation <= since) continue;
    for (const auto& ip : local_ips) {
      if (Concerns(change, ip)) return change;
    }
  }
  return std::nullopt;
}

}  // namespace zelto::httputils
