#include "app/invoke/pyzelto.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelto::invoke {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHello = "{\"protocol_version\":1,\"type\":\"hello\"}\n";
constexpr std::string_view kAck = "{\"type\":\"hello_ack\",\"protocol_version\":1}\n";

// Log lines of the link, as the JSON handler writes them.
class Logs {
 public:
  log::Logger Logger() {
    return log::Logger(std::make_shared<log::JsonHandler>(
        [this](std::string_view line) {
          std::lock_guard l(mu_);
          lines_.emplace_back(line);
          return Error();
        },
        log::Level::kDebug));
  }
  bool Contains(std::string_view text) {
    std::lock_guard l(mu_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A link over two real pipes, with the adapter's side played by a script on
// its own thread.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a peer writing after the link is gone gets EPIPE
    ASSERT_EQ(::pipe2(to_agent_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_agent_, O_CLOEXEC), 0);
    std::tie(run_ctx_, cancel_run_) = Context::WithCancel(Context::Background());
  }

  void TearDown() override {
    link_.reset();
    CloseFd(from_agent_[1]);  // the peer's reads end
    CloseFd(to_agent_[0]);
    if (peer_.joinable()) peer_.join();
    CloseFd(from_agent_[0]);
    CloseFd(to_agent_[1]);
  }

  static void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  PyzeltoOptions Options(std::chrono::nanoseconds hello_timeout = 10s) {
    return PyzeltoOptions{to_agent_[0], from_agent_[1], hello_timeout};
  }

  Error Connect(CancelFunc cancel = nullptr, std::chrono::nanoseconds hello_timeout = 10s) {
    if (!cancel) cancel = cancel_run_;
    auto link = NewPyzeltoInvoker(run_ctx_, cancel, logs_.Logger(), Options(hello_timeout));
    if (!link) return link.error();
    link_ = std::move(*link);
    return Error();
  }

  void Peer(std::function<void()> script) { peer_ = std::thread(std::move(script)); }

  // Peer side: the next request line with its newline; nullopt at the end.
  std::optional<std::string> ReadRequest() {
    for (;;) {
      size_t nl = peer_buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = peer_buf_.substr(0, nl + 1);
        peer_buf_.erase(0, nl + 1);
        std::lock_guard l(mu_);
        requests_.push_back(line);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(from_agent_[0], chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      peer_buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  void Send(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(to_agent_[1], text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Peer side: answers each request with the next reply.
  void Answer(std::vector<std::string> replies) {
    for (const auto& r : replies) {
      if (!ReadRequest()) return;
      Send(r);
    }
  }

  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

  int to_agent_[2] = {-1, -1};
  int from_agent_[2] = {-1, -1};
  Context run_ctx_;
  CancelFunc cancel_run_;
  Logs logs_;
  std::unique_ptr<PyzeltoInvoker> link_;
  std::thread peer_;
  std::string peer_buf_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

models::ExecutionEvent Event(std::string id) {
  models::ExecutionEvent e;
  e.execution_id = std::move(id);
  e.service = models::Service{"s1", "acme-billing"};
  return e;
}

TEST_F(LinkTest, HelloAcceptedAndLogged) {
  Peer([&] { Answer({std::string(kAck)}); });
  ASSERT_FALSE(Connect());
  peer_.join();
  EXPECT_EQ(Requests(), std::vector<std::string>{std::string(kHello)});
  EXPECT_FALSE(run_ctx_.Done());
}

TEST_F(LinkTest, HelloOutcomes) {
  struct Case {
    std::string reply;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"  {\"type\":\"hello_ack\",\"protocol_version\":1,\"extra\":[1]}\r\n", ""},
      {"{\"type\":\"hello_ack\",\"protocol_version\":2}\n",
       "unsupported protocol version 2; this agent speaks 1"},
      {"{\"type\":\"hello_ack\"}\n", "unsupported protocol version 0; this agent speaks 1"},
      {"{\"type\":\"error\",\"message\":\"service failed to import\"}\n",
       "service failed to import"},
      {"{\"type\":\"result\"}\n", "unexpected reply type: result"},
      {"\n", "parse hello response: unexpected end of JSON input"},
      {"hello\n",
       "parse hello response: invalid character at offset 0 looking for beginning of value"},
      {"{\"type\":\"hello_ack\",\"protocol_version\":\"1\"}\n",
       "parse hello response: protocol_version: cannot decode string as integer"},
      {"{\"type\":\"hello_ack\",\"protocol_version\":1.5}\n",
       "parse hello response: protocol_version: cannot decode number 1.5 as integer"},
      {"[1]\n", "parse hello response: cannot decode array as hello reply"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    Peer([&] { Answer({c.reply}); });
    Error err = Connect();
    EXPECT_EQ(err.Message(), c.want) << c.reply;
  }
}

TEST_F(LinkTest, HelloDeadline) {
  Peer([&] { ReadRequest(); });  // reads the hello, never answers
  Error err = Connect(nullptr, 20ms);
  EXPECT_EQ(err.Message(), "hello handshake: context deadline exceeded");
  EXPECT_TRUE(Is(err, kErrDeadlineExceeded));
  EXPECT_FALSE(run_ctx_.Done());  // only the handshake's deadline ended
}

TEST_F(LinkTest, InputEndsDuringHello) {
  struct Case {
    std::string sent;  // before the input ends
    bool cancels_run;  // the link's cancel operation cancels the run context
    std::string want;
  };
  const Case cases[] = {
      {"", true, "hello handshake: context canceled"},
      {"", false, "hello handshake: pyzelto ipc stream closed"},
      {"{\"type\":\"hello_ack\",\"protocol_version\":1", true,
       "parse hello response: unexpected end of JSON input"},
      {"{\"type\":\"hello_ack\",\"protocol_version\":1}", true, ""},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    Peer([&] {
      ReadRequest();
      Send(c.sent);
      CloseFd(to_agent_[1]);
    });
    int cancels = 0;
    Error err = Connect(c.cancels_run ? cancel_run_ : CancelFunc([&] { cancels++; }));
    EXPECT_EQ(err.Message(), c.want) << c.sent;
    if (c.cancels_run) {
      EXPECT_TRUE(run_ctx_.Wait(60s));
    }
    // The peer reads this case's text: it must be done before the case (and,
    // after the last one, the whole table) goes away.
    peer_.join();
  }
}

TEST_F(LinkTest, ReadErrorEndsTheRun) {
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  Peer([&] { ReadRequest(); });
  auto link = NewPyzeltoInvoker(run_ctx_, cancel_run_, logs_.Logger(),
                                PyzeltoOptions{dir, from_agent_[1], 10s});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), "hello handshake: context canceled");
  EXPECT_TRUE(run_ctx_.Done());
  EXPECT_TRUE(logs_.Contains("\"msg\":\"ipc stream read error; shutting down\",\"err\":"));
  ::close(dir);
}

TEST_F(LinkTest, WriteErrorIsReported) {
  int ro = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  auto link = NewPyzeltoInvoker(run_ctx_, cancel_run_, logs_.Logger(),
                                PyzeltoOptions{to_agent_[0], ro, 10s});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), "hello handshake: flush request: write fd " +
                                        std::to_string(ro) + ": bad file descriptor");
  ::close(ro);
}

// The adapter stopped reading our output but keeps our input open: the
// request that cannot be written ends the run, as the end of input does.
TEST_F(LinkTest, ABrokenPipeEndsTheRun) {
  Peer([&] {
    ReadRequest();
    CloseFd(from_agent_[0]);
    Send(kAck);
  });
  ASSERT_FALSE(Connect());
  peer_.join();
  EXPECT_FALSE(run_ctx_.Done());
  auto got = link_->Invoke(Context::Background(), Event("e1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "flush request: write fd " + std::to_string(from_agent_[1]) + ": broken pipe");
  EXPECT_TRUE(run_ctx_.Done());
  EXPECT_TRUE(logs_.Contains(
      R"("level":"DEBUG","msg":"pyzelto closed the ipc stream (broken pipe); shutting down")"));
  // Later requests fail with the same cause.
  EXPECT_EQ(link_->Docs(Context::Background(), std::nullopt).error().Message(),
            "write request: write fd " + std::to_string(from_agent_[1]) + ": broken pipe");
}

TEST_F(LinkTest, ExecutionReplies) {
  struct Case {
    std::string reply;
    std::string want;  // the raw response, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"{\"type\":\"result\",\"execution_id\":\"e\",\"response\":{\"a\": 1.10}}\n", "{\"a\":1.10}",
       true},
      {"{\"type\":\"result\",\"response\":\"text <b>\"}\n", "\"text \\u003cb\\u003e\"", true},
      {"{\"type\":\"result\",\"response\":123456789012345678901234567890}\n",
       "123456789012345678901234567890", true},
      {"{\"type\":\"result\",\"response\":null}\n", "null", true},
      {"{\"type\":\"result\"}\n", "", true},
      {" \t{\"type\":\"result\",\"response\":[1]} \r\n", "[1]", true},
      // The response anywhere among the members; the last of repeated ones wins.
      {"{\"response\":{\"k\":\"v\"},\"type\":\"result\",\"message\":\"m\"}\n", "{\"k\":\"v\"}",
       true},
      {"{\"type\":\"result\",\"response\":[1],\"response\":[2, 3]}\n", "[2,3]", true},
      {"{\"type\":\"result\",\"response\":[1, 2],\"response\":\"x\"}\n", "\"x\"", true},
      {"{\"type\":\"error\",\"message\":\"division by zero\"}\n", "division by zero", false},
      {"{\"type\":\"error\"}\n", "", false},
      {"{\"type\":\"docs_response\"}\n", "unexpected reply type: docs_response", false},
      {"\n", "parse response: unexpected end of JSON input", false},
      {"\r\n", "parse response: unexpected end of JSON input", false},
      {"{\"type\":\"result\"}{}\n",
       "parse response: invalid character at offset 17 after top-level value", false},
      {"{\"type\":7}\n", "parse response: type: cannot decode number as string", false},
      {"{\"type\":\"result\",\"response\":[1,}\n",
       "parse response: invalid character at offset 31 looking for beginning of value", false},
  };
  std::vector<std::string> replies{std::string(kAck)};
  for (const auto& c : cases) replies.push_back(c.reply);
  Peer([&] { Answer(replies); });
  ASSERT_FALSE(Connect());
  for (const auto& c : cases) {
    auto got = link_->Invoke(run_ctx_, Event("e"));
    if (c.ok) {
      ASSERT_TRUE(got) << c.reply << ": " << got.error().Message();
      EXPECT_EQ(got->Text(), c.want) << c.reply;
      // Checked by the scanner, so the mark does not validate it again.
      EXPECT_EQ(got->Checked(), !c.want.empty()) << c.reply;
    } else {
      ASSERT_FALSE(got) << c.reply;
      EXPECT_EQ(got.error().Message(), c.want) << c.reply;
      // Only a reply of type "error" is the service's own answer.
      EXPECT_EQ(As<ServiceError>(got.error()) != nullptr,
                c.reply.find("\"type\":\"error\"") != std::string::npos)
          << c.reply;
    }
  }
  EXPECT_TRUE(logs_.Contains(
      "\"msg\":\"invoking python service\",\"service_id\":\"s1\",\"service_name\":\"acme-"
      "billing\",\"execution_id\":\"e\""));
}

TEST_F(LinkTest, DocsRequestsAndReplies) {
  struct Case {
    std::optional<models::Service> service;
    std::string request;
    std::string reply;
    std::string want;
    bool ok;
  };
  const Case cases[] = {
      {models::Service{"s1", "acme-billing"},
       "{\"service\":{\"service_id\":\"s1\",\"service_name\":\"acme-billing\"},\"type\":\"docs\"}"
       "\n",
       "{\"type\":\"docs_response\",\"spec\":{\"openapi\":\"3.1.0\",\"n\":1.10}}\n",
       "{\"openapi\":\"3.1.0\",\"n\":1.10}", true},
      {std::nullopt, "{\"service\":null,\"type\":\"docs\"}\n",
       "{\"type\":\"error\",\"message\":\"no docs\"}\n", "no docs", false},
      {std::nullopt, "{\"service\":null,\"type\":\"docs\"}\n", "{\"type\":\"result\"}\n",
       "unexpected reply type: result", false},
      {std::nullopt, "{\"service\":null,\"type\":\"docs\"}\n", "{\"spec\":\n",
       "parse docs response: unexpected end of JSON input", false},
  };
  std::vector<std::string> replies{std::string(kAck)};
  for (const auto& c : cases) replies.push_back(c.reply);
  Peer([&] { Answer(replies); });
  ASSERT_FALSE(Connect());
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    auto got = link_->Docs(run_ctx_, c.service);
    EXPECT_EQ(Requests().at(i + 1), c.request);
    if (c.ok) {
      ASSERT_TRUE(got) << c.reply << ": " << got.error().Message();
      EXPECT_EQ(got->Text(), c.want);
    } else {
      ASSERT_FALSE(got) << c.reply;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

// The last reply lacks its newline: it is still delivered, and the run is
// cancelled only after the round trip has taken it.
TEST_F(LinkTest, LastLineWithoutNewlineIsDeliveredBeforeTheCancel) {
  std::promise<void> returned;
  auto returned_f = returned.get_future().share();
  std::promise<bool> cancelled_after_return;
  auto cancel = [&, done = false]() mutable {
    if (done) return;
    done = true;
    cancelled_after_return.set_value(returned_f.wait_for(60s) == std::future_status::ready);
    cancel_run_();
  };
  Peer([&] {
    Answer({std::string(kAck)});
    ReadRequest();
    Send("{\"type\":\"result\",\"response\":7}");
    CloseFd(to_agent_[1]);
  });
  ASSERT_FALSE(Connect(cancel));
  auto got = link_->Invoke(Context::Background(), Event("e"));
  returned.set_value();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Text(), "7");
  EXPECT_TRUE(cancelled_after_return.get_future().get());
  EXPECT_TRUE(run_ctx_.Wait(60s));
  EXPECT_TRUE(logs_.Contains("\"msg\":\"pyzelto closed the ipc stream (EOF); shutting down\""));

  auto after = link_->Invoke(Context::Background(), Event("e2"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), kErrIpcStreamClosed));
  EXPECT_EQ(after.error().Message(), "pyzelto ipc stream closed");
}

TEST_F(LinkTest, InputEndWithNothingPendingCancelsAtOnce) {
  Peer([&] {
    Answer({std::string(kAck)});
    CloseFd(to_agent_[1]);
  });
  ASSERT_FALSE(Connect());
  EXPECT_TRUE(run_ctx_.Wait(60s));
  auto with_run_ctx = link_->Invoke(run_ctx_, Event("e"));
  ASSERT_FALSE(with_run_ctx);
  EXPECT_TRUE(Is(with_run_ctx.error(), kErrCanceled));
  auto with_other_ctx = link_->Docs(Context::Background(), std::nullopt);
  ASSERT_FALSE(with_other_ctx);
  EXPECT_TRUE(Is(with_other_ctx.error(), kErrIpcStreamClosed));
}

TEST_F(LinkTest, WaitingRoundTripEndsWithItsContext) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Peer([&] {
    Answer({std::string(kAck)});
    ReadRequest();  // never answered: the caller's context ends instead
    cancel();
  });
  ASSERT_FALSE(Connect());
  auto got = link_->Invoke(ctx, Event("e"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrCanceled));
  EXPECT_EQ(got.error().Message(), "context canceled");
  EXPECT_FALSE(run_ctx_.Done());
  peer_.join();  // the peer may still be inside cancel(), which this scope owns
}

// A line that arrives while no request waits becomes the next reply.
TEST_F(LinkTest, EarlyLineAnswersTheNextRequest) {
  Peer([&] { Answer({std::string(kAck)}); });
  ASSERT_FALSE(Connect());
  peer_.join();
  Send("{\"type\":\"result\",\"response\":\"early\"}\n");
  Peer([&] {
    ReadRequest();  // the first request is not answered: the early line did
    Answer({"{\"type\":\"result\",\"response\":\"second\"}\n"});
  });
  auto first = link_->Invoke(run_ctx_, Event("e1"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Text(), "\"early\"");
  auto second = link_->Invoke(run_ctx_, Event("e2"));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Text(), "\"second\"");
}

// A line nobody asked for keeps the reader waiting for a taker; destroying
// the link still ends the reader, and does not end the run.
TEST_F(LinkTest, DestroyedWhileALineWaitsForATaker) {
  Peer([&] {
    ReadRequest();
    // One write: the reader has the extra line in hand once the hello is done.
    std::string lines(kAck);
    lines += "{\"type\":\"result\",\"response\":1}\n";
    Send(lines);
  });
  ASSERT_FALSE(Connect());
  link_.reset();  // would hang if the reader kept waiting
  EXPECT_FALSE(run_ctx_.Done());
}

// A 1 MiB payload goes from a decoded execution into the request line with
// only compaction and the output escapes applied, and a 1 MiB response comes
// back whole.
TEST_F(LinkTest, LargePayloadPassesThrough) {
  std::string pretty = "{ \"big\" : 123456789012345678901234567890 ,\n \"items\" : [ ";
  std::string compact = "{\"big\":123456789012345678901234567890,\"items\":[";
  while (pretty.size() < (1 << 20)) {
    pretty += "{ \"v\": 1.10, \"s\": \"a<b>&c \\\"q\\\" \\u00e9\" },\n";
    compact += "{\"v\":1.10,\"s\":\"a\\u003cb\\u003e\\u0026c \\\"q\\\" \\u00e9\"},";
  }
  pretty += "null ] }";
  compact += "null]}";
  auto execution = models::DecodeExecution(
      "{\"id\":\"e1\",\"execution_event\":{\"execution_id\":\"e1\",\"service\":{\"service_id\":"
      "\"s1\",\"service_name\":\"acme-billing\"},\"payload\":" +
      pretty + "}}");
  ASSERT_TRUE(execution) << execution.error().Message();

  std::string response = "[\"" + std::string(1 << 20, 'x') + "\",1.10]";
  Peer([&] {
    Answer({std::string(kAck), "{\"type\":\"result\",\"response\":" + response + "}\n"});
  });
  ASSERT_FALSE(Connect());
  auto got = link_->Invoke(run_ctx_, execution->execution_event);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->Text() == response);
  EXPECT_TRUE(Requests().at(1) ==
              "{\"event\":{\"execution_id\":\"e1\",\"service\":{\"service_id\":\"s1\","
              "\"service_name\":\"acme-billing\"},\"executed_by\":\"\",\"http_request\":null,"
              "\"payload\":" +
                  compact + "},\"type\":\"execution\"}\n");
}

// Round trips from two threads never cross: each caller gets the reply to
// its own request, while the reader hands lines over one at a time.
TEST_F(LinkTest, ConcurrentCallersGetTheirOwnReplies) {
  constexpr int kPerThread = 50;
  Peer([&] {
    Answer({std::string(kAck)});
    while (auto req = ReadRequest()) {
      auto id_at = req->find("\"execution_id\":\"") + 16;
      std::string id = req->substr(id_at, req->find('"', id_at) - id_at);
      Send("{\"type\":\"result\",\"response\":\"" + id + "\"}\n");
    }
  });
  ASSERT_FALSE(Connect());
  auto worker = [&](std::string prefix, int* mismatches) {
    for (int i = 0; i < kPerThread; i++) {
      std::string id = prefix + std::to_string(i);
      auto got = link_->Invoke(run_ctx_, Event(id));
      if (!got || got->Text() != "\"" + id + "\"") ++*mismatches;
    }
  };
  int mismatches_a = 0;
  int mismatches_b = 0;
  std::thread a(worker, "a", &mismatches_a);
  std::thread b(worker, "b", &mismatches_b);
  a.join();
  b.join();
  EXPECT_EQ(mismatches_a, 0);
  EXPECT_EQ(mismatches_b, 0);
  EXPECT_EQ(Requests().size(), 1u + 2 * kPerThread);
}

// Records the caller holds back are written before the request goes out:
// none of them waits for the adapter's answer.
TEST_F(LinkTest, HeldRecordsAreWrittenBeforeTheRequest) {
  std::mutex written_mu;
  std::vector<std::string> written;
  log::Logger held_logger(
      std::make_shared<log::JsonHandler>(log::Holdable([&](std::string_view line) {
                                           std::lock_guard l(written_mu);
                                           written.emplace_back(line);
                                           return Error();
                                         }),
                                         log::Level::kInfo));
  std::vector<std::string> written_at_request;
  Peer([&] {
    Answer({std::string(kAck)});
    ReadRequest();
    {
      std::lock_guard l(written_mu);
      written_at_request = written;
    }
    Send("{\"type\":\"result\",\"response\":1}\n");
  });
  ASSERT_FALSE(Connect());
  {
    log::HeldOutput held;
    held_logger.Info("handling execution");
    held_logger.Info("one more");
    {
      std::lock_guard l(written_mu);
      EXPECT_TRUE(written.empty());
    }
    auto got = link_->Invoke(run_ctx_, Event("e1"));
    ASSERT_TRUE(got) << got.error().Message();
    held_logger.Info("execution complete");
  }
  peer_.join();
  ASSERT_EQ(written_at_request.size(), 1u);  // both records in one write
  EXPECT_NE(written_at_request[0].find("\"msg\":\"handling execution\""), std::string::npos);
  EXPECT_NE(written_at_request[0].find("\"msg\":\"one more\""), std::string::npos);
  std::lock_guard l(written_mu);
  ASSERT_EQ(written.size(), 2u);  // the last one when the hold ended
  EXPECT_NE(written[1].find("\"msg\":\"execution complete\""), std::string::npos);
}

}  // namespace
}  // namespace zelto::invoke
