// A lean agent gateway for benchmarks: HTTP/1.1 on a loopback port, one
// thread per connection, keep-alive, no routing tables and no JSON parsing,
// so that its own cost per request stays small next to the client's.
//
// Gateway (any Authorization is accepted):
//   POST /token                         -> {"token","expires_at"}: an unsigned
//                                       token valid until 2100
//   GET  /agent/connect/<runner>        200 when work is queued, else a long
//                                       poll of --poll-ms, then 204
//   POST /agent/executions/claim-next   -> 200 next execution, 204 when empty
//   POST /agent/executions/<id>/succeeded|failed
//                                       -> 200 {"id","status",<body members>}
// Control:
//   POST /_control/load?n=N&size=S      replaces the queue with N executions
//                                       whose payload is about S bytes
//   GET  /_control/stats                {"claims","marks","failed","waiting",
//                                       "waits","elapsed_ns"}: waiting counts
//                                       the polls in progress, waits all of
//                                       them; elapsed_ns runs from the first
//                                       claim after a load to the N-th mark
//   GET  /_control/latency              {"ns":[...]}: per execution of the
//                                       last load, in mark order, the time
//                                       from its claim answer going out to its
//                                       mark received (what the client spends
//                                       on it, the adapter's round trip
//                                       included)
//
// The first line on standard output is "listening on 127.0.0.1:<port>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/payload.h"
#include "bench/readbuffer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  int64_t loaded = 0;
  int64_t claims = 0;
  int64_t marks = 0;
  int64_t failed = 0;
  int64_t waiting = 0;
  int64_t waits = 0;
  bool started = false;
  Clock::time_point first_claim, last_mark;
  // Indexed by the number in the execution's id "exe_<i>".
  std::vector<Clock::time_point> claim_sent;
  std::vector<int64_t> latency_ns;
};

State g;
int g_poll_ms = 20000;

// The number in an execution id "exe_<i>" at the start of s; 0 when none.
int64_t ExecutionIndex(std::string_view s) {
  if (!s.starts_with("exe_")) return 0;
  int64_t i = 0;
  for (char c : s.substr(4)) {
    if (c < '0' || c > '9') break;
    i = i * 10 + (c - '0');
  }
  return i;
}

std::string ExecutionJson(int64_t i, const std::string& payload) {
  std::string id = "exe_" + std::to_string(i);
  std::string s;
  s.reserve(payload.size() + 320);
  s += R"({"id":")" + id + R"(","execution_event":{"execution_id":")" + id;
  s += R"(","service":{"service_id":"svc-1","service_name":"acme-greeter"},)";
  s += R"("executed_by":"bench","http_request":{"path":"/echo","http_method":"POST"},"payload":)";
  s += payload;
  s += R"(},"runner_id":"r1","status":"running","accepted_at":"2024-05-01T10:00:00Z"})";
  return s;
}

