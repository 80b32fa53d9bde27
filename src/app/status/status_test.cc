// The running agent's own view of itself: the recorder's states and
// readiness, the address parsing, the page's script hash, and the two
// servers (the status address, the local socket) for real.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/status/endpoints.h"
#include "app/status/metrics.h"
#include "app/status/page.h"
#include "app/status/recorder.h"
#include "app/status/runtime.h"
#include "app/status/server.h"
#include "app/testutil/tempdir.h"
#include "sdk/httputils/http.h"

namespace zelto::status {
namespace {

models::Execution StatusTestExecution(const std::string& id, std::string payload = "{}") {
  models::Execution e;
  e.id = id;
  e.execution_event.execution_id = id;
  e.execution_event.http_request = models::ExecutionHttpRequest{"/sum", "post"};
  e.execution_event.payload = RawJson::Trusted(std::move(payload));
  return e;
}

httputils::Response StatusTestAnswer(int code, std::string status, std::string body = "") {
  httputils::Response r;
  r.status_code = code;
  r.status = std::move(status);
  r.body = std::move(body);
  return r;
}

// One whole execution through the recorder, as the loop reports it.
void StatusTestHandle(Recorder& r, const models::Execution& e, Result<RawJson> response,
                      Error mark_error = Error()) {
  r.Claiming();
  r.ClaimEnded(&e, Error());
  r.Invoked(e, "POST /sum", response);
  r.Marked(e, response.has_value(), mark_error);
}

TEST(StatusRecorderTest, ReadinessFollowsTheGatewayTheLoopAndTheAdapter) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Recorder r("acme-billing", "1.0", false, ctx);
  EXPECT_EQ(r.TakeSummary().NotReadyReason(), "no answer from the gateway yet");

  r.GatewayAnswered(true, StatusTestAnswer(200, "200 OK",
                                           R"({"token":"x","expires_at":"2999-01-01T00:00:00Z"})"));
  r.Waiting();
  EXPECT_EQ(r.TakeSummary().NotReadyReason(), "");
  EXPECT_EQ(r.TakeSummary().counters.token_exchanges_ok, 1u);

  // An exchange that got no answer says nothing of the token.
  r.GatewayAnswered(true, Fail(Error::New("connection refused")));
  EXPECT_EQ(r.TakeSummary().NotReadyReason(), "the last request to the gateway failed: ");
  EXPECT_EQ(r.TakeSummary().counters.token_exchanges_failed, 1u);
  r.GatewayAnswered(false, Fail(Error::New("connection refused")));
  r.BackingOff(Error::New("wait for work: connection refused"), 2, std::chrono::seconds(2));
  Snapshot s = r.TakeSummary();
  EXPECT_EQ(s.state, State::kBackingOff);
  EXPECT_EQ(s.failures, 2);
  EXPECT_EQ(s.NotReadyReason(), "backing off after error 2: wait for work: connection refused");

  // The back-off is over and the next try is under way: still not ready
  // until the gateway answers.
  r.CycleStarted();
  r.Waiting();
  EXPECT_EQ(r.TakeSummary().NotReadyReason(),
            "the last request to the gateway failed: wait for work: connection refused");
  r.GatewayAnswered(false, StatusTestAnswer(204, "204 No Content"));
  EXPECT_EQ(r.TakeSummary().NotReadyReason(), "");

  r.GatewayAnswered(false, StatusTestAnswer(401, "401 Unauthorized"));
  EXPECT_EQ(r.TakeSummary().NotReadyReason(), "the gateway refused the token: 401 Unauthorized");
  r.GatewayAnswered(true, StatusTestAnswer(403, "403 Forbidden"));
  EXPECT_EQ(r.TakeSummary().NotReadyReason(), "the token exchange was refused: 403 Forbidden");
  EXPECT_EQ(r.TakeSummary().counters.token_exchanges_failed, 2u);
  r.GatewayAnswered(true, StatusTestAnswer(200, "200 OK",
                                           R"({"token":"x","expires_at":"2001-01-01T00:00:00Z"})"));
  EXPECT_EQ(r.TakeSummary().NotReadyReason(), "the gateway token has expired");
  r.GatewayAnswered(true, StatusTestAnswer(200, "200 OK", R"({"token":"x"})"));
  EXPECT_EQ(r.TakeSummary().NotReadyReason(), "");

