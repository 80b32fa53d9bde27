// The machine's network changes as they happen: a netlink socket subscribed
// to the kernel's address and route notifications, which the libcurl
// transport polls together with its connections. A change that matters
// (network_change.h) ends the transfers whose connection it concerns and
// drops the kept-alive connections, so that the next request connects anew
// instead of waiting for keepalive to find the old connection dead.
//
// Nothing runs of its own: no thread, and the socket is readable only when
// the kernel announces something, so an idle wait is not woken by it.
// Where netlink cannot be opened (a sandbox without it), Fd() is -1 and no
// change is ever reported; keepalive still ends dead connections.
//
// Thread-safety: every method may be called from any thread; transfers on
// several threads poll the one socket and whichever reads a notification
// records it for all of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "sdk/httputils/network_change.h"

namespace zelto::httputils {

// A transfer was ended because the network under its connection changed;
// the error says how ("the network changed: address 10.0.0.2 removed").
inline const Error kErrNetworkChanged = Error::New("the network changed");

class NetworkWatch {
 public:
  // Subscribes, then loads the addresses and default routes the machine has.
  NetworkWatch();
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

  // The process's one watch, opened on first use.
  static NetworkWatch& Process();

  // Readable when notifications wait; -1 when not watching.
  int Fd() const { return fd_; }

  // Takes in the notifications that arrived, without blocking: the
  // generation after them (one more for each change that matters).
  uint64_t Read();
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // The first change after generation `since` that concerns a connection
  // from one of local_ips (Concerns); nullopt when none does.
  std::optional<NetworkChange> ChangeSince(uint64_t since,
                                           std::span<const std::string> local_ips) const;

 private:
  // The changes remembered for transfers that read the generation earlier;
  // one that is further behind takes every connection as concerned.
  static constexpr size_t kRemembered = 16;

  void Record(NetworkChange change);
  void Reload(bool addresses);

  int fd_ = -1;
  mutable std::mutex mu_;
  NetworkState state_;
  std::deque<std::pair<uint64_t, NetworkChange>> changes_;
  std::atomic<uint64_t> generation_{0};
};

// "the network changed: <what>", matching kErrNetworkChanged.
Error NetworkChangedError(const NetworkChange& change);

}  // namespace zelto::httputils
