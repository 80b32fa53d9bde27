// The watch against the kernel's own notifications, in a network namespace
// of the test thread's own (veth interfaces, addresses and routes made with
// ip(8)), so that the machine's network is never touched.
#include "sdk/httputils/network_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zelto::httputils {
namespace {

bool IpOk(const std::string& command) {
  FILE* f = ::popen((command + " 2>&1").c_str(), "r");
  if (f == nullptr) return false;
  std::string out;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  const int status = ::pclose(f);
  EXPECT_EQ(status, 0) << command << ": " << out;
  return status == 0;
}

class PrivateNamespace {
 public:
  PrivateNamespace() : saved_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    entered_ = saved_ >= 0 && ::unshare(CLONE_NEWNET) == 0;
  }
  ~PrivateNamespace() {
    if (entered_) (void)::setns(saved_, CLONE_NEWNET);
    if (saved_ >= 0) ::close(saved_);
  }
  PrivateNamespace(const PrivateNamespace&) = delete;
  PrivateNamespace& operator=(const PrivateNamespace&) = delete;
  bool Entered() const { return entered_; }

 private:
  int saved_;
  bool entered_ = false;
};

// Waits (without a bound that matters: the kernel queues its notifications
// before ip(8) exits) until the watch's socket is readable, then reads it.
uint64_t ReadWhenReadable(NetworkWatch& watch) {
  pollfd p{watch.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1) << "no notification came";
  return watch.Read();
}

TEST(NetworkWatchTest, ReportsTheChangesThatMatterAsTheKernelAnnouncesThem) {
  PrivateNamespace ns;
  ASSERT_TRUE(ns.Entered());
  ASSERT_TRUE(
      IpOk("ip link set lo up && ip link add za type veth peer name zb && "
           "ip link set za up && ip link set zb up && "
           "ip addr add 10.77.0.2/24 dev za && ip route add default via 10.77.0.1 && "
           "ip -6 addr add 2001:db8::2/64 dev za nodad valid_lft 3600 preferred_lft 3600"));
  NetworkWatch watch;
  ASSERT_GE(watch.Fd(), 0);
  const std::vector<std::string> mine = {"10.77.0.2"};
  const std::vector<std::string> loopback = {"127.0.0.1"};

  struct Step {
    const char* command;
    std::string change;  // what the step reports for `mine`; empty: nothing
  } steps[] = {
      {"ip addr add 10.77.0.3/24 dev za", ""},
      {"ip -6 addr change 2001:db8::2/64 dev za nodad valid_lft 7200 preferred_lft 7200", ""},
      {"ip route add 10.88.0.0/16 via 10.77.0.1", ""},
      {"ip route replace default via 10.77.0.9", "default route via 10.77.0.9 dev za replaced"},
      {"ip addr del 10.77.0.3/24 dev za", ""},  // not the address of `mine`
      {"ip addr del 10.77.0.2/24 dev za", "address 10.77.0.2 removed"},
      // The kernel dropped the default route with the address, silently:
      // restoring both is a change again.
      {"ip addr add 10.77.0.2/24 dev za && ip route add default via 10.77.0.9",
       "default route via 10.77.0.9 dev za added"},
      {"ip route del default", "default route via 10.77.0.9 dev za removed"},
  };
  uint64_t seen = watch.Generation();
  for (const auto& s : steps) {
    ASSERT_TRUE(IpOk(s.command));
    const uint64_t now = ReadWhenReadable(watch);
    auto change = watch.ChangeSince(seen, mine);
    if (s.change.empty()) {
      EXPECT_FALSE(change) << s.command << ": " << change->what;
    } else {
      ASSERT_TRUE(change) << s.command;
      EXPECT_EQ(change->what, s.change) << s.command;
      EXPECT_EQ(now, seen + 1) << s.command;
    }
    EXPECT_FALSE(watch.ChangeSince(seen, loopback)) << s.command;
    seen = now;
  }
  // Five changes, the removal of 10.77.0.3 among them: a change for a
  // connection from that address, if there was one.
  EXPECT_EQ(seen, 5u);
}

TEST(NetworkWatchTest, AHandleBehindByMoreThanItRemembersTakesEveryConnectionAsConcerned) {
  PrivateNamespace ns;
  ASSERT_TRUE(ns.Entered());
  ASSERT_TRUE(
      IpOk("ip link add za type veth peer name zb && ip link set za up && "
           "ip link set zb up && ip addr add 10.77.0.2/24 dev za"));
  NetworkWatch watch;
  ASSERT_GE(watch.Fd(), 0);
  std::string batch = "ip route add default via 10.77.0.1";
  for (int metric = 1; metric <= 20; metric++) {
    batch += " && ip route add default via 10.77.0.1 metric " + std::to_string(metric);
  }
  ASSERT_TRUE(IpOk(batch));
  while (watch.Generation() < 21) ReadWhenReadable(watch);
  const std::vector<std::string> unrelated = {"10.77.0.200"};
  auto change = watch.ChangeSince(0, unrelated);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->what, "several changes");
  EXPECT_FALSE(watch.ChangeSince(watch.Generation(), unrelated));
  EXPECT_FALSE(watch.ChangeSince(0, std::vector<std::string>{})) << "no connection, nothing to end";
}

}  // namespace
}  // namespace zelto::httputils
