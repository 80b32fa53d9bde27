// The interactive commands against a platform whose answer never ends: the
// request fails at the interactive client's limit on answers, naming the
// URL, and the transfer stops there instead of being buffered whole.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <thread>

#include "e2e/devplatform_fixture.h"
#include "e2e/harness.h"

namespace zelto::e2e {
namespace {

// A platform API whose namespace list is `total` bytes of a JSON array,
// streamed without a length.
class EndlessPlatform {
 public:
  explicit EndlessPlatform(size_t total) {
    server_.Get("/permissions/resources/Namespace",
                [this, total](const httplib::Request&, httplib::Response& r) {
                  r.set_chunked_content_provider(
                      "application/json",
                      [this, total](size_t offset, httplib::DataSink& sink) {
                        if (offset >= total) {
                          sink.done();
                          return true;
                        }
                        std::string piece = offset == 0 ? "[" : "";
                        while (piece.size() < (64 << 10)) {
                          piece += R"({"id":"n","name":"team","permission":"owner"},)";
                        }
                        if (!sink.write(piece.data(), piece.size())) return false;
                        sent_ += piece.size();
                        return true;
                      },
                      [this](bool success) { finished_.set_value(success); });
                });
    server_.set_write_timeout(5, 0);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~EndlessPlatform() {
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits for the answer to end; true when it was sent whole.
  bool Finished() { return finished_.get_future().get(); }
  size_t Sent() const { return sent_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::atomic<size_t> sent_{0};
  std::promise<bool> finished_;
};

TEST(AnswerSizeTest, InitStopsAtTheLimitOfItsClient) {
  DevPlatform tokens({});  // mints the session token
  ASSERT_TRUE(tokens.Ok());
  constexpr size_t kTotal = 100 << 20;
  EndlessPlatform platform(kTotal);
  testutil::TempDir home, project;
  std::string url = platform.Url();
  RunResult r = RunBinary(
      {"init", "--zelto-url", url, "--control-plane-url", url + "/service/zelto/service-manager",
       "--gateway-url", url, "--no-browser", "--no-keychain"},
      home.Path(), {{"ZELTO_SESSION_TOKEN", tokens.Session("carol")}}, "1\n", project.Path());
  bool finished = platform.Finished();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("error: init failed  err=list namespaces: GET \"" + url +
                              "/permissions/resources/Namespace\": response body larger than "
                              "16777216 bytes\n"))
      << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(finished) << "the whole answer was sent";
  EXPECT_LT(platform.Sent(), kTotal / 2);
}

}  // namespace
}  // namespace zelto::e2e
