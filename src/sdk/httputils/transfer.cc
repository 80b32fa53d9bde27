// The socket-action loop that drives one transfer.
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/syserror.h"
#include "sdk/httputils/curlapi.h"

namespace zelto::httputils {

namespace {

// What the network's changes since the handle last looked mean for it:
// the change that ends the current transfer (its connection made from
// local_ip; "" before the connection is made, which any change concerns),
// and whether one concerns the handle's other kept-alive connections.
struct Verdict {
  std::optional<NetworkChange> ends;
  bool drop = false;
};

Verdict CheckNetwork(Conn* conn, const std::optional<std::string>& local_ip) {
  Verdict v;
  const uint64_t generation = conn->network->Read();
  if (generation == conn->network_seen) return v;
  if (local_ip) v.ends = conn->network->ChangeSince(conn->network_seen, {&*local_ip, 1});
  v.drop = conn->network->ChangeSince(conn->network_seen, conn->local_ips).has_value();
  conn->network_seen = generation;
  return v;
}

std::string CurrentLocalIp(CURL* e) {
  char* ip = nullptr;
  if (Lib().curl_easy_getinfo(e, CURLINFO_LOCAL_IP, &ip) != CURLE_OK || !ip) return "";
  return ip;
}

}  // namespace

Result<CURLcode> RunTransfer(const Context& ctx, const std::shared_ptr<Conn>& conn) {
  NetworkWatch& network = *conn->network;
  // A change while this handle was idle: its connections may be dead, and a
  // request sent on one would be lost with them. They are dropped before
  // anything is sent, and the request connects anew.
  if (network.Fd() >= 0 && CheckNetwork(conn.get(), std::nullopt).drop) conn->DropConnections();
  CURL* e = conn->easy;
  CURLM* m = conn->multi;
  if (!m) return Fail(Error::New("failed to initialise libcurl"));
  Lib().curl_multi_add_handle(m, e);
  auto wake = ctx.OnCancel([conn] { conn->wake.Signal(); });

  Error failure;
  bool stale = false;  // a change concerned another connection of the handle
  CURLcode result = CURLE_OK;
  int running = 0;
  auto act = [&](curl_socket_t s, int ev) {
    CURLMcode mc = Lib().curl_multi_socket_action(m, s, ev, &running);
    if (mc != CURLM_OK) failure = Error::New(Lib().curl_multi_strerror(mc));
    return mc == CURLM_OK;
  };
  std::vector<pollfd> fds;
  // Adding the handle asked for a timeout of zero: this starts the request.
  for (bool go = act(CURL_SOCKET_TIMEOUT, 0); go;) {
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = Lib().curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
      break;
    }
    if (ctx.Done()) {
      failure = ctx.Err();
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (conn->timer && *conn->timer <= now) {
      conn->timer.reset();
      go = act(CURL_SOCKET_TIMEOUT, 0);
      continue;
    }
    // A copy: libcurl changes the watched list while it acts.
    fds.assign(conn->watched.begin(), conn->watched.end());
    const size_t sockets = fds.size();
    fds.push_back({conn->wake.Fd(), POLLIN, 0});
    if (network.Fd() >= 0) fds.push_back({network.Fd(), POLLIN, 0});
    // Only a socket, libcurl's own timer or the context ends the wait: the
    // context's end (its deadline included) signals the wake-up, so an idle
    // long poll sleeps until its answer comes.
    int wait_ms = -1;
    if (conn->timer) {
      wait_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(*conn->timer - now).count());
    }
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = Wrap("poll", ErrnoError(errno));
      break;
    }
    if (n == 0) continue;  // libcurl's timeout is due
    if (fds[sockets].revents != 0) conn->wake.Drain();
    if (fds.size() > sockets + 1 && fds[sockets + 1].revents != 0) {
      // Ended at once, not re-sent: whether a request that went out may be
      // sent again is the caller's to decide.
      Verdict v = CheckNetwork(conn.get(), CurrentLocalIp(e));
      stale = stale || v.drop;
      if (v.ends) {
        failure = NetworkChangedError(*v.ends);
        break;
      }
    }
    for (size_t i = 0; go && i < sockets; i++) {
      const short r = fds[i].revents;
      if (r == 0) continue;
      const int ev = ((r & (POLLIN | POLLHUP)) ? CURL_CSELECT_IN : 0) |
                     ((r & POLLOUT) ? CURL_CSELECT_OUT : 0) |
                     ((r & (POLLERR | POLLNVAL)) ? CURL_CSELECT_ERR : 0);
      go = act(fds[i].fd, ev);
    }
  }
  wake.Reset();
  Lib().curl_multi_remove_handle(m, e);
  if (stale || Is(failure, kErrNetworkChanged)) {
    conn->DropConnections();
  } else {
    conn->NoteLocalIp();
  }
  if (failure) return Fail(failure);
  return result;
}

}  // namespace zelto::httputils
