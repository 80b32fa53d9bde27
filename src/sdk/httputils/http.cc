#include "sdk/httputils/http.h"

// Calls go through the table loaded below, not the type-checking macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/dynlib.h"
#include "base/strings.h"
#include "sdk/httputils/url.h"

namespace zelto::httputils {

namespace {

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

const char* reason_phrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// libcurl and its thirty-odd dependencies are loaded when the first
// transport is made, not at start: commands that make no request (version,
// export, completion) start in a few milliseconds instead of spending them
// in the dynamic loader. The header gives every entry point its exact type.
struct CurlApi {
  // clang-format off
#define ZELTO_CURL_FUNCTIONS(X)                                                               \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_reset)               \
  X(curl_easy_setopt) X(curl_easy_strerror) X(curl_multi_init) X(curl_multi_cleanup)          \
  X(curl_multi_add_handle) X(curl_multi_remove_handle) X(curl_multi_setopt)                   \
  X(curl_multi_socket_action) X(curl_multi_info_read) X(curl_multi_strerror)                  \
  X(curl_slist_append) X(curl_slist_free_all)
  // clang-format on
#define ZELTO_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  ZELTO_CURL_FUNCTIONS(ZELTO_CURL_MEMBER)
#undef ZELTO_CURL_MEMBER
};

constexpr const char* kLibcurl = "libcurl.so.4";

// Loaded and globally initialised once; never unloaded.
const Result<CurlApi>& load_curl() {
  static const Result<CurlApi> api = []() -> Result<CurlApi> {
    auto lib = DynamicLibrary::open(kLibcurl);
    if (!lib) return Fail(lib.error());
    CurlApi a;
#define ZELTO_CURL_LOAD(name) \
  if (Error e = lib->symbol(#name, &a.name)) return Fail(e);
    ZELTO_CURL_FUNCTIONS(ZELTO_CURL_LOAD)
#undef ZELTO_CURL_LOAD
    if (CURLcode rc = a.curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return Fail(Error::New(std::string("initialise libcurl: ") + a.curl_easy_strerror(rc)));
    }
    return a;
  }();
  return api;
}

// Only used once load_curl() has succeeded (round_trip checks first).
const CurlApi& lib() { return *load_curl(); }

// What one transfer collects.
struct Exchange {
  Response resp;
  bool headers_done = false;
  int sends = 0;  // times libcurl was about to send the request
  bool resend_refused = false;
};

// libcurl re-sends a request on a fresh connection, without telling the
// caller, when a reused connection dies before any answer byte arrives. The
// server may have acted on the first copy (dequeued an execution, recorded a
// mark), so a second one is refused here: the request ends with the
// transport's error and the caller decides. libcurl asks this function
// before every send of the request, so a second call is that re-send.
int on_before_send(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  if (++ex->sends == 1) return CURL_PREREQFUNC_OK;
  ex->resend_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->resp.body.append(data, size * n);
  return size * n;
}

// Room for the body the final response announces, so that a large body is
// appended without regrowing (each regrowth copies and faults in new pages).
// A length beyond kMaxBodyReserve is not trusted in advance.
void reserve_body(Exchange* ex, std::string_view length) {
  constexpr uint64_t kMaxBodyReserve = 64 << 20;
  uint64_t n = 0;
  for (char c : length) {
    if (c < '0' || c > '9' || n > kMaxBodyReserve) return;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n <= kMaxBodyReserve) ex->resp.body.reserve(static_cast<size_t>(n));
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) response or the final one.
    ex->resp.headers.clear();
    ex->headers_done = false;
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    int code = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; i++) {
      code = code * 10 + (rest[i] - '0');
    }
    ex->resp.status_code = code;
    std::string reason = trim_space(rest.substr(std::min<size_t>(3, rest.size())));
    if (reason.empty()) reason = reason_phrase(code);
    ex->resp.status = reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
  } else if (line.empty()) {
    ex->headers_done = ex->resp.status_code >= 200;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = trim_space(line.substr(0, colon));
    std::string value = trim_space(line.substr(colon + 1));
    if (ex->resp.status_code >= 200 && to_lower(name) == "content-length") reserve_body(ex, value);
    ex->resp.headers.Add(std::move(name), std::move(value));
  }
  return size * n;
}

Error curl_error(CURLcode code, const char* errbuf) {
  std::string detail = errbuf[0] ? errbuf : lib().curl_easy_strerror(code);
  if (code == CURLE_PARTIAL_FILE) detail = "unexpected EOF: " + detail;
  return Error::New(detail);
}

}  // namespace

const char* const kConnectionLost =
    "connection lost before any answer arrived; the request was not sent again";