// One connection: reads requests, writes answers, until the peer closes.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { ::close(fd_); }

  void Serve() {
    for (;;) {
      size_t head_end;
      while ((head_end = buf_.View().find("\r\n\r\n", pos_)) == std::string::npos) {
        if (!Fill()) return;
      }
      std::string_view head(buf_.data() + pos_, head_end - pos_);
      size_t body_len = ContentLength(head);
      size_t body_start = head_end + 4;
      while (buf_.size() - body_start < body_len) {
        if (!Fill()) return;
        head = std::string_view(buf_.data() + pos_, head_end - pos_);
      }
      std::string_view body(buf_.data() + body_start, body_len);
      size_t sp1 = head.find(' ');
      size_t sp2 = head.find(' ', sp1 + 1);
      std::string_view method = head.substr(0, sp1);
      std::string_view target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      if (!Handle(method, target, body)) return;
      pos_ = body_start + body_len;
      if (pos_ == buf_.size()) {
        buf_.Clear();
        pos_ = 0;
      }
    }
  }

 private:
  bool Fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.Clear();
      pos_ = 0;
    }
    return buf_.ReadFrom(fd_, kChunk) > 0;
  }

  static size_t ContentLength(std::string_view head) {
    static constexpr std::string_view kName = "\r\ncontent-length:";
    for (size_t i = 0; i + kName.size() <= head.size(); i++) {
      if (strncasecmp(head.data() + i, kName.data(), kName.size()) == 0) {
        return std::strtoull(std::string(head.substr(i + kName.size(), 24)).c_str(), nullptr, 10);
      }
    }
    return 0;
  }

  bool Reply(int status, std::string_view body) {
    const char* reason = status == 200 ? "OK" : status == 204 ? "No Content" : "Not Found";
    char head[160];
    int n = status == 204 ? std::snprintf(head, sizeof head, "HTTP/1.1 204 No Content\r\n\r\n")
                          : std::snprintf(head, sizeof head,
                                          "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\n"
                                          "Content-Length: %zu\r\n\r\n",
                                          status, reason, body.size());
    if (status == 204) body = {};
    return SendAll(std::string_view(head, static_cast<size_t>(n))) && SendAll(body);
  }

  bool SendAll(std::string_view p) {
    while (!p.empty()) {
      ssize_t n = ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      p.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool Handle(std::string_view method, std::string_view target, std::string_view body) {
    if (method == "POST" && target == "/agent/executions/claim-next") {
      std::string e;
      {
        std::lock_guard l(g.mu);
        g.claims++;
        if (g.queue.empty()) return Reply(204, "");
        if (!g.started) {
          g.started = true;
          g.first_claim = Clock::now();
        }
        e = std::move(g.queue.front());
        g.queue.pop_front();
      }
      // Stamped as the answer starts out, not after: a mark on another
      // connection could otherwise arrive before its claim's stamp.
      const int64_t i = ExecutionIndex(std::string_view(e).substr(7));
      {
        std::lock_guard l(g.mu);
        if (i > 0 && static_cast<size_t>(i) < g.claim_sent.size()) g.claim_sent[i] = Clock::now();
      }
      return Reply(200, e);
    }
    static constexpr std::string_view kExec = "/agent/executions/";
    if (method == "POST" && target.starts_with(kExec)) {
      std::string_view rest = target.substr(kExec.size());
      size_t slash = rest.find('/');
      std::string_view id = rest.substr(0, slash);
      std::string_view outcome = rest.substr(slash + 1);
      std::string out;
      out.reserve(body.size() + 64);
      out += R"({"id":")";
      out += id;
      out += R"(","status":")";
      out += outcome;
      out += '"';
      if (body.size() > 2) {
        out += ',';
        out += body.substr(1);
      } else {
        out += '}';
      }
      {
        const auto received = Clock::now();
        const int64_t i = ExecutionIndex(id);
        std::lock_guard l(g.mu);
        if (i > 0 && static_cast<size_t>(i) < g.claim_sent.size()) {
          g.latency_ns.push_back(
              std::chrono::duration_cast<std::chrono::nanoseconds>(received - g.claim_sent[i])
                  .count());
        }
        g.marks++;
        if (outcome != "succeeded") g.failed++;
        if (g.marks == g.loaded) g.last_mark = Clock::now();
      }
      return Reply(200, out);
    }
    if (method == "GET" && target.starts_with("/agent/connect/")) {
      std::unique_lock l(g.mu);
      g.waiting++;
      g.waits++;
      bool work =
          g.cv.wait_for(l, std::chrono::milliseconds(g_poll_ms), [] { return !g.queue.empty(); });
      g.waiting--;
      l.unlock();
      return Reply(work ? 200 : 204, "");
    }
    if (method == "POST" && target == "/token") {
      return Reply(
          200,
          R"({"token":"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJyMSIsImV4cCI6NDEwMjQ0NDgwMH0.c2ln",)"
          R"("expires_at":"2099-01-01T00:00:00Z"})");
    }
    if (method == "POST" && target.starts_with("/_control/load?")) {
      std::string q(target.substr(target.find('?') + 1));
      int64_t n = 0;
      size_t size = 0;
      std::sscanf(q.c_str(), "n=%ld&size=%zu", &n, &size);
      std::string payload = zelto::bench::Payload(size);
      std::deque<std::string> fresh;
      for (int64_t i = 1; i <= n; i++) fresh.push_back(ExecutionJson(i, payload));
      {
        std::lock_guard l(g.mu);
        g.queue = std::move(fresh);
        g.loaded = n;
        g.claims = g.marks = g.failed = 0;
        g.started = false;
        g.claim_sent.assign(static_cast<size_t>(n) + 1, Clock::time_point());
        g.latency_ns.clear();
        g.latency_ns.reserve(static_cast<size_t>(n));
      }
      g.cv.notify_all();
      return Reply(200, "{}");
    }
    if (method == "GET" && target == "/_control/stats") {
      std::lock_guard l(g.mu);
      int64_t ns =
          g.started && g.marks >= g.loaded
              ? std::chrono::duration_cast<std::chrono::nanoseconds>(g.last_mark - g.first_claim)
                    .count()
              : 0;
      char s[256];
      std::snprintf(s, sizeof s,
                    R"({"claims":%ld,"marks":%ld,"failed":%ld,"waiting":%ld,"waits":%ld,)"
                    R"("elapsed_ns":%ld})",
                    g.claims, g.marks, g.failed, g.waiting, g.waits, ns);
      return Reply(200, s);
    }
    if (method == "GET" && target == "/_control/latency") {
      std::string out = R"({"ns":[)";
      {
        std::lock_guard l(g.mu);
        for (size_t i = 0; i < g.latency_ns.size(); i++) {
          if (i > 0) out += ',';
          out += std::to_string(g.latency_ns[i]);
        }
      }
      out += "]}";
      return Reply(200, out);
    }
    return Reply(404, R"({"error":"not found"})");
  }

  static constexpr size_t kChunk = 256 * 1024;
  int fd_;
  zelto::bench::ReadBuffer buf_;
  size_t pos_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], "--poll-ms") == 0) g_poll_ms = std::atoi(argv[++i]);
  }
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("listening on 127.0.0.1:%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([fd] { Conn(fd).Serve(); }).detach();
  }
}
