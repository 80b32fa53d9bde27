#include "sdk/servicemanager/controlplane.h"

#include <gtest/gtest.h>

#include <functional>

#include "sdk/apiclient/errors.h"
#include "sdk/httputils/http_error.h"
#include "sdk/testutil/recording.h"
#include "sdk/testutil/results.h"

namespace zelto::servicemanager {
namespace {

using httputils::HttpError;
using testutil::ErrOf;

constexpr const char* kRunner =
    R"({"id":"r1","name":"host","runner_type":"agent","services":[{"service_id":"s1","service_name":"acme-billing"}],)"
    R"("enabled":true,"created_by":"u","created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z"})";

class ControlPlaneTest : public testutil::RecordingClientTest<ControlPlaneClient> {
 protected:
  ControlPlaneTest() : RecordingClientTest(NewControlPlaneClient, "/cp") {}
};

struct Op {
  std::string name;
  std::function<Result<std::string>(ControlPlaneClient&, const Context&)> call;
  std::string line, body;
  int expected, other_ok;
  std::string result, empty_result;
  std::vector<std::string> debug_msgs;
};

Result<std::string> RunnerText(Result<models::Runner> r) {
  if (!r) return Fail(r.error());
  return models::EncodeRunner(*r);
}

std::vector<Op> Ops() {
  const std::string empty = models::EncodeRunner({});
  return {
      {"CreateRunner",
       [](ControlPlaneClient& c, const Context& ctx) {
         return RunnerText(c.CreateRunner(ctx, "host <1>", "Enrolled here.", true));
       },
       "POST /cp/runners",
       R"({"name":"host \u003c1\u003e","description":"Enrolled here.","enabled":true})",
       201,
       200,
       models::EncodeRunner(*models::DecodeRunner(kRunner)),
       empty,
       {}},
      {"CreateRunner without a description, disabled",
       [](ControlPlaneClient& c, const Context& ctx) {
         return RunnerText(c.CreateRunner(ctx, "host", "", false));
       },
       "POST /cp/runners",
       R"({"name":"host","enabled":false})",
       201,
       200,
       models::EncodeRunner(*models::DecodeRunner(kRunner)),
       empty,
       {}},
      {"GetRunner",
       [](ControlPlaneClient& c, const Context& ctx) {
         return RunnerText(c.GetRunner(ctx, "r/1"));
       },
       "GET /cp/runners/r%2F1",
       "",
       200,
       201,
       models::EncodeRunner(*models::DecodeRunner(kRunner)),
       empty,
       {"getting runner"}},
      {"AddServiceToRunner",
       [](ControlPlaneClient& c, const Context& ctx) -> Result<std::string> {
         if (Error e = c.AddServiceToRunner(ctx, "s1", "acme", "billing", "r 1")) return Fail(e);
         return "added";
       },
       "POST /cp/runners/r%201/services",
       R"({"service_id":"s1","namespace":"acme","service_name":"billing"})",
       200,
       201,
       "added",
       "added",
       {}},
  };
}

TEST_F(ControlPlaneTest, EachOperationSendsItsRequestAndDecodesItsAnswer) {
  for (const auto& op : Ops()) {
    for (bool empty_body : {false, true}) {
      std::string name = op.name + (empty_body ? " (empty answer)" : "");
      server_.Clear();
      server_.SetAnswer(op.line, {op.expected, empty_body ? "" : kRunner});
      size_t records_before = log_.Records().size();

      auto got = op.call(*client_, ctx_);
      ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Message();
      EXPECT_EQ(*got, empty_body ? op.empty_result : op.result) << name;

      auto seen = server_.Seen();
      ASSERT_EQ(seen.size(), 1u) << name;
      EXPECT_EQ(seen[0].Line(), op.line) << name;
      EXPECT_EQ(seen[0].body, op.body) << name;
      EXPECT_EQ(seen[0].Header("Content-Type"), op.body.empty() ? "<absent>" : "application/json")
          << name;

      std::vector<std::string> debug;
      auto records = log_.Records();
      for (size_t i = records_before; i < records.size(); i++) {
        EXPECT_EQ(records[i]["level"], "DEBUG") << name << ": " << records[i].dump();
        EXPECT_EQ(records[i]["sdk"], "zelto-sdk") << name;
        debug.push_back(records[i]["msg"]);
      }
      EXPECT_EQ(debug, op.debug_msgs) << name;
    }
  }
  auto getting = log_.WithMsg("getting runner");
  ASSERT_FALSE(getting.empty());
  EXPECT_EQ(getting[0]["runner_id"], "r/1");
}

TEST_F(ControlPlaneTest, FailedAnswersAreClassified) {
  struct Status {
    int code;  // 0: the operation's other success status
    Error sentinel;
    std::string level, msg;
  };
  const Status statuses[] = {
      {400, apiclient::kErrBadRequest, "ERROR", "http bad request"},
      {401, apiclient::kErrUnauthorized, "ERROR", "http request unauthorized"},
      {403, apiclient::kErrForbidden, "ERROR", "http request forbidden"},
      {404, apiclient::kErrNotFound, "WARN", "http resource not found"},
      {409, apiclient::kErrDuplicateResource, "ERROR", "http resource conflict"},
      {503, Error(), "ERROR", "unhandled status code"},
      {0, Error(), "ERROR", "unhandled status code"},
  };
  for (const auto& op : Ops()) {
    for (const auto& st : statuses) {
      int code = st.code ? st.code : op.other_ok;
      std::string name = op.name + " answered " + std::to_string(code);
      server_.Clear();
      server_.SetAnswer(op.line, {code, st.code == 503 ? "" : kRunner});
      auto got = op.call(*client_, ctx_);
      ASSERT_FALSE(got.has_value()) << name;
      const HttpError* h = As<HttpError>(got.error());
      ASSERT_NE(h, nullptr) << name;
      EXPECT_EQ(h->status_code, code) << name;
      std::string http_text =
          st.code == 503 ? "http request failed (503): 503 Service Unavailable"
                         : "http request failed (" + std::to_string(code) + "): " + kRunner;
      std::string want = st.sentinel ? st.sentinel.Message() + ": " + http_text : http_text;
      EXPECT_EQ(got.error().Message(), want) << name;
      if (st.sentinel) {
        EXPECT_TRUE(Is(got.error(), st.sentinel)) << name;
      }
      auto last = log_.Records().back();
      EXPECT_EQ(last["msg"], st.msg) << name;
      EXPECT_EQ(last["level"], st.level) << name;
      EXPECT_EQ(last["error"], http_text) << name;
    }
  }
}

TEST_F(ControlPlaneTest, AnUndecodableAnswerFails) {
  server_.SetAnswer("GET /cp/runners/r1", {200, R"({"id":7})"});
  auto got = client_->GetRunner(ctx_, "r1");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("failed to decode json response: "))
      << got.error().Message();
  EXPECT_EQ(log_.Records().back()["msg"], "http request failed");
}

TEST_F(ControlPlaneTest, MissingArgumentsSendNothing) {
  struct Case {
    std::string msg;
    std::function<Error()> call;
  } cases[] = {
      {"runner name required", [&] { return ErrOf(client_->CreateRunner(ctx_, "", "d", true)); }},
      {"runner id required", [&] { return ErrOf(client_->GetRunner(ctx_, "")); }},
      {"service id required", [&] { return client_->AddServiceToRunner(ctx_, "", "", "", ""); }},
      {"namespace required",
       [&] { return client_->AddServiceToRunner(ctx_, "s1", "", "billing", ""); }},
      {"service name required",
       [&] { return client_->AddServiceToRunner(ctx_, "s1", "acme", "", ""); }},
      {"runner id required",
       [&] { return client_->AddServiceToRunner(ctx_, "s1", "acme", "billing", ""); }},
  };
  for (const auto& c : cases) {
    size_t records_before = log_.Records().size();
    Error err = c.call();
    EXPECT_TRUE(err.Same(apiclient::kErrBadRequest)) << c.msg << ": " << err.Message();
    auto records = log_.Records();
    ASSERT_EQ(records.size(), records_before + 1) << c.msg;
    EXPECT_EQ(records.back()["msg"], c.msg);
    EXPECT_EQ(records.back()["level"], "ERROR") << c.msg;
  }
  EXPECT_TRUE(server_.Seen().empty());
}

TEST(NewControlPlaneClient, ChecksItsInputs) {
  httputils::HttpClient http;
  EXPECT_EQ(NewControlPlaneClient("", &http, nullptr).error().Message(),
            "control plane url required");
  EXPECT_EQ(NewControlPlaneClient("http://x", nullptr, nullptr).error().Message(),
            "http client required");
  EXPECT_TRUE(NewControlPlaneClient("http://x", &http, nullptr).has_value());
}

}  // namespace
}  // namespace zelto::servicemanager