constexpr long kReadBufferBytes = 1L << 20;
constexpr long kUploadBufferBytes = 1L << 20;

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
  int wake = -1;                // an eventfd written to cancel a wait
  std::vector<pollfd> watched;  // the sockets libcurl waits for
  // When libcurl wants to be called for its timeouts; one-shot, reset when
  // it fires, set again by libcurl as needed.
  std::optional<std::chrono::steady_clock::time_point> timer;

  Conn()
      : multi(lib().curl_multi_init()),
        easy(lib().curl_easy_init()),
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!multi) return;
    lib().curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
    lib().curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    lib().curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
    lib().curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }
  ~Conn() {
    if (easy) lib().curl_easy_cleanup(easy);
    if (multi) lib().curl_multi_cleanup(multi);
    if (wake >= 0) ::close(wake);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return multi && easy && wake >= 0; }

  static int on_socket(CURL*, curl_socket_t s, int what, void* self, void*) {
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
  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto& timer = static_cast<Conn*>(self)->timer;
    if (timeout_ms < 0) {
      timer.reset();
    } else {
      timer = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }
};

// Idle handles. A request on its own uses the same handle (and its
// connections) every time; concurrent requests get one each.
struct CurlTransport::Pool {
  static constexpr size_t kMaxIdle = 4;
  std::mutex mu;
  std::vector<std::shared_ptr<Conn>> idle;

  std::shared_ptr<Conn> take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    auto c = std::make_shared<Conn>();
    if (!c->ok()) return nullptr;
    return c;
  }
  void give_back(std::shared_ptr<Conn> c) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(c));
  }
};

CurlTransport::CurlTransport() : pool_(std::make_shared<Pool>()) {
  // Loaded here, before the program starts its other threads; a failure
  // is reported by each request.
  (void)load_curl();
}

CurlTransport::~CurlTransport() = default;

Result<Response> CurlTransport::round_trip(const Context& ctx, const Request& req) {
  if (Error e = ctx.err()) return Fail(e);
  if (const auto& api = load_curl(); !api) return Fail(api.error());

  auto u = ParseURL(req.url);
  if (!u) return Fail(u.error());
  if (u->scheme != "http" && u->scheme != "https") {
    return Fail(Error::New(fmt::format("unsupported protocol scheme {}", quote(u->scheme))));
  }
  if (u->host.empty()) return Fail(Error::New("no Host in request URL"));
  if (!is_token(req.method)) {
    return Fail(Error::New(fmt::format("invalid method {}", quote(req.method))));
  }

  // Headers are checked here so that no value can smuggle a line break onto
  // the wire.
  curl_slist* list = nullptr;
  auto free_list = [&] { lib().curl_slist_free_all(std::exchange(list, nullptr)); };
  for (const auto& [name, values] : req.headers) {
    if (!is_token(name)) {
      free_list();
      return Fail(Error::New(fmt::format("invalid header field name {}", quote(name))));
    }
    for (const auto& v : values) {
      if (!valid_header_value(v)) {
        free_list();
        return Fail(Error::New(fmt::format("invalid header field value for {}", quote(name))));
      }
      // "Name;" is how libcurl sends a header with an empty value.
      std::string line = v.empty() ? name + ";" : name + ": " + v;
      list = lib().curl_slist_append(list, line.c_str());
    }
  }
  // No 100-continue round trip before a body; no form content type that the
  // caller did not ask for.
  list = lib().curl_slist_append(list, "Expect:");
  if (!req.headers.Values("Content-Type")) {
    list = lib().curl_slist_append(list, "Content-Type:");
  }

  auto conn = pool_->take();
  if (!conn) {
    free_list();
    return Fail(Error::New("failed to initialise libcurl"));
  }
  CURL* e = conn->easy;
  lib().curl_easy_reset(e);
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};
  lib().curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  lib().curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  lib().curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  lib().curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  lib().curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  lib().curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  lib().curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  lib().curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  lib().curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  lib().curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  lib().curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  lib().curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  lib().curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  lib().curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_before_send);
  lib().curl_easy_setopt(e, CURLOPT_PREREQDATA, &ex);
  // Large bodies move in a few big reads and writes instead of libcurl's
  // default 16 KiB / 64 KiB steps (a system call and a poll each). The
  // buffers are only touched as far as a transfer fills them.
  lib().curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReadBufferBytes);
  lib().curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  const char* body = req.body ? req.body->data() : "";
  curl_off_t body_len = req.body ? static_cast<curl_off_t>(req.body->size()) : 0;
  if (req.method == "GET" && !req.body) {
    lib().curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    lib().curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    // A POST always states its length, also when it has no body.
    lib().curl_easy_setopt(e, CURLOPT_POST, 1L);
    lib().curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, body_len);
    lib().curl_easy_setopt(e, CURLOPT_POSTFIELDS, body);
  } else {
    lib().curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body) {
      lib().curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, body_len);
      lib().curl_easy_setopt(e, CURLOPT_POSTFIELDS, body);
    }
  }

  CURLM* m = conn->multi;
  lib().curl_multi_add_handle(m, e);
  auto wake = ctx.on_cancel([conn] {
    const uint64_t one = 1;
    (void)!::write(conn->wake, &one, sizeof one);
  });

  Error failure;
  CURLcode result = CURLE_OK;
  int running = 0;
  auto act = [&](curl_socket_t s, int ev) {
    CURLMcode mc = lib().curl_multi_socket_action(m, s, ev, &running);
    if (mc != CURLM_OK) failure = Error::New(lib().curl_multi_strerror(mc));
    return mc == CURLM_OK;
  };
  std::vector<pollfd> fds;
  // Adding the handle asked for a timeout of zero: this starts the request.
  for (bool go = act(CURL_SOCKET_TIMEOUT, 0); go;) {
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = lib().curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
      break;
    }
    if (ctx.done()) {
      failure = ctx.err();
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
    fds.push_back({conn->wake, POLLIN, 0});
    // The wait is capped so that the context is looked at now and then even
    // if a wake-up were missed.
    auto wait = std::chrono::milliseconds(1000);
    if (conn->timer) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*conn->timer - now));
    }
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = Error::New(fmt::format("poll: {}", std::strerror(errno)));
      break;
    }
    if (n == 0) continue;  // a timeout is due, or the context is looked at again
    if (fds.back().revents != 0) {
      uint64_t count = 0;
      (void)!::read(conn->wake, &count, sizeof count);
    }
    for (size_t i = 0; go && i + 1 < fds.size(); i++) {
      const short r = fds[i].revents;
      if (r == 0) continue;
      const int ev = ((r & (POLLIN | POLLHUP)) ? CURL_CSELECT_IN : 0) |
                     ((r & POLLOUT) ? CURL_CSELECT_OUT : 0) |
                     ((r & (POLLERR | POLLNVAL)) ? CURL_CSELECT_ERR : 0);
      go = act(fds[i].fd, ev);
    }
  }
  wake.reset();
  lib().curl_multi_remove_handle(m, e);
  lib().curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  free_list();
  pool_->give_back(std::move(conn));

  if (failure) return Fail(failure);
  if (ex.resend_refused) return Fail(Error::New(kConnectionLost));
  if (result != CURLE_OK) {
    Error err = curl_error(result, errbuf);
    // The answer had begun: the caller gets it, with the failure attached to
    // the body.
    if (ex.headers_done) {
      ex.resp.body_error = err;
      return std::move(ex.resp);
    }
    return Fail(err);
  }
  return std::move(ex.resp);
}

