#include "sdk/httputils/http.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "sdk/httputils/curlapi.h"
#include "sdk/httputils/url.h"

namespace zelto::httputils {

namespace {

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

// What one transfer collects.
struct Exchange {
  Response resp;
  bool headers_done = false;
  int sends = 0;  // times libcurl was about to send the request
  bool resend_refused = false;
  size_t max_body = 0;  // 0: no limit
  bool too_large = false;
};

// libcurl re-sends a request on a fresh connection, without telling the
// caller, when a reused connection dies before any answer byte arrives. The
// server may have acted on the first copy (dequeued an execution, recorded a
// mark), so a second one is refused here: the request ends with the
// transport's error and the caller decides. libcurl asks this function
// before every send of the request, so a second call is that re-send.
int OnBeforeSend(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  if (++ex->sends == 1) return CURL_PREREQFUNC_OK;
  ex->resend_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (ex->max_body > 0 && len > ex->max_body - ex->resp.body.size()) {
    // Taking less than was given makes libcurl end the transfer here.
    ex->too_large = true;
    return 0;
  }
  ex->resp.body.append(data, len);
  return len;
}

// Room for the body the final response announces, so that a large body is
// appended without regrowing (each regrowth copies and faults in new pages).
// A length beyond kMaxBodyReserve is not trusted in advance.
void ReserveBody(Exchange* ex, std::string_view length) {
  constexpr uint64_t kMaxBodyReserve = 64 << 20;
  uint64_t n = 0;
  for (char c : length) {
    if (c < '0' || c > '9' || n > kMaxBodyReserve) return;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (ex->max_body > 0) n = std::min<uint64_t>(n, ex->max_body);
  if (n <= kMaxBodyReserve) ex->resp.body.reserve(static_cast<size_t>(n));
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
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
    std::string reason = TrimSpace(rest.substr(std::min<size_t>(3, rest.size())));
    if (reason.empty()) reason = ReasonPhrase(code);
    ex->resp.status = reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
  } else if (line.empty()) {
    ex->headers_done = ex->resp.status_code >= 200;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = TrimSpace(line.substr(0, colon));
    std::string value = TrimSpace(line.substr(colon + 1));
    if (ex->resp.status_code >= 200 && ToLower(name) == "content-length") ReserveBody(ex, value);
    ex->resp.headers.Add(std::move(name), std::move(value));
  }
  return size * n;
}

Error CurlError(CURLcode code, const char* errbuf) {
  std::string detail = errbuf[0] ? errbuf : Lib().curl_easy_strerror(code);
  if (code == CURLE_PARTIAL_FILE) detail = "unexpected EOF: " + detail;
  return Error::New(detail);
}

// A connection that died without a reset is noticed by these: a keepalive
// probe after 2 s without traffic, one a second after that, and the kernel
// gives up once nothing came back for 5 s (probes or data unacknowledged).
// A long poll's connection carries no data while it waits, so without them
// only the request's own timeout would end the wait.
constexpr long kKeepIdleSeconds = 2;
constexpr long kKeepIntervalSeconds = 1;
constexpr int kKeepProbes = 3;
constexpr unsigned kUserTimeoutMs = 5000;

int OnSocketOpen(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  // Best effort: a socket that is not TCP (a proxy over a Unix socket)
  // refuses them, and the request goes on without.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
  return CURL_SOCKOPT_OK;
}

const char* const kConnectionLost =
    "connection lost before any answer arrived; the request was not sent again";

constexpr long kReadBufferBytes = 1L << 20;
constexpr long kUploadBufferBytes = 64L << 10;

// The header lines of one request, freed with it.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() {
    if (list_) Lib().curl_slist_free_all(list_);
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  void Append(const char* line) { list_ = Lib().curl_slist_append(list_, line); }
  curl_slist* Get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// What a request must be before anything is sent: an http or https URL with
// a host, and a method that is an HTTP token.
Error CheckTarget(const Request& req) {
  auto u = ParseUrl(req.url);
  if (!u) return u.error();
  if (u->scheme != "http" && u->scheme != "https") {
    return Error::New(fmt::format("unsupported protocol scheme {}", Quote(u->scheme)));
  }
  if (u->host.empty()) return Error::New("no Host in request URL");
  if (!IsToken(req.method)) {
    return Error::New(fmt::format("invalid method {}", Quote(req.method)));
  }
  return Error();
}

// The request's header lines. Headers are checked here so that no value can
// smuggle a line break onto the wire.
Error BuildHeaderList(const Request& req, HeaderList* list) {
  for (const auto& [name, values] : req.headers) {
    if (!IsToken(name)) {
      return Error::New(fmt::format("invalid header field name {}", Quote(name)));
    }
    for (const auto& v : values) {
      if (!ValidHeaderValue(v)) {
        return Error::New(fmt::format("invalid header field value for {}", Quote(name)));
      }
      // "Name;" is how libcurl sends a header with an empty value.
      std::string line = v.empty() ? name + ";" : name + ": " + v;
      list->Append(line.c_str());
    }
  }
  // No 100-continue round trip before a body; no form content type that the
  // caller did not ask for.
  list->Append("Expect:");
  if (!req.headers.Values("Content-Type")) list->Append("Content-Type:");
  if (!UserAgent().empty() && !req.headers.Values("User-Agent")) {
    list->Append(("User-Agent: " + UserAgent()).c_str());
  }
  return Error();
}

// Sets up the easy handle for req from scratch; the response lands in *ex,
// libcurl's error text in errbuf. proxy: the one to use, empty for none.
void ConfigureHandle(CURL* e, const Request& req, const HeaderList& headers, Exchange* ex,
                     char* errbuf, const NetworkSettings& network, const std::string& proxy) {
  Lib().curl_easy_reset(e);
  Lib().curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  Lib().curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  Lib().curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Lib().curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  Lib().curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The same authorities verify an https:// proxy: a company's proxy
  // carries the company's certificate as often as its inspected traffic does.
  if (!network.ca_file.empty()) {
    Lib().curl_easy_setopt(e, CURLOPT_CAINFO, network.ca_file.c_str());
    Lib().curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, network.ca_file.c_str());
  }
  if (!network.ca_dir.empty()) {
    Lib().curl_easy_setopt(e, CURLOPT_CAPATH, network.ca_dir.c_str());
    Lib().curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, network.ca_dir.c_str());
  }
  // The proxy is decided here, not by libcurl's own reading of the
  // environment: so that loopback is always direct and an error can name the
  // proxy it went through. An empty no-proxy list stops libcurl from applying
  // NO_PROXY a second time.
  Lib().curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  Lib().curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // The proxy's answer to CONNECT is not the platform's: it must not reach
  // the header callback, where it would pass for the response.
  Lib().curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Lib().curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  Lib().curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepIdleSeconds);
  Lib().curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepIntervalSeconds);
  Lib().curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, OnSocketOpen);
  Lib().curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  Lib().curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  Lib().curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  Lib().curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.Get());
  Lib().curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  Lib().curl_easy_setopt(e, CURLOPT_WRITEDATA, ex);
  Lib().curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  Lib().curl_easy_setopt(e, CURLOPT_HEADERDATA, ex);
  Lib().curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnBeforeSend);
  Lib().curl_easy_setopt(e, CURLOPT_PREREQDATA, ex);
  // Large answers come in a few big reads instead of libcurl's default
  // 16 KiB steps (a system call and a poll each); the buffer is only touched
  // as far as a transfer fills it. Uploads keep libcurl's 64 KiB: a 1 MiB
  // buffer would be one more 1 MiB held while a large mark is sent, and its
  // sixteen steps cost the mark no measurable time.
  Lib().curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReadBufferBytes);
  Lib().curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  const char* body = req.body ? req.body->data() : "";
  curl_off_t body_len = req.body ? static_cast<curl_off_t>(req.body->size()) : 0;
  if (req.method == "GET" && !req.body) {
    Lib().curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    Lib().curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    // A POST always states its length, also when it has no body.
    Lib().curl_easy_setopt(e, CURLOPT_POST, 1L);
    Lib().curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, body_len);
    Lib().curl_easy_setopt(e, CURLOPT_POSTFIELDS, body);
  } else {
    Lib().curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body) {
      Lib().curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, body_len);
      Lib().curl_easy_setopt(e, CURLOPT_POSTFIELDS, body);
    }
  }
}

