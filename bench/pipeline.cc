// The two ends of the end-to-end benchmark, in one program:
//
//   bench_pipeline echo
//       A fast echo adapter on standard input and output: answers the hello,
//       and each execution request with a result whose response is the
//       request's payload, found by position (no JSON parsing).
//   bench_pipeline adapter [--error-every K] -- <agent command...>
//       Spawns the agent as an adapter would (its standard streams on pipes of
//       the default size), serves it as the echo adapter until it closes its
//       output, and prints {"exit_code","maxrss_kb","cpu_ms"} for it. With
//       --error-every K, every K-th execution is answered with a reply of
//       type "error" instead, as a service rejecting bad input does.
//   bench_pipeline floor [--validate] <port>
//       The floor: what one execution costs at least. Over one kept-alive
//       connection it claims, hands the event to a child echo adapter over
//       pipes and marks the result, with no other work, until the queue is
//       empty. With --validate it also checks every JSON document it receives
//       (the claim's answer, the adapter's reply, the mark's answer) with
//       simdjson's DOM parser, the fastest validator packaged for Debian: the
//       least an agent that must reject malformed input can do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/readbuffer.h"

namespace {

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(2);
}

bool WriteAll(int fd, std::vector<iovec> iov) {
  size_t i = 0;
  while (i < iov.size()) {
    ssize_t n = ::writev(fd, iov.data() + i, static_cast<int>(iov.size() - i));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<size_t>(n);
    while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
    if (i < iov.size()) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
    }
  }
  return true;
}

iovec Io(std::string_view s) { return {const_cast<char*>(s.data()), s.size()}; }

// Reads newline-terminated lines; each byte is searched once.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its newline; false at the end of the input.
  // Bytes readable from the start of the last line (buffer slack included).
  size_t Readable() const { return buf_.Capacity(); }
  bool Next(std::string_view* line) {
    if (start_ > 0) {
      buf_.EraseFront(start_);
      scanned_ -= start_;
      start_ = 0;
    }
    for (;;) {
      size_t nl = buf_.View().find('\n', scanned_);
      if (nl != std::string::npos) {
        *line = buf_.View().substr(0, nl);
        start_ = scanned_ = nl + 1;
        return true;
      }
      scanned_ = buf_.size();
      ssize_t n = buf_.ReadFrom(fd_, kChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
    }
  }

 private:
  static constexpr size_t kChunk = 1 << 20;
  int fd_;
  zelto::bench::ReadBuffer buf_;
  size_t start_ = 0, scanned_ = 0;
};

// Every error_every-th execution gets an error reply (0: none).
long g_error_every = 0;
long g_executions = 0;

// Answers one request line on out; false when it cannot be answered.
bool EchoLine(std::string_view line, int out) {
  static constexpr std::string_view kIdPrefix = R"({"event":{"execution_id":")";
  static constexpr std::string_view kPayload = R"("payload":)";
  static constexpr std::string_view kSuffix = R"(},"type":"execution"})";
  if (line.starts_with(R"({"protocol_version")")) {
    return WriteAll(out, {Io("{\"type\":\"hello_ack\",\"protocol_version\":1}\n")});
  }
  if (!line.starts_with(kIdPrefix) || !line.ends_with(kSuffix)) return false;
  std::string_view id = line.substr(kIdPrefix.size());
  id = id.substr(0, id.find('"'));
  size_t p = line.find(kPayload);
  if (p == std::string_view::npos) return false;
  std::string_view payload =
      line.substr(p + kPayload.size(), line.size() - kSuffix.size() - p - kPayload.size());
  if (g_error_every > 0 && ++g_executions % g_error_every == 0) {
    return WriteAll(out, {Io(R"({"type":"error","execution_id":")"), Io(id),
                          Io(R"(","message":"rejected by the service"})"
                             "\n")});
  }
  return WriteAll(out, {Io(R"({"type":"result","execution_id":")"), Io(id), Io(R"(","response":)"),
                        Io(payload), Io("}\n")});
}

void ServeEcho(int in, int out) {
  LineReader r(in);
  std::string_view line;
  while (r.Next(&line)) {
    if (!EchoLine(line, out)) {
      std::fprintf(stderr, "bench echo: cannot answer a line of %zu bytes\n", line.size());
      std::exit(2);
    }
  }
}

struct Child {
  pid_t pid;
  int to;    // the child's standard input
  int from;  // the child's standard output
};

Child Spawn(char** argv, bool big_pipes) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) Die("pipe");
  if (big_pipes) {
    ::fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
  }
  pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::execvp(argv[0], argv);
    std::perror("exec");
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  return {pid, in[1], out[0]};
}

