// What an enrollment leaves behind when it cannot finish: a credential store
// it cannot write stops it before anything is created on the platform, and
// values the platform answers with that are of no use (an empty runner ID or
// API token) are neither cached nor reported as an enrollment.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/keychain/secret_service_testenv.h"
#include "e2e/devplatform_fixture.h"
#include "e2e/harness.h"

namespace zelto::e2e {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// A loopback proxy in front of the platform that hands every request on and
// lets the test rewrite an answer's body.
class RewritingProxy {
 public:
  // Given the request's method and path and the platform's answer, the body
  // to send instead, or nullopt to pass the answer on unchanged.
  using Rewrite = std::function<std::optional<std::string>(
      const std::string& method, const std::string& path, int status, const std::string& body)>;

  RewritingProxy(int platform_port, Rewrite rewrite)
      : platform_port_(platform_port), rewrite_(std::move(rewrite)) {
    auto forward = [this](const httplib::Request& q, httplib::Response& r) { Forward(q, r); };
    server_.Get(".*", forward);
    server_.Post(".*", forward);
    server_.Delete(".*", forward);
    server_.set_read_timeout(5, 0);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~RewritingProxy() {
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Forward(const httplib::Request& q, httplib::Response& r) {
    httplib::Client c("127.0.0.1", platform_port_);
    httplib::Headers headers;
    for (const char* name : {"Authorization", "Content-Type"}) {
      if (q.has_header(name)) headers.emplace(name, q.get_header_value(name));
    }
    std::string target = q.target.empty() ? q.path : q.target;
    httplib::Result a = q.method == "GET" ? c.Get(target, headers)
                        : q.method == "POST"
                            ? c.Post(target, headers, q.body, q.get_header_value("Content-Type"))
                            : c.Delete(target, headers);
    if (!a) {
      r.status = 502;
      return;
    }
    r.status = a->status;
    std::string body = a->body;
    if (auto changed = rewrite_(q.method, q.path, a->status, body)) body = *changed;
    r.set_content(body, a->get_header_value("Content-Type"));
  }

  int platform_port_;
  Rewrite rewrite_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
};

class EnrollStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.Ok());
    fs::create_directories(project_.Path());
  }

  // The agent's directory under a home.
  static std::string AgentDir(const std::string& home) {
    return home + "/.zelto/zelto-service-agent";
  }

  // The runners the platform keeps, from its state file.
  size_t Runners() {
    Json state = Json::parse(testutil::ReadFile(state_.File("state.json")), nullptr, false);
    EXPECT_TRUE(state.is_object()) << "the platform's state file";
    return state.is_object() ? state.at("runners").size() : 0;
  }

  // "METHOD path" of each platform request from index `from` on.
  std::vector<std::string> PlatformRequests(size_t from = 0) {
    std::vector<std::string> out;
    Json log = platform_.PlatformRequests();
    for (size_t i = from; i < log.size(); i++) {
      out.push_back(log[i]["method"].get<std::string>() + " " + log[i]["path"].get<std::string>());
    }
    return out;
  }

  // An enrollment of dev/billing with a session token and --no-browser,
  // against `url` for the platform API and the control plane.
  RunResult Enroll(const std::string& home, const std::string& url, Env env = {},
                   bool no_keychain = true) {
    std::vector<std::string> a = {"enroll",
                                  "--zelto-url",
                                  url,
                                  "--control-plane-url",
                                  url + "/service/zelto/service-manager",
                                  "--gateway-url",
                                  url,
                                  "--namespace",
                                  "dev",
                                  "--name",
                                  "billing",
                                  "--invoker",
                                  "pyzelto",
                                  "--no-browser"};
    if (no_keychain) a.push_back("--no-keychain");
    env.emplace("ZELTO_SESSION_TOKEN", platform_.Session("developer"));
    return RunBinary(a, home, env, "", project_.Path());
  }