bool IsTlsFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

// Where the request went, to name it in an error.
struct Route {
  std::string host;       // host:port of the URL
  std::string proxy;      // redacted; empty: direct
  long connect_code = 0;  // the proxy's answer to CONNECT; 0: none
};

// libcurl's failure as the user needs to read it: a proxy's failure names
// the proxy, a TLS failure the host it was for.
Error TransportError(CURLcode code, const char* errbuf, const Route& route,
                     const NetworkSettings& network) {
  Error err = CurlError(code, errbuf);
  const std::string via = route.proxy.empty() ? "" : " (through proxy " + route.proxy + ")";
  if (!route.proxy.empty()) {
    if (route.connect_code >= 300) {
      const char* reason = ReasonPhrase(static_cast<int>(route.connect_code));
      return Error::Wrapping(
          fmt::format("proxy {} refused the connection to {}: {}{}{}", route.proxy, route.host,
                      route.connect_code, reason[0] ? " " : "", reason),
          {kErrProxy});
    }
    if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT ||
        code == CURLE_PROXY || (code == CURLE_OPERATION_TIMEDOUT && route.connect_code == 0)) {
      return Error::Wrapping(
          fmt::format("proxy {} cannot be reached: {}", route.proxy, err.Message()), {kErrProxy});
    }
  }
  if (IsTlsFailure(code)) {
    std::string detail = err.Message();
    if (code == CURLE_SSL_CACERT_BADFILE && !network.ca_file.empty()) {
      detail += fmt::format(" (certificate authorities from {}: {})", network.ca_file_var,
                            network.ca_file);
    }
    return Error::Wrapping(
        fmt::format("TLS handshake with {}{} failed: {}", route.host, via, detail), {kErrTls});
  }
  return err;
}