int RunAdapter(char** argv) {
  Child c = Spawn(argv, false);
  ServeEcho(c.from, c.to);
  ::close(c.to);
  int status = 0;
  rusage ru{};
  ::wait4(c.pid, &status, 0, &ru);
  const double cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
                        (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  std::printf("{\"exit_code\":%d,\"maxrss_kb\":%ld,\"cpu_ms\":%.3f}\n",
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ru.ru_maxrss,
              cpu_ms);
  return 0;
}

// One HTTP/1.1 exchange at a time over a kept-alive connection.
class Http {
 public:
  explicit Http(int port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  // Sends a POST whose body is the concatenation of parts; returns the status
  // and leaves the answer's body in body().
  int Post(std::string_view path, std::vector<std::string_view> parts) {
    size_t len = 0;
    for (auto p : parts) len += p.size();
    char head[512];
    int n = std::snprintf(head, sizeof head,
                          "POST %.*s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept: */*\r\n"
                          "Authorization: Bearer bench-token\r\n"
                          "Content-Type: application/json\r\nContent-Length: %zu\r\n\r\n",
                          static_cast<int>(path.size()), path.data(), port_, len);
    std::vector<iovec> iov{Io(std::string_view(head, static_cast<size_t>(n)))};
    for (auto p : parts) iov.push_back(Io(p));
    if (!WriteAll(fd_, std::move(iov))) Die("send");
    return ReadAnswer();
  }

  std::string_view Body() const { return buf_.View().substr(body_start_, body_len_); }
  // Bytes readable from the start of body() (buffer slack included).
  size_t BodyReadable() const { return buf_.Capacity() - body_start_; }

 private:
  int ReadAnswer() {
    buf_.Clear();
    size_t head_end;
    while ((head_end = buf_.View().find("\r\n\r\n")) == std::string::npos) Fill();
    // The head ends in "\r\n\r\n", so each number below is followed by a
    // byte that stops its parse inside the buffer.
    int status = std::atoi(buf_.data() + 9);
    body_len_ = 0;
    for (size_t i = buf_.View().find("\r\n"); i < head_end; i = buf_.View().find("\r\n", i + 2)) {
      if (strncasecmp(buf_.data() + i + 2, "content-length:", 15) == 0) {
        body_len_ = std::strtoull(buf_.data() + i + 17, nullptr, 10);
      }
    }
    body_start_ = head_end + 4;
    while (buf_.size() < body_start_ + body_len_) Fill();
    return status;
  }
  void Fill() {
    if (buf_.ReadFrom(fd_, kChunk) <= 0) Die("read answer");
  }

  static constexpr size_t kChunk = 1 << 20;
  int port_;
  int fd_;
  zelto::bench::ReadBuffer buf_;
  size_t body_start_ = 0, body_len_ = 0;
};

// Validates each document handed to it, reusing the parser's buffers.
class Validator {
 public:
  // capacity: how many bytes are readable from the document's start, its
  // buffer's slack included; when that leaves simdjson its padding, the
  // document is parsed in place instead of being copied first.
  void Check(std::string_view doc, size_t capacity) {
    const bool padded = capacity >= doc.size() + simdjson::SIMDJSON_PADDING;
    auto r = parser_.parse(doc.data(), doc.size(), !padded);
    if (r.error()) {
      std::fprintf(stderr, "bench floor: invalid JSON document of %zu bytes: %s\n", doc.size(),
                   simdjson::error_message(r.error()));
      std::exit(2);
    }
  }

 private:
  simdjson::dom::parser parser_;
};

int RunFloor(int port, bool validate, char* self) {
  char echo[] = "echo";
  char* argv[] = {self, echo, nullptr};
  Child c = Spawn(argv, true);
  if (!WriteAll(c.to, {Io(R"({"protocol_version":1,"type":"hello"})"
                          "\n")})) {
    Die("hello");
  }
  LineReader replies(c.from);
  std::string_view line;
  if (!replies.Next(&line)) Die("hello reply");

  Validator v;
  Http http(port);
  static constexpr std::string_view kEvent = R"("execution_event":)";
  static constexpr std::string_view kRunner = R"(,"runner_id":)";
  static constexpr std::string_view kResponse = R"("response":)";
  for (;;) {
    int st = http.Post("/agent/executions/claim-next", {R"({"runner_id":"r1"})"});
    if (st == 204) break;
    if (st != 200) Die("claim");
    std::string_view e = http.Body();
    if (validate) v.Check(e, http.BodyReadable());
    std::string_view id = e.substr(7);
    id = id.substr(0, id.find('"'));
    size_t from = e.find(kEvent) + kEvent.size();
    std::string_view event = e.substr(from, e.rfind(kRunner) - from);
    if (!WriteAll(c.to, {Io(R"({"event":)"), Io(event), Io(",\"type\":\"execution\"}\n")})) {
      Die("write request");
    }
    if (!replies.Next(&line)) Die("read reply");
    if (validate) v.Check(line, replies.Readable());
    size_t r = line.find(kResponse) + kResponse.size();
    std::string_view response = line.substr(r, line.size() - 1 - r);
    std::string path = "/agent/executions/" + std::string(id) + "/succeeded";
    if (http.Post(path, {R"({"execution_response":)", response, "}"}) != 200) Die("mark");
    if (validate) v.Check(http.Body(), http.BodyReadable());
  }
  ::close(c.to);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "echo") {
    ServeEcho(STDIN_FILENO, STDOUT_FILENO);
    return 0;
  }
  if (mode == "adapter" && argc > 5 && std::string_view(argv[2]) == "--error-every" &&
      std::string_view(argv[4]) == "--") {
    g_error_every = std::atol(argv[3]);
    return RunAdapter(argv + 5);
  }
  if (mode == "adapter" && argc > 3 && std::string_view(argv[2]) == "--") {
    return RunAdapter(argv + 3);
  }
  if (mode == "floor" && argc > 3 && std::string_view(argv[2]) == "--validate") {
    return RunFloor(std::atoi(argv[3]), true, argv[0]);
  }
  if (mode == "floor" && argc > 2) return RunFloor(std::atoi(argv[2]), false, argv[0]);
  std::fprintf(
      stderr,
      "usage: %s echo | adapter [--error-every K] -- <command...> | floor [--validate] <port>\n",
      argv[0]);
  return 2;
}
