// HTTP requests and responses, the transport that sends them, and the client
// that applies a whole-request timeout.
//
// One request runs on the calling thread. Bodies are buffered strings. The
// request's context cancels it at once, also while it waits for a slow
// answer (a long poll).
//
// Thread-safety: HttpClient and the transports here may be used from several
// threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sdk/httputils/headers.h"
#include "sdk/httputils/network.h"

namespace zelto::httputils {

struct Request {
  std::string method;
  std::string url;  // absolute, serialised by ParseUrl/String
  Header headers;
  std::optional<std::string> body;  // nullopt: no body
  // The most bytes the response body may hold; 0: no limit. A longer body
  // ends the transfer as soon as it passes the limit, so no more of it is
  // read or kept, and the request fails with kErrResponseTooLarge.
  size_t max_response_body = 0;
};

// Matched by a request whose response body passed its limit; the error
// reads "response body larger than <limit> bytes".
inline const Error kErrResponseTooLarge = Error::New("response body too large");

// The standard reason phrase of a status code ("Not Found"); empty for a
// code this program never meets.
const char* ReasonPhrase(int code);

// A request for method and url. Fails for a method that is not an HTTP token
// and for a URL that does not parse.
[[nodiscard]] Result<Request> NewRequest(std::string_view method, std::string_view url,
                                         std::optional<std::string> body = std::nullopt);

struct Response {
  int status_code = 0;
  std::string status;  // the code and the reason phrase, "404 Not Found"
  Header headers;
  std::string body;
  // Set when the connection failed after the headers had arrived; body then
  // holds what arrived before.
  Error body_error;
};

// Sends one request and returns the response, whatever its status code.
// Implementations do not modify the request and return the context's error
// as soon as the context ends.
class Transport {
 public:
  virtual ~Transport() = default;
  [[nodiscard]] virtual Result<Response> RoundTrip(const Context& ctx, const Request& req) = 0;
  // Runs before the client's per-request timeout starts, under the caller's
  // context alone: work that waits on the user (a browser login for the
  // request's token) must not be cut short by a timeout meant for the request.
  // A transport that needs headers on the request puts them in *add; the
  // client adds each name the request has no value for, and RoundTrip gets
  // the request with them. Only headers travel this way, so a large body is
  // never copied to add one.
  virtual Error Prepare(const Context&, const Request&, Header* /*add*/) { return Error(); }
  // Runs when an answer has come, under the caller's context alone as
  // Prepare does. A transport that can make a refused request good (a fresh
  // login after a 401 to a token it no longer trusts) returns the headers to
  // send the request once more with, each replacing the request's own;
  // nullopt leaves the answer as it is. The client asks once per request.
  [[nodiscard]] virtual Result<std::optional<Header>> Reconsider(const Context&,
                                                                 const Request& /*sent*/,
                                                                 const Response&) {
    return std::nullopt;
  }
};

// The libcurl transport. Connections are kept and reused between requests;
// TLS peers and host names are always verified, against the certificate
// authorities the environment names (network.h); redirects are returned to
// the caller, never followed; no "Expect: 100-continue" delay is added
// before a body. Proxies come from the environment too, and a loopback URL
// never goes through one. Every connection has short TCP keepalives and a
// user timeout, so that a connection that died without a reset (a changed
// network, a NAT that forgot it) fails within seconds, also while a long
// poll waits for its answer.
//
// A failed TLS handshake is kErrTls naming the host; an unreachable or
// refusing proxy is kErrProxy naming the proxy.
class CurlTransport : public Transport {
 public:
  // Proxies and certificate authorities from the process environment.
  CurlTransport();
  explicit CurlTransport(NetworkSettings network);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  [[nodiscard]] Result<Response> RoundTrip(const Context& ctx, const Request& req) override;

