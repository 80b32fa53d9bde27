// The libcurl entry points, the handles one request runs on, and the pool
// that keeps them (and their open connections) between requests. Private to
// the libcurl transport.
#pragma once

// Calls go through the table loaded below, not the type-checking macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/wakeup.h"
#include "sdk/httputils/http.h"
#include "sdk/httputils/network_watch.h"

namespace zelto::httputils {

// libcurl and its thirty-odd dependencies are loaded when the first
// transport is made, not at start: commands that make no request (version,
// export, completion) start in a few milliseconds instead of spending them
// in the dynamic loader. The header gives every entry point its exact type.
struct CurlApi {
  // clang-format off
#define ZELTO_CURL_FUNCTIONS(X)                                                               \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_reset)               \
  X(curl_easy_setopt) X(curl_easy_getinfo) X(curl_easy_strerror) X(curl_multi_init) X(curl_multi_cleanup)          \
  X(curl_multi_add_handle) X(curl_multi_remove_handle) X(curl_multi_setopt)                   \
  X(curl_multi_socket_action) X(curl_multi_info_read) X(curl_multi_strerror)                  \
  X(curl_slist_append) X(curl_slist_free_all)
  // clang-format on
#define ZELTO_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  ZELTO_CURL_FUNCTIONS(ZELTO_CURL_MEMBER)
#undef ZELTO_CURL_MEMBER
};

// Loaded and globally initialised once; never unloaded.
const Result<CurlApi>& LoadCurl();

// Only used once LoadCurl() has succeeded.
inline const CurlApi& Lib() { return *LoadCurl(); }

// One multi handle with its connection cache, and an easy handle reused for
// each request made through it.
//
// The multi handle is driven by socket actions: libcurl names the sockets it
// waits for and its next timeout, the transport polls them together with a
// wake-up descriptor, and tells libcurl which socket is ready. libcurl then
// reads or writes at once, where its own poll loop would first poll each
// socket again (two system calls more per request).
struct Conn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  WakeUp wake;                  // signalled to cancel a wait
  std::vector<pollfd> watched;  // the sockets libcurl waits for
  // When libcurl wants to be called for its timeouts; one-shot, reset when
  // it fires, set again by libcurl as needed.
  std::optional<std::chrono::steady_clock::time_point> timer;
  // The network changes this handle's connections have been checked
  // against, and the local addresses they were made from.
  NetworkWatch* network = &NetworkWatch::Process();
  uint64_t network_seen = network->Generation();
  std::vector<std::string> local_ips;

  Conn();
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Ok() const { return multi && easy && wake.Fd() >= 0; }
  // Closes every kept-alive connection (and forgets the names resolved):
  // the next request connects anew. Only between transfers.
  void DropConnections();
  // Notes the local address of the connection the last transfer used.
  void NoteLocalIp();
};

// Idle handles. A request on its own uses the same handle (and its
// connections) every time; concurrent requests get one each.
struct CurlTransport::Pool {
  static constexpr size_t kMaxIdle = 4;
  std::mutex mu;
  std::vector<std::shared_ptr<Conn>> idle;

  // Null when libcurl cannot make the handles.
  std::shared_ptr<Conn> Take();
  void GiveBack(std::shared_ptr<Conn> c);
};

// Runs the transfer set up on conn's easy handle to its end: libcurl's
// result for it, or why it was cut short (the context's error when ctx
// ends first). The easy handle is detached from the multi handle again
// either way.
[[nodiscard]] Result<CURLcode> RunTransfer(const Context& ctx, const std::shared_ptr<Conn>& conn);

}  // namespace zelto::httputils
