#include "app/httpserver/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

namespace zelto::httpserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bound on waiting for the server: only ever reached when a test fails.
constexpr auto kWait = 60s;
constexpr const char* kRequest = "GET /cb?code=c HTTP/1.1\r\nHost: localhost:8421\r\n\r\n";

Server::Handler Echo() {
  return [](const Request& r) { return Answer{200, {}, "got " + r.target, nullptr}; };
}

// A blocking socket; connect(2) completes as soon as the kernel queues the
// connection, whether or not the server has accepted it.
int Socket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool ConnectTo(int fd, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

int Connect(int port) {
  int fd = Socket();
  if (fd >= 0 && !ConnectTo(fd, port)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<int64_t>(left, 0));
}

// Everything the server writes until it closes (or the bound runs out).
std::string ReadToEof(int fd) {
  std::string out;
  const auto deadline = Clock::now() + kWait;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, MsLeft(deadline)) <= 0) return out;
    char b[4096];
    ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) return out;
    out.append(b, static_cast<size_t>(n));
  }
}

// "HTTP/1.1 200 OK, got /cb?code=c": the status line and the body.
std::string Summary(const std::string& answer) {
  size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return "no answer";
  return answer.substr(0, answer.find("\r\n")) + ", " + answer.substr(body + 4);
}

// Waits until the server has closed at least `want` of the connections (they
// send nothing themselves); returns how many it had closed.
size_t AwaitClosedByServer(const std::vector<int>& fds, size_t want) {
  std::vector<bool> closed(fds.size());
  size_t count = 0;
  const auto deadline = Clock::now() + kWait;
  while (count < want) {
    std::vector<pollfd> p;
    std::vector<size_t> index;
    for (size_t i = 0; i < fds.size(); i++) {
      if (!closed[i]) {
        p.push_back({fds[i], POLLIN, 0});
        index.push_back(i);
      }
    }
    if (poll(p.data(), p.size(), MsLeft(deadline)) <= 0) break;
    for (size_t k = 0; k < p.size(); k++) {
      if (p[k].revents == 0) continue;
      char b[256];
      if (read(p[k].fd, b, sizeof b) <= 0) {
        closed[index[k]] = true;
        count++;
      }
    }
  }
  return count;
}

// Lowers this process's descriptor limit to what it has open now plus `more`.
void LimitDescriptors(size_t more) {
  size_t open_now = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    open_now++;
  }
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = open_now + more;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) fprintf(stderr, "setrlimit failed\n");
}