  cancel();
  EXPECT_EQ(r.TakeSummary().NotReadyReason(), "the adapter link is down");
  r.Stopped();
  EXPECT_EQ(r.TakeSummary().NotReadyReason(), "the agent is stopping");
}

TEST(StatusRecorderTest, ASignalMakesTheAgentStoppingAtOnce) {
  auto [signals, signal] = Context::WithCancel(Context::Background());
  auto [run, cancel_run] = Context::WithCancel(signals);
  Recorder r("acme-billing", "1.0", false, run, signals);
  r.GatewayAnswered(false, StatusTestAnswer(204, "204 No Content"));
  r.Waiting();
  EXPECT_EQ(r.TakeSummary().state, State::kWaiting);
  signal();
  EXPECT_EQ(r.TakeSummary().state, State::kStopping);
  EXPECT_EQ(r.TakeSummary().NotReadyReason(), "the agent is stopping");
  cancel_run();
}

TEST(StatusRecorderTest, CountsOutcomesAndKeepsTheLastFailure) {
  Recorder r("acme-billing", "1.0", false, Context::Background());
  StatusTestHandle(r, StatusTestExecution("e1"), RawJson::Trusted("{\"ok\":1}"));
  StatusTestHandle(r, StatusTestExecution("e2"),
                   Fail(Error::New("numbers must be a list, token Bearer abc.def")));
  StatusTestHandle(r, StatusTestExecution("e3"), RawJson::Trusted("1"), Error::New("gateway down"));
  Snapshot s = r.Take();
  EXPECT_EQ(s.served, 3u);
  EXPECT_EQ(s.failed, 2u);
  EXPECT_EQ(s.counters.succeeded, 1u);
  EXPECT_EQ(s.counters.failed, 1u);
  EXPECT_EQ(s.counters.unreported, 1u);
  EXPECT_EQ(s.counters.claim_to_mark.count, 3u);
  EXPECT_EQ(s.counters.adapter_round_trip.count, 3u);
  EXPECT_EQ(s.last_error, "mark succeeded: gateway down");
  ASSERT_EQ(s.recent.size(), 3u);
  EXPECT_EQ(s.recent[0]->route, "POST /sum");
  EXPECT_EQ(s.recent[0]->outcome, "succeeded");
  EXPECT_EQ(s.recent[0]->response_bytes, 8u);
  EXPECT_EQ(s.recent[1]->outcome, "failed");
  EXPECT_EQ(s.recent[1]->error, "numbers must be a list, token Bearer [REDACTED]");
  EXPECT_EQ(s.recent[2]->outcome, "unreported");
  EXPECT_EQ(s.recent[2]->error, "gateway down");
  // Without --status-bodies nothing of the payloads or responses is kept.
  EXPECT_FALSE(s.recent[0]->payload.has_value());
  EXPECT_FALSE(s.recent[0]->response.has_value());
}

TEST(StatusRecorderTest, KeepsTheLastExecutionsAndRedactedBodiesCutToTheBound) {
  Recorder r("acme-billing", "1.0", true, Context::Background());
  for (int i = 1; i <= static_cast<int>(kRecentExecutions) + 5; i++) {
    StatusTestHandle(r, StatusTestExecution("e" + std::to_string(i)), RawJson::Trusted("{}"));
  }
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl";
  std::string big = "{\"auth\":\"" + jwt + "\",\"pad\":\"" + std::string(10000, 'x') + "\"}";
  StatusTestHandle(r, StatusTestExecution("last", big), RawJson::Trusted("\"<script>\""));
  Snapshot s = r.Take();
  ASSERT_EQ(s.recent.size(), kRecentExecutions);
  EXPECT_EQ(s.recent.front()->seq, 7u);
  const ExecutionRecord& last = *s.recent.back();
  EXPECT_EQ(last.payload_bytes, big.size());
  ASSERT_TRUE(last.payload.has_value());
  EXPECT_EQ(last.payload->find(jwt), std::string::npos);
  EXPECT_TRUE(last.payload->starts_with("{\"auth\":\"[REDACTED]\",\"pad\":\"xxx"));
  EXPECT_TRUE(last.payload->ends_with("...[cut, " + std::to_string(big.size()) + " bytes in all]"))
      << *last.payload;
  EXPECT_EQ(last.response, "\"<script>\"");
}

TEST(StatusMetricsTest, HistogramBucketsAreCumulativeAndEveryOutcomeIsWritten) {
  Snapshot s;
  s.counters.claim_to_mark.Observe(std::chrono::milliseconds(3));
  s.counters.claim_to_mark.Observe(std::chrono::milliseconds(200));
  s.counters.claim_to_mark.Observe(std::chrono::seconds(30));
  s.counters.succeeded = 2;
  s.counters.unreported = 1;
  std::string text = RenderMetrics(s);
  for (const char* line : {
           "zelto_agent_claim_to_mark_seconds_bucket{le=\"0.0025\"} 0\n",
           "zelto_agent_claim_to_mark_seconds_bucket{le=\"0.005\"} 1\n",
           "zelto_agent_claim_to_mark_seconds_bucket{le=\"0.25\"} 2\n",
           "zelto_agent_claim_to_mark_seconds_bucket{le=\"10\"} 2\n",
           "zelto_agent_claim_to_mark_seconds_bucket{le=\"+Inf\"} 3\n",
           "zelto_agent_claim_to_mark_seconds_sum 30.203\n",
           "zelto_agent_claim_to_mark_seconds_count 3\n",
           "zelto_agent_executions_total{outcome=\"succeeded\"} 2\n",
           "zelto_agent_executions_total{outcome=\"failed\"} 0\n",
           "zelto_agent_executions_total{outcome=\"unreported\"} 1\n",
           "# TYPE zelto_agent_executions_total counter\n",
           "zelto_agent_state{state=\"starting\"} 1\n",
           "zelto_agent_ready 0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_NE(text.find("\nprocess_open_fds "), std::string::npos);
  EXPECT_NE(text.find("\nprocess_resident_memory_bytes "), std::string::npos);
}

TEST(StatusAddressTest, ParsesHostAndPort) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    int port;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1", 0, true},
      {"localhost:9464", "127.0.0.1", 9464, true},
      {"127.1.2.3:80", "127.1.2.3", 80, true},
      {"0.0.0.0:9464", "0.0.0.0", 9464, false},
      {"10.1.2.3:65535", "10.1.2.3", 65535, false},
      {"127.0.0.1", nullptr, 0, false},
      {":80", nullptr, 0, false},
      {"example.com:80", nullptr, 0, false},
      {"127.0.0.1:65536", nullptr, 0, false},
      {"127.0.0.1:-1", nullptr, 0, false},
      {"127.0.0.1:8o", nullptr, 0, false},
      {"[::1]:80", nullptr, 0, false},
  };
  for (const auto& c : cases) {
    auto a = ParseStatusAddress(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(a.has_value()) << c.text;
      EXPECT_EQ(a.error().Message(),
                std::string("--status-addr must be HOST:PORT with an IPv4 address or localhost "
                            "as HOST: \"") +
                    c.text + "\"");
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.text;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->loopback, c.loopback) << c.text;
  }
}

TEST(StatusPageTest, ThePolicyNamesTheHashOfTheInlineScriptAndNothingComesFromOutside) {
  unsigned char digest[32];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(kPageScript.data(), kPageScript.size(), digest, &len, EVP_sha256(), nullptr),
            1);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)), kPageScriptHash);
  EXPECT_NE(PageSecurityPolicy().find("script-src 'sha256-" + std::string(kPageScriptHash) + "'"),
            std::string::npos);
  EXPECT_NE(PageSecurityPolicy().find("default-src 'none'"), std::string::npos);
  std::string page(kPage);
  EXPECT_EQ(page.find("<script src"), std::string::npos);
  EXPECT_EQ(page.find("//"), std::string::npos);  // no URL of another origin, no comment
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
  EXPECT_EQ(page.find("insertAdjacentHTML"), std::string::npos);
}

class StatusServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder_ = std::make_shared<Recorder>("acme-billing", "1.0", false, Context::Background());
    auto s = StatusServer::Start({"127.0.0.1", 0, true}, recorder_);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    port_ = std::stoi(server_->Url().substr(server_->Url().rfind(':') + 1));
  }
  httplib::Result Get(const std::string& path, const std::string& host = "") {
    httplib::Client c("127.0.0.1", port_);
    httplib::Headers h;
    if (!host.empty()) h.emplace("Host", host);
    return c.Get(path.c_str(), h);
  }
  std::shared_ptr<Recorder> recorder_;
  std::unique_ptr<StatusServer> server_;
  int port_ = 0;
};

TEST_F(StatusServerTest, AnswersEachRouteAndRefusesForeignHosts) {
  EXPECT_EQ(server_->Url(), "http://127.0.0.1:" + std::to_string(port_) + "/");
  auto ready = Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "not ready: no answer from the gateway yet\n");
  recorder_->GatewayAnswered(false, StatusTestAnswer(204, "204 No Content"));
  ready = Get("/readyz", "localhost:" + std::to_string(port_));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "ready\n");

  auto health = Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  auto metrics = Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), kMetricsContentType);
  EXPECT_NE(metrics->body.find("\nzelto_agent_ready 1\n"), std::string::npos);

  auto page = Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), PageSecurityPolicy());
  EXPECT_EQ(page->body, std::string(kPage));

  for (const std::string& host :
       {"evil.example:" + std::to_string(port_), std::string("127.0.0.1:1")}) {
    auto refused = Get("/metrics", host);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << host;
    EXPECT_EQ(refused->body, "403 Forbidden: host not allowed\n");
  }
  for (const auto* res : {&*ready, &*metrics, &*page}) {
    for (const auto& [name, value] : res->headers) {
      EXPECT_FALSE(name.starts_with("Access-Control")) << name;
    }
  }

  httplib::Client c("127.0.0.1", port_);
  auto posted = c.Post("/readyz", "{}", "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);
  auto missing = Get("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // A request head past the bound is refused, not read on for ever.
  auto huge = Get("/metrics?" + std::string(70 << 10, 'a'));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 431);
}

