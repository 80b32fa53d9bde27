/*
 * Loads libcurl once and points each multi handle's socket and timer callbacks at the Conn that
 * owns it. The callbacks record the sockets libcurl waits on in Conn::watched and its next
 * deadline in Conn::timer, for the transfer loop to poll. Idle Conns wait in a bounded pool.
 */
#include "sdk/httputils/curlapi.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/dynlib.h"

namespace zelto::httputils {

namespace {

constexpr const char* kLibcurl = "libcurl.so.4";

// Each socket appears at most once in watched: a new socket is appended, a known one has its
// events replaced, and CURL_POLL_REMOVE erases it.
int OnSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
  auto& w = static_cast<Conn*>(self)->watched;
  auto it = std::find_if(w.begin(), w.end(), [s](const pollfd& p) { return p.fd == s; });
  if (what == CURL_POLL_REMOVE) {
    if (it != w.end()) w.erase(it);
    return 0;
  }
  const auto events = static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) |
                                         ((what & CURL_POLL_OUT) ? POLLOUT : 0));
  if (it != w.end()) {
    it->events = events;
  } else {
    w.push_back({s, events, 0});
  }
  return 0;
}

int OnTimer(CURLM*, long timeout_ms, void* self) {
  auto& timer = static_cast<Conn*>(self)->timer;
  // A negative timeout means libcurl wants no timer, so the deadline is cleared; a timeout of 0
  // makes the deadline due at once.
  if (timeout_ms < 0) {
    timer.reset();
  } else {
    timer = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

}  // namespace

const Result<CurlApi>& LoadCurl() {
  // The static is initialised once and thread-safely. A failure is cached too, so later calls
  // return the same error without loading again.
  static const Result<CurlApi> kApi = []() -> Result<CurlApi> {
    auto lib = DynamicLibrary::Open(kLibcurl);
    if (!lib) return Fail(lib.error());
    CurlApi a;
#define ZELTO_CURL_LOAD(name) \
  if (Error e = lib->Symbol(#name, &a.name)) return Fail(e);
    // Expands to one symbol lookup per listed entry point; the first lookup that fails fails the
    // whole load.
    ZELTO_CURL_FUNCTIONS(ZELTO_CURL_LOAD)
#undef ZELTO_CURL_LOAD
    if (CURLcode rc = a.curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return Fail(Error::New(std::string("initialise libcurl: ") + a.curl_easy_strerror(rc)));
    }
    return a;
  }();
  return kApi;
}

namespace {

CURLM* NewMulti(Conn* self) {
  CURLM* multi = Lib().curl_multi_init();
  if (!multi) return nullptr;
  Lib().curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, OnSocket);
  Lib().curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, self);
  Lib().curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, OnTimer);
  Lib().curl_multi_setopt(multi, CURLMOPT_TIMERDATA, self);
  return multi;
}

}  // namespace

Conn::Conn()
    : multi(NewMulti(this)), easy(Lib().curl_easy_init()), wake(WakeUp::New().value_or(WakeUp())) {}

void Conn::DropConnections() {
  if (multi) Lib().curl_multi_cleanup(multi);
  watched.clear();
  timer.reset();
  local_ips.clear();
  // Cleaning up the old multi handle closes its cached connections. The new handle gets the
  // callbacks registered against this Conn again.
  multi = NewMulti(this);
}

void Conn::NoteLocalIp() {
  char* ip = nullptr;
  if (Lib().curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &ip) != CURLE_OK || !ip || !*ip) return;
  if (std::find(local_ips.begin(), local_ips.end(), ip) == local_ips.end()) {
    local_ips.emplace_back(ip);
  }
}

Conn::~Conn() {
  if (easy) Lib().curl_easy_cleanup(easy);
  if (multi) Lib().curl_multi_cleanup(multi);
}

std::shared_ptr<Conn> CurlTransport::Pool::Take() {
  {
    std::lock_guard lock(mu);
    if (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      return c;
    }
  }
  auto c = std::make_shared<Conn>();
  // A Conn with any handle missing is discarded, so callers see null instead.
  if (!c->Ok()) return nullptr;
  return c;
}

void CurlTransport::Pool::GiveBack(std::shared_ptr<Conn> c) {
  std::lock_guard lock(mu);
  // Once kMaxIdle handles are idle, a returned handle is simply released instead of being pooled.
  if (idle.size() < kMaxIdle) idle.push_back(std::move(c));
}

}  // namespace zelto::httputils