 private:
  struct Pool;
  std::shared_ptr<Pool> pool_;
  NetworkSettings network_;
};

// Null when the HTTP library (libcurl) loads; otherwise why it does not,
// naming it ("load libcurl.so.4: ..."). A command that needs HTTP calls this
// before its work starts, so that a missing library ends it at once instead
// of failing every request.
Error CheckHttpLibrary();

// The process-wide libcurl transport used by clients that have none.
std::shared_ptr<Transport> DefaultTransport();

// The User-Agent the libcurl transport sends with every request that names
// none itself; empty (the start) sends none. Set once at start-up, before any
// request, by the program that knows its name and version.
void SetUserAgent(std::string user_agent);
const std::string& UserAgent();

class HttpClient {
 public:
  // transport null: DefaultTransport(). timeout zero: no limit beyond the
  // request's context. max_response_body: the limit on response bodies of
  // every request sent through this client (a request's own lower limit
  // wins); 0: none.
  explicit HttpClient(std::shared_ptr<Transport> transport = nullptr,
                      std::chrono::nanoseconds timeout = {}, size_t max_response_body = 0)
      : transport_(std::move(transport)),
        timeout_(timeout),
        max_response_body_(max_response_body) {}

  // Sends req through the transport under ctx and the client's timeout. A
  // failure is 'METHOD "url": cause' with the cause matchable (kErrCanceled,
  // kErrDeadlineExceeded for the timeout, ...).
  [[nodiscard]] Result<Response> Do(const Context& ctx, const Request& req) const;
  // The same; headers the transport adds go into req itself instead of a
  // copy of it.
  [[nodiscard]] Result<Response> Do(const Context& ctx, Request&& req) const;

  const std::shared_ptr<Transport>& GetTransport() const { return transport_; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }
  size_t MaxResponseBody() const { return max_response_body_; }

 private:
  // owned: req itself when the caller gave it up, else null.
  Result<Response> Send(const Context& ctx, const Request& req, Request* owned) const;

  std::shared_ptr<Transport> transport_;
  std::chrono::nanoseconds timeout_;
  size_t max_response_body_;
};

// Receives the response and returns a T; runs on the calling thread.
template <typename T>
using ResponseHandler = std::function<Result<T>(const Response&)>;

// One call to make, as the helpers below and in json.h take it; designated
// initialisers name what differs from the defaults:
//   GetJson<User>(client, ctx, {.url = url, .expected = 200});
// The helpers named after a method (GetJson, Post, ...) send that
// method whatever method says, and those without a body send none.
struct Call {
  // Every member has an initialiser, so that a call naming only some of
  // them draws no missing-initialiser warning.
  std::string method = {};  // empty: GET
  std::string url = {};
  Header headers = {};                   // applied with SetHeaders
  Header extra_headers = {};             // then appended with AddHeaders
  std::optional<std::string> body = {};  // nullopt: no body
  int expected = 0;                      // the status the JSON handler accepts; 0: any
};

namespace detail {
[[nodiscard]] Result<Response> Send(const HttpClient& client, const Context& ctx, Call call);
}  // namespace detail

// Builds the request, applies SetHeaders(headers) then AddHeaders(extra),
// sends it and hands the response to handler. Request and transport errors
// come back unchanged and the handler is not called.
template <typename T>
[[nodiscard]] Result<T> Do(const HttpClient& client, const Context& ctx, Call call,
                           const ResponseHandler<T>& handler) {
  auto resp = detail::Send(client, ctx, std::move(call));
  if (!resp) return Fail(resp.error());
  return handler(*resp);
}

template <typename T>
[[nodiscard]] Result<T> Get(const HttpClient& client, const Context& ctx, Call call,
                            const ResponseHandler<T>& handler) {
  call.method = "GET";
  call.body.reset();
  return Do<T>(client, ctx, std::move(call), handler);
}

template <typename T>
[[nodiscard]] Result<T> Post(const HttpClient& client, const Context& ctx, Call call,
                             const ResponseHandler<T>& handler) {
  call.method = "POST";
  return Do<T>(client, ctx, std::move(call), handler);
}

}  // namespace zelto::httputils