TEST(StatusAnnouncementTest, TheRecordAndTheSocketAreTheOwnersAndGoWithTheRun) {
  testutil::TempDir tmp;
  const std::string dir = tmp.Path() + "/zelto-service-agent";
  auto recorder = std::make_shared<Recorder>("acme-billing", "1.0", false, Context::Background());
  {
    auto a = Announcement::Start(dir, recorder);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto records = ListRecords(dir);
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 1u);
    const AgentRecord& r = records->front();
    EXPECT_EQ(r.pid, getpid());
    EXPECT_EQ(r.service, "acme-billing");
    EXPECT_EQ(r.socket, (*a)->SocketPath());
    for (const auto& path : {r.path, r.socket}) {
      ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
    auto answer = QueryStatus(r.socket, std::chrono::seconds(2));
    ASSERT_TRUE(answer.has_value()) << answer.error().error.Message();
    auto j = nlohmann::json::parse(*answer);
    EXPECT_EQ(j["pid"], getpid());
    EXPECT_EQ(j["service"], "acme-billing");
    EXPECT_EQ(j["state"], "starting");
    EXPECT_EQ(j["connected"], false);
    EXPECT_EQ(j["not_ready_reason"], "no answer from the gateway yet");
  }
  auto records = ListRecords(dir);
  ASSERT_TRUE(records.has_value());
  EXPECT_TRUE(records->empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST(StatusAnnouncementTest, ARecordWithNoListenerIsGoneAndOneElsewhereIsIgnored) {
  testutil::TempDir tmp;
  const std::string dir = tmp.Path();
  testutil::WriteFile(dir + "/999999.json",
                      R"({"pid":999999,"service":"a-b","socket":")" + dir + R"(/999999.sock"})");
  testutil::WriteFile(dir + "/999998.json",
                      R"({"pid":999998,"service":"a-c","socket":"/tmp/elsewhere.sock"})");
  testutil::WriteFile(dir + "/bad.json", "not json");
  auto records = ListRecords(dir);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  auto answer = QueryStatus(records->front().socket, std::chrono::seconds(2));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().gone);
  RemoveRecord(records->front());
  EXPECT_FALSE(std::filesystem::exists(dir + "/999999.json"));
}

}  // namespace
}  // namespace zelto::status