Error CheckHTTPLibrary() {
  const auto& api = load_curl();
  return api ? Error() : api.error();
}

std::shared_ptr<Transport> DefaultTransport() {
  static auto t = std::make_shared<CurlTransport>();
  return t;
}

Result<Request> NewRequest(std::string_view method, std::string_view url,
                           std::optional<std::string> body) {
  Request req;
  req.method = method.empty() ? "GET" : std::string(method);
  if (!is_token(req.method)) {
    return Fail(Error::New(fmt::format("invalid method {}", quote(req.method))));
  }
  auto u = ParseURL(url);
  if (!u) return Fail(u.error());
  req.url = u->String();
  req.body = std::move(body);
  return req;
}

Result<Response> HttpClient::Do(const Context& ctx, const Request& req) const {
  const auto& transport = transport_ ? transport_ : DefaultTransport();
  std::optional<Request> prepared;
  if (Error e = transport->prepare(ctx, req, &prepared)) {
    return Fail(wrap(fmt::format("{} {}", req.method, quote(RedactURL(req.url))), e));
  }
  Context rctx = ctx;
  CancelFunc cancel;
  if (timeout_ > std::chrono::nanoseconds::zero()) {
    std::tie(rctx, cancel) = Context::with_timeout(ctx, timeout_);
  }
  auto resp = transport->round_trip(rctx, prepared ? *prepared : req);
  bool timed_out = cancel && !ctx.done() && is(rctx.err(), ErrDeadlineExceeded);
  if (cancel) cancel();
  if (resp) return resp;
  Error err = resp.error();
  if (timed_out && is(err, ErrDeadlineExceeded)) {
    err = Error::Wrapping(
        fmt::format("{} (client timeout of {} exceeded)", err.message(), format_duration(timeout_)),
        {err});
  }
  return Fail(wrap(fmt::format("{} {}", req.method, quote(RedactURL(req.url))), err));
}

namespace detail {

Result<Response> send(const HttpClient& client, const Context& ctx, std::string_view method,
                      std::string_view url, const Header& headers, const Header& extra_headers,
                      std::optional<std::string> body) {
  auto req = NewRequest(method, url, std::move(body));
  if (!req) return Fail(req.error());
  SetHeaders(*req, headers);
  AddHeaders(*req, extra_headers);
  return client.Do(ctx, *req);
}

}  // namespace detail

}  // namespace zelto::httputils
