// A client's limit on response bodies against a real server that streams
// more than it allows: the request fails naming the URL and the limit, and
// the transfer stops as soon as the limit is passed instead of buffering the
// whole answer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "sdk/httputils/http.h"
#include "sdk/testutil/loopback.h"

namespace zelto::httputils {
namespace {

constexpr size_t kChunk = 64 << 10;

// Serves GET /stream?bytes=N[&length=1]: N bytes in 64 KiB pieces, with a
// Content-Length when length=1, chunked otherwise. Records how many bytes it
// managed to hand to the connection and whether it got to the end.
class StreamingServer {
 public:
  StreamingServer() {
    server_.Server().Get("/stream", [this](const httplib::Request& q, httplib::Response& r) {
      size_t total = std::stoull(q.get_param_value("bytes"));
      auto provide = [this, total](size_t offset, httplib::DataSink& sink) {
        if (offset >= total) {
          sink.done();
          return true;
        }
        size_t n = std::min(kChunk, total - offset);
        std::string piece(n, 'x');
        // False once the client has gone: the server stops there.
        if (!sink.write(piece.data(), piece.size())) return false;
        sent_ += n;
        return true;
      };
      auto released = [this](bool success) { finished_.set_value(success); };
      if (q.get_param_value("length") == "1") {
        r.set_content_provider(
            total, "application/octet-stream",
            [provide](size_t offset, size_t, httplib::DataSink& sink) {
              return provide(offset, sink);
            },
            released);
      } else {
        r.set_chunked_content_provider("application/octet-stream", provide, released);
      }
    });
    server_.Start();
  }

  std::string Url(size_t bytes, bool length) const {
    return server_.Url("/stream?bytes=" + std::to_string(bytes) + (length ? "&length=1" : ""));
  }
  // Waits for the answer to end; true when it was sent to its end.
  bool Finished() { return finished_.get_future().get(); }
  size_t Sent() const { return sent_; }

 private:
  testutil::LoopbackServer server_;
  std::atomic<size_t> sent_{0};
  std::promise<bool> finished_;
};

TEST(ResponseBodyLimit, AnswersOverTheLimitFailAndStopEarly) {
  constexpr size_t kLimit = 1 << 20;
  constexpr size_t kHuge = 256 << 20;
  struct Case {
    std::string name;
    size_t limit;  // the client's; 0: none
    size_t bytes;
    bool length;  // a Content-Length announced
    bool fails;
  } cases[] = {
      {"chunked, over the limit", kLimit, kHuge, false, true},
      {"announced length over the limit", kLimit, kHuge, true, true},
      {"one byte over the limit", kLimit, kLimit + 1, true, true},
      {"exactly the limit", kLimit, kLimit, true, false},
      {"no limit", 0, 2 * kLimit, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingServer server;
    // Its own transport, so that no connection outlives the server.
    HttpClient client(std::make_shared<CurlTransport>(), std::chrono::seconds(60), c.limit);
    EXPECT_EQ(client.MaxResponseBody(), c.limit);
    std::string url = server.Url(c.bytes, c.length);
    // User-info in the URL stays out of the message.
    std::string with_secret = "http://user:hunter2@" + url.substr(std::string("http://").size());
    auto resp = client.Do(Context::Background(), *NewRequest("GET", with_secret));
    bool finished = server.Finished();
    if (!c.fails) {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->body.size(), c.bytes);
      EXPECT_TRUE(finished);
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(),
              "GET \"http://***@" + url.substr(7) + "\": response body larger than 1048576 bytes");
    EXPECT_TRUE(Is(resp.error(), kErrResponseTooLarge));
    if (c.bytes == kHuge) {
      // The client went away long before the end; what the server got out
      // is bounded by the limit and the sockets' buffers, not by the answer.
      EXPECT_FALSE(finished);
      EXPECT_LT(server.Sent(), kHuge / 4) << "sent " << server.Sent();
    }
  }
}

// A request may carry a lower limit of its own; the client's applies to
// requests without one or with a higher one.
TEST(ResponseBodyLimit, TheLowerOfRequestAndClientLimitsApplies) {
  struct Case {
    size_t client, request;
    size_t body;
    bool fails;
  } cases[] = {
      {0, 1000, 1001, true},    {1000, 0, 1001, true},     {1000, 5000, 1001, true},
      {5000, 1000, 1001, true}, {5000, 1000, 1000, false}, {0, 0, 100000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.client) + " / " + std::to_string(c.request));
    StreamingServer server;
    HttpClient client(std::make_shared<CurlTransport>(), std::chrono::seconds(60), c.client);
    auto req = NewRequest("GET", server.Url(c.body, false));
    ASSERT_TRUE(req);
    req->max_response_body = c.request;
    auto resp = client.Do(Context::Background(), *req);
    (void)server.Finished();
    EXPECT_EQ(!resp, c.fails) << (resp ? "" : resp.error().Message());
  }
}

}  // namespace
}  // namespace zelto::httputils