// What the caller gets once the transfer has ended.
Result<Response> Outcome(const Result<CURLcode>& result, Exchange&& ex, const char* errbuf,
                         const Route& route, const NetworkSettings& network) {
  if (!result) return Fail(result.error());
  if (ex.too_large) {
    return Fail(Error::Wrapping(fmt::format("response body larger than {} bytes", ex.max_body),
                                {kErrResponseTooLarge}));
  }
  if (ex.resend_refused) return Fail(Error::New(kConnectionLost));
  if (*result != CURLE_OK) {
    Error err = TransportError(*result, errbuf, route, network);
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

}  // namespace

CurlTransport::CurlTransport() : CurlTransport(ProcessNetworkSettings()) {}

CurlTransport::CurlTransport(NetworkSettings network)
    : pool_(std::make_shared<Pool>()), network_(std::move(network)) {
  // Loaded here, before the program starts its other threads; a failure
  // is reported by each request. The network is watched from here on.
  if (LoadCurl()) (void)NetworkWatch::Process();
}

CurlTransport::~CurlTransport() = default;

Result<Response> CurlTransport::RoundTrip(const Context& ctx, const Request& req) {
  if (Error e = ctx.Err()) return Fail(e);
  if (const auto& api = LoadCurl(); !api) return Fail(api.error());
  if (Error e = CheckTarget(req)) return Fail(e);
  auto target = ParseUrl(req.url);
  if (!target) return Fail(target.error());
  if (target->scheme == "https" && network_.ca_error) return Fail(network_.ca_error);
  Route route;
  route.host = WithPort(target->host, target->scheme);
  const std::string proxy = network_.ProxyFor(target->scheme, target->host);
  route.proxy = RedactUrl(proxy);
  HeaderList headers;
  if (Error e = BuildHeaderList(req, &headers)) return Fail(e);

  auto conn = pool_->Take();
  if (!conn) return Fail(Error::New("failed to initialise libcurl"));
  Exchange ex;
  ex.max_body = req.max_response_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  ConfigureHandle(conn->easy, req, headers, &ex, errbuf, network_, proxy);
  // The records so far are on their way before the network is waited for.
  log::FlushHeld();
  auto result = RunTransfer(ctx, conn);
  if (!proxy.empty()) {
    Lib().curl_easy_getinfo(conn->easy, CURLINFO_HTTP_CONNECTCODE, &route.connect_code);
  }
  // The handle goes back holding no pointer into this request.
  Lib().curl_easy_setopt(conn->easy, CURLOPT_HTTPHEADER, nullptr);
  pool_->GiveBack(std::move(conn));
  return Outcome(result, std::move(ex), errbuf, route, network_);
}

Error CheckHttpLibrary() {
  const auto& api = LoadCurl();
  return api ? Error() : api.error();
}

namespace {
std::string& UserAgentSetting() {
  static std::string user_agent;
  return user_agent;
}
}  // namespace

void SetUserAgent(std::string user_agent) { UserAgentSetting() = std::move(user_agent); }
const std::string& UserAgent() { return UserAgentSetting(); }

std::shared_ptr<Transport> DefaultTransport() {
  static auto t = std::make_shared<CurlTransport>();
  return t;
}

Result<Request> NewRequest(std::string_view method, std::string_view url,
                           std::optional<std::string> body) {
  Request req;
  req.method = method.empty() ? "GET" : std::string(method);
  if (!IsToken(req.method)) {
    return Fail(Error::New(fmt::format("invalid method {}", Quote(req.method))));
  }
  auto u = ParseUrl(url);
  if (!u) return Fail(u.error());
  req.url = u->String();
  req.body = std::move(body);
  return req;
}

Result<Response> HttpClient::Do(const Context& ctx, const Request& req) const {
  return Send(ctx, req, nullptr);
}

Result<Response> HttpClient::Do(const Context& ctx, Request&& req) const {
  return Send(ctx, req, &req);
}

Result<Response> HttpClient::Send(const Context& ctx, const Request& req, Request* owned) const {
  const auto& transport = transport_ ? transport_ : DefaultTransport();
  Header add;
  if (Error e = transport->Prepare(ctx, req, &add)) {
    return Fail(Wrap(fmt::format("{} {}", req.method, Quote(RedactUrl(req.url))), e));
  }
  // The caller's own request is copied only when it is not ours to change.
  std::optional<Request> copy;
  const Request* to_send = &req;
  auto writable = [&]() -> Request* {
    Request* target = owned != nullptr ? owned : copy ? &*copy : &copy.emplace(req);
    to_send = target;
    return target;
  };
  for (const auto& [name, values] : add) {
    if (values.empty() || !to_send->headers.Get(name).empty()) continue;
    Request* target = writable();
    target->headers.Set(name, values[0]);
    for (size_t i = 1; i < values.size(); i++) target->headers.Add(name, values[i]);
  }
  size_t limit = req.max_response_body;
  if (max_response_body_ > 0 && (limit == 0 || limit > max_response_body_)) {
    limit = max_response_body_;
  }
  if (to_send->max_response_body != limit) writable()->max_response_body = limit;
  // Formatted only for a failure: the agent's loop sends many requests.
  auto where = [&] { return fmt::format("{} {}", req.method, Quote(RedactUrl(req.url))); };
  // One round trip under the client's timeout.
  auto attempt = [&](const Request& r) -> Result<Response> {
    Context rctx = ctx;
    CancelFunc cancel;
    if (timeout_ > std::chrono::nanoseconds::zero()) {
      std::tie(rctx, cancel) = Context::WithTimeout(ctx, timeout_);
    }
    auto resp = transport->RoundTrip(rctx, r);
    bool timed_out = cancel && !ctx.Done() && Is(rctx.Err(), kErrDeadlineExceeded);
    if (cancel) cancel();
    if (resp) return resp;
    Error err = resp.error();
    if (timed_out && Is(err, kErrDeadlineExceeded)) {
      err = Error::Wrapping(fmt::format("{} (client timeout of {} exceeded)", err.Message(),
                                        FormatDuration(timeout_)),
                            {err});
    }
    return Fail(Wrap(where(), err));
  };
  auto resp = attempt(*to_send);
  if (!resp) return resp;
  auto again = transport->Reconsider(ctx, *to_send, *resp);
  if (!again) return Fail(Wrap(where(), again.error()));
  if (!*again) return resp;
  Request* target = writable();
  for (const auto& [name, values] : **again) {
    if (values.empty()) continue;
    target->headers.Set(name, values[0]);
    for (size_t i = 1; i < values.size(); i++) target->headers.Add(name, values[i]);
  }
  return attempt(*target);
}

namespace detail {

Result<Response> Send(const HttpClient& client, const Context& ctx, Call call) {
  auto req = NewRequest(call.method, call.url, std::move(call.body));
  if (!req) return Fail(req.error());
  SetHeaders(*req, call.headers);
  AddHeaders(*req, call.extra_headers);
  return client.Do(ctx, std::move(*req));
}

}  // namespace detail

}  // namespace zelto::httputils