TEST(HttpServerTest, ClosesConnectionsThatSendNoRequestHeadInTime) {
  auto s = Server::Listen("127.0.0.1", 0, Echo(), {.idle_timeout = 50ms});
  ASSERT_TRUE(s) << s.error().Message();
  const int port = (*s)->Port();
  ASSERT_GT(port, 0);

  int silent = Connect(port);
  int partial = Connect(port);  // a head that never ends
  ASSERT_TRUE(silent >= 0 && partial >= 0);
  ASSERT_TRUE(SendAll(partial, "GET /cb?code=c HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_EQ(AwaitClosedByServer({silent, partial}, 2), 2u);
  close(silent);
  close(partial);

  // The server goes on answering whole requests.
  int c = Connect(port);
  ASSERT_TRUE(SendAll(c, kRequest));
  EXPECT_EQ(ReadToEof(c),
            "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\ngot /cb?code=c");
  close(c);
}

// An answer the handler leaves for later: the connection waits for it while
// the server goes on serving others, and gets it once given from another
// thread; a connection whose answer never comes gets the handler's own
// answer when its wait is over, or at once when the server shuts down.
TEST(HttpServerTest, LaterAnswers) {
  struct Case {
    std::string name;
    std::chrono::milliseconds wait;
    enum { kGiven, kNeverGiven, kShutdown } end;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"given", 60s, Case::kGiven, "HTTP/1.1 200 OK, given"},
      {"never given", 50ms, Case::kNeverGiven, "HTTP/1.1 200 OK, meanwhile"},
      {"server shut down first", 60s, Case::kShutdown, "HTTP/1.1 200 OK, meanwhile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto later = std::make_shared<LaterAnswer>(c.wait);
    auto s = Server::Listen("127.0.0.1", 0, [&](const Request& r) {
      if (r.target != "/wait") return Answer{200, {}, "got " + r.target, nullptr};
      return Answer{200, {}, "meanwhile", later};
    });
    ASSERT_TRUE(s) << s.error().Message();
    const int port = (*s)->Port();
    int waiting = Connect(port);
    ASSERT_TRUE(SendAll(waiting, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Another request while the first waits.
    int other = Connect(port);
    ASSERT_TRUE(SendAll(other, kRequest));
    EXPECT_EQ(Summary(ReadToEof(other)), "HTTP/1.1 200 OK, got /cb?code=c");
    close(other);
    if (c.end == Case::kGiven) later->Give({200, {}, "given", nullptr});
    if (c.end == Case::kShutdown) (*s)->Shutdown(5s);
    EXPECT_EQ(Summary(ReadToEof(waiting)), c.answer);
    close(waiting);
    s->reset();
    // Given after the server has gone: nothing to wake, nothing breaks.
    later->Give({200, {}, "too late", nullptr});
  }
}

// Idle connections opened before a request, more than the process has
// descriptors for, with the idle timeout out of the way: the server holds a
// few at a time and the oldest give way, so the request behind them is
// answered. Runs in a child process of its own, which lowers its limit.
TEST(HttpServerDeathTest, IdleConnectionsDoNotKeepARequestOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr size_t kIdle = 100;
        const Options options{.idle_timeout = 1h};
        // Room for the idle connections' own ends and a few more, not for
        // the server to accept them all.
        LimitDescriptors(kIdle + options.max_connections + 16);
        auto s = Server::Listen("127.0.0.1", 0, Echo(), options);
        if (!s) _exit(2);
        std::vector<int> idle;
        for (size_t i = 0; i < kIdle; i++) idle.push_back(Connect((*s)->Port()));
        int cb = Connect((*s)->Port());
        std::string answer = cb >= 0 && SendAll(cb, kRequest) ? ReadToEof(cb) : "";
        close(cb);
        const size_t want = kIdle - options.max_connections;
        const size_t closed = AwaitClosedByServer(idle, want);
        fprintf(stderr, "answer: %s\nidle connections closed by the server: %s (%zu)\n",
                Summary(answer).c_str(), closed >= want ? "all but a few" : "too few", closed);
        (*s)->Shutdown(0s);
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "answer: HTTP/1\\.1 200 OK, got /cb\\?code=c\n"
      "idle connections closed by the server: all but a few ");
}

// Out of descriptors, the server cannot accept the connection that is
// waiting: it tries again now and then instead of spinning, and answers as
// soon as a descriptor is free. A wake-up count over a second of waiting
// tells the two apart: a spinning loop wakes thousands of times, a resting
// one about twice per pause.
TEST(HttpServerDeathTest, RestsWhileOutOfDescriptorsAndAnswersOnceOneIsFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LimitDescriptors(16);
        const Options options;
        auto s = Server::Listen("127.0.0.1", 0, Echo(), options);
        if (!s) _exit(2);
        int cb = Socket();  // its descriptor taken before they run out
        std::vector<int> taken;
        for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) taken.push_back(fd);
        const bool exhausted = errno == EMFILE && cb >= 0;
        bool sent = ConnectTo(cb, (*s)->Port()) && SendAll(cb, kRequest);

        const uint64_t before = (*s)->Wakeups();
        const auto start = Clock::now();
        std::this_thread::sleep_for(1s);  // watched, not waited for
        const uint64_t woken = (*s)->Wakeups() - before;
        const auto held =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        const uint64_t allowed = 2 * (held / options.accept_pause + 1) + 2;

        close(taken.back());
        std::string answer = sent ? ReadToEof(cb) : "";
        fprintf(stderr,
                "descriptors exhausted: %d\nwoken: %s (%llu times in %lld ms)\nanswer: %s\n",
                exhausted, woken <= allowed ? "now and then" : "all the time",
                static_cast<unsigned long long>(woken), static_cast<long long>(held.count()),
                Summary(answer).c_str());
        (*s)->Shutdown(0s);
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "descriptors exhausted: 1\nwoken: now and then \\(.*\nanswer: HTTP/1\\.1 200 OK, got "
      "/cb\\?code=c\n");
}

}  // namespace
}  // namespace zelto::httpserver