  testutil::TempDir state_;
  DevPlatform platform_{{"--state", state_.File("state.json")}};
  testutil::TempDir project_;
};

// A home whose tmpfs is full: the files that take no room (directories,
// empty lock files) can still be made, but nothing can be written. The mount
// lives in a mount namespace of this test's process alone, so nobody else
// sees it and it goes when the process ends.
class FullHome {
 public:
  FullHome() {
    static bool own_namespace = [] {
      return ::unshare(CLONE_NEWNS) == 0 &&
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    if (!own_namespace) {
      error_ = std::string("private mount namespace: ") + std::strerror(errno);
      return;
    }
    if (::mount("tmpfs", dir_.Path().c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
      error_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    fs::create_directories(AgentDir());
    // Filled to the last byte.
    FILE* f = std::fopen((dir_.Path() + "/filler").c_str(), "w");
    std::string block(4096, 'x');
    while (f != nullptr && std::fwrite(block.data(), 1, block.size(), f) == block.size() &&
           std::fflush(f) == 0) {
    }
    if (f != nullptr) std::fclose(f);
  }
  ~FullHome() {
    if (mounted_) ::umount2(dir_.Path().c_str(), MNT_DETACH);
  }

  const std::string& Error() const { return error_; }
  std::string Path() const { return dir_.Path(); }
  std::string AgentDir() const { return dir_.Path() + "/.zelto/zelto-service-agent"; }

 private:
  testutil::TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

// Each way the store's write path can fail stops the enrollment before its
// first platform request, so no runner is left on the platform without its
// ID cached here; the store is left as it was.
TEST_F(EnrollStoreTest, AStoreThatCannotBeWrittenStopsEnrollmentBeforeThePlatform) {
  ASSERT_EQ(geteuid(), 0u) << "mounting the full tmpfs needs root";
  struct Case {
    std::string name;
    // Prepares the home; returns the cause the failure must end with.
    std::function<std::string(const std::string& home)> prepare;
    bool full_disk;
  } cases[] = {
      {"a FIFO planted at the store's lock",
       [](const std::string& home) {
         std::string lock = AgentDir(home) + "/credentials.json.lock";
         EXPECT_EQ(::mkfifo(lock.c_str(), 0600), 0);
         return "open lock file: open " + lock + ": not a regular file";
       },
       false},
      {"a symbolic link planted at the store's lock",
       [](const std::string& home) {
         std::string lock = AgentDir(home) + "/credentials.json.lock";
         testutil::WriteFile(home + "/elsewhere", "");
         fs::create_symlink(home + "/elsewhere", lock);
         return "open lock file: open " + lock + ": not a regular file";
       },
       false},
      {"a full disk",
       [](const std::string& home) {
         return "write credentials fallback: write tmp file: write " + AgentDir(home) +
                "/credentials.json.tmp-";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir plain;
    std::optional<FullHome> full;
    std::string home = plain.Path();
    if (c.full_disk) {
      full.emplace();
      ASSERT_EQ(full->Error(), "");
      home = full->Path();
    } else {
      fs::create_directories(AgentDir(home));
    }
    std::string cause = c.prepare(home);

    size_t runners = Runners();
    size_t before = platform_.PlatformRequests().size();
    RunResult r = Enroll(home, platform_.Url());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::string failed =
        "error: enrollment failed  component=enroll  err=credential store not writable: ";
    size_t at = r.out.find(failed);
    EXPECT_NE(at, std::string::npos) << r.out;
    if (at != std::string::npos) {
      EXPECT_EQ(r.out.compare(at + failed.size(), cause.size(), cause), 0) << r.out;
    }
    EXPECT_EQ(r.out.find("Enrolled service"), std::string::npos) << r.out;
    EXPECT_EQ(PlatformRequests(before), std::vector<std::string>{}) << "nothing was asked";
    EXPECT_EQ(Runners(), runners) << "no runner was created";
    EXPECT_FALSE(fs::exists(AgentDir(home) + "/credentials.json"));
    EXPECT_FALSE(fs::exists(project_.File("zelto.service.json")));
    // No probe file is left behind.
    for (const auto& e : fs::directory_iterator(AgentDir(home))) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}

// With a keyring that answers, the runner ID and the tokens go there and
// the file store is never written: a lock planted there does not matter.
TEST_F(EnrollStoreTest, AKeyringUserIsNotStoppedByAnUnusableFileStore) {
  std::string error;
  auto& service = keychain::testenv::SharedSecretService(&error);
  ASSERT_EQ(error, "");
  using keychain::testenv::PrivateSecretService;
  for (const char* user : {"__runner__", "__self__"}) {
    PrivateSecretService::Clear("zelto-service-agent", user);
  }
  testutil::TempDir home;
  fs::create_directories(AgentDir(home.Path()));
  ASSERT_EQ(::mkfifo((AgentDir(home.Path()) + "/credentials.json.lock").c_str(), 0600), 0);

  size_t runners = Runners();
  RunResult r = Enroll(home.Path(), platform_.Url(),
                       {{"DBUS_SESSION_BUS_ADDRESS", service.Address()}}, false);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto runner = PrivateSecretService::Lookup("zelto-service-agent", "__runner__");
  ASSERT_TRUE(runner.has_value());
  EXPECT_NE(r.out.find("  runner_id      : " + *runner + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(Runners(), runners + 1);
  EXPECT_FALSE(fs::exists(AgentDir(home.Path()) + "/credentials.json"));
}

// A runner or API token that the platform answers with an empty value is
// reported as the failure it is: nothing empty is cached, no summary is
// printed, and the exit code says the enrollment failed.
TEST_F(EnrollStoreTest, EmptyValuesFromThePlatformAreRefusedNotCached) {
  struct Case {
    std::string name;
    std::string method, path;  // the answer to empty (a path ending in "/": any below it)
    std::string member;        // its member that becomes ""
    std::string error;
    std::vector<std::string> cached;  // the store's users afterwards
  } cases[] = {
      {"an empty runner ID",
       "POST",
       "/service/zelto/service-manager/runners",
       "id",
       "resolve runner ID: create runner: control plane returned an empty runner id",
       {}},
      {"an empty API token",
       "POST",
       "/v2/auth/apitoken/",
       "token",
       "resolve api token: create api token: platform returned an empty token",
       {"__runner__"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RewritingProxy proxy(
        std::stoi(platform_.Url().substr(platform_.Url().rfind(':') + 1)),
        [&](const std::string& method, const std::string& path, int status,
            const std::string& body) -> std::optional<std::string> {
          bool below = c.path.ends_with("/") && path.starts_with(c.path);
          if (method != c.method || (path != c.path && !below) || status / 100 != 2) {
            return std::nullopt;
          }
          Json j = Json::parse(body, nullptr, false);
          if (!j.is_object()) return std::nullopt;
          j[c.member] = "";
          return j.dump();
        });
    testutil::TempDir home;
    RunResult r = Enroll(home.Path(), proxy.Url());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("error: enrollment failed  component=enroll  err=" + c.error + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Enrolled service"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("enrolled service"), std::string::npos) << r.out;

    std::vector<std::string> cached;
    std::string text = testutil::ReadFile(AgentDir(home.Path()) + "/credentials.json");
    if (!text.empty()) {
      const Json entries = Json::parse(text);
      for (const auto& [k, v] : entries.items()) {
        EXPECT_NE(v.get<std::string>(), "") << k;
        cached.push_back(k.substr(k.find('\0') + 1));
      }
    }
    EXPECT_EQ(cached, c.cached);
    EXPECT_FALSE(fs::exists(project_.File("zelto.service.json")));
  }
}

}  // namespace
}  // namespace zelto::e2e
