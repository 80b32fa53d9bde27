/*
 * Tests the permissions client against a recording server fixture. Each operation is described
 * once as an Op entry, and several table-driven tests replay that table to check the request line,
 * body and headers, the decoded result and the debug records. Further tests cover the empty-body
 * result, how failed statuses are classified, the argument checks and the existence lookups made
 * before creating. Every loop clears the server before arranging new answers and reads only the
 * log records added after its call. Results are compared as re-encoded JSON strings, so one string
 * type covers every return type.
 */
#include "sdk/permissions/permissions_client.h"

#include <gtest/gtest.h>

#include <functional>

#include "sdk/apiclient/errors.h"
#include "sdk/httputils/http_error.h"
#include "sdk/testutil/recording.h"
#include "sdk/testutil/results.h"

namespace zelto::permissions {
namespace {

using httputils::HttpError;
using testutil::Answer;
using testutil::ErrOf;

// Dereferences the parse result without checking it, so every literal passed here must be a valid
// RFC 3339 time.
models::Time At(std::string_view rfc3339) { return *models::Time::Parse(rfc3339); }

// Joins the encoded elements with commas inside brackets, as the list answers are written; an
// empty vector gives "[]", which the list operations' empty results rely on.
template <typename T>
std::string ListJson(const std::vector<T>& v, std::string (*encode)(const T&)) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += ',';
    out += encode(v[i]);
  }
  return out + "]";
}

class PermissionsTest : public testutil::RecordingClientTest<PermissionsClient> {
 protected:
  // Every URL the client builds starts with the /base/ prefix given here, which is why each
  // expected request line begins with it.
  PermissionsTest() : RecordingClientTest(NewPermissionsClient, "/base/") {}
};

// One operation: the requests it makes before its own (the existence
// checks, answered so that the resource is absent), its own request, and how
// its result reads.
struct Op {
  std::string name;
  std::function<Result<std::string>(PermissionsClient&, const Context&)> call;
  // Answers for the checks, keyed by request line; their order is also the order in which those
  // requests must be seen.
  std::vector<std::pair<std::string, Answer>> before;
  std::string line;                     // "METHOD target" of its own request
  std::string body;                     // its request body; empty: none and no Content-Type
  int expected;                         // the status it expects
  int other_ok;                         // a success status it does not expect
  std::string answer;                   // a body for the expected status
  std::string result;                   // the result decoded from it
  std::string empty_result;             // the result of an empty body
  std::vector<std::string> debug_msgs;  // the debug records of a success, in order
};

// Passes a failure through unchanged and encodes a success, so Op::call has one result type for
// all operations.
template <typename T>
Result<std::string> Enc(Result<T> r, std::string (*encode)(const T&)) {
  if (!r) return Fail(r.error());
  return encode(*r);
}
template <typename T>
Result<std::string> EncList(Result<std::vector<T>> r, std::string (*encode)(const T&)) {
  if (!r) return Fail(r.error());
  return ListJson(*r, encode);
}

// The extra member is not written back on re-encoding, so the decoded result kNs lacks it: unknown
// members of an answer are dropped.
const std::string kNsJson = R"({"id":"n1","name":"acme","permission":"owner","extra":1})";
const std::string kNs = R"({"id":"n1","name":"acme","permission":"owner"})";
const std::string kSvcJson =
    R"({"id":"s1","name":"billing","permission":"admin","baseUrl":"http://b"})";
// The zero records as re-encoded; the empty-body test expects these from an empty answer.
const std::string kEmptyNs = R"({"id":"","name":"","permission":""})";
const std::string kEmptySvc = R"({"id":"","name":"","permission":""})";
// The token answer carries every member and encodes back to itself, as the token entries' answer
// and result show.
const std::string kTokJson =
    R"({"name":"tok","token":"zt_secret","allowedEndpoints":["GET /user"],"expires":"2030-01-02T03:04:05Z","lastUsed":"2029-01-01T00:00:00Z","revoked":true})";

std::vector<Op> Ops() {
  return {
      {"CreateApiToken",
       [](PermissionsClient& c, const Context& ctx) {
         // The expiry has nanoseconds and a +02:00 offset, and the expected body writes it as
         // whole seconds in that same offset. The listing returns Tok and tok2, neither exactly
         // tok, so the duplicate check lets the create go ahead. The slash in svc/1 is sent as
         // %2F.
         return Enc(c.CreateApiToken(ctx, "svc/1", "tok", {"GET /user", "POST /x"},
                                     At("2030-01-02T03:04:05.987654321+02:00")),
                    EncodeApiToken);
       },
       {{"GET /base/v2/auth/apitoken/svc%2F1", {200, R"([{"name":"Tok"},{"name":"tok2"}])"}}},
       "POST /base/v2/auth/apitoken/svc%2F1",
       R"({"name":"tok","allowedEndpoints":["GET /user","POST /x"],"expires":"2030-01-02T03:04:05+02:00"})",
       201,
       200,
       kTokJson,
       kTokJson,
       R"({"name":"","allowedEndpoints":[]})",
       {"listing api tokens", "found api tokens"}},
      {"CreateNamespace",
       [](PermissionsClient& c, const Context& ctx) {
         // The listed Team A differs from team a only by letter case, which is not a duplicate.
         // The space goes into the path as %20, and the reserve request has no body.
         return Enc(c.CreateNamespace(ctx, "team a"), EncodeNamespace);
       },
       {{"GET /base/permissions/resources/Namespace", {200, R"([{"name":"Team A"}])"}}},
       "POST /base/service/reserve/team%20a",
       "",
       201,
       200,
       kNsJson,
       kNs,
       kEmptyNs,
       {"listing namespaces", "found namespaces"}},
      {"CreateService with a base URL",
       [](PermissionsClient& c, const Context& ctx) {
         // The 404 on the name lookup counts as absent, so registration follows. The base URL goes
         // into the query with its reserved characters percent-encoded and its space as +, unlike
         // the %20 used in path segments.
         return Enc(c.CreateService(ctx, "acme", "new", "http://x/y?z=1 2"), EncodeService);
       },
       {{"GET /base/service/details/acme/new", {404, "no such service"}}},
       "POST /base/service/register/acme/new?baseUrl=http%3A%2F%2Fx%2Fy%3Fz%3D1+2",
       "",
       201,
       200,
       kSvcJson,
       kSvcJson,
       kEmptySvc,
       {"getting service by name"}},
      {"CreateService without a base URL",
       [](PermissionsClient& c, const Context& ctx) {
         // An empty base URL adds no query parameter. The slash in the service name is escaped as
         // %2F, so the name stays one segment, and a 404 with an empty body also counts as absent.
         return Enc(c.CreateService(ctx, "acme", "a/b", ""), EncodeService);
       },
       {{"GET /base/service/details/acme/a%2Fb", {404, ""}}},
       "POST /base/service/register/acme/a%2Fb",
       "",
       201,
       200,
       kSvcJson,
       kSvcJson,
       kEmptySvc,
       {"getting service by name"}},
      {"DeleteApiToken",
       [](PermissionsClient& c, const Context& ctx) -> Result<std::string> {
         // DeleteApiToken returns only an Error, so success is mapped to the fixed string deleted,
         // which is also its empty-body result.
         if (Error e = c.DeleteApiToken(ctx, "n1", "t 1")) return Fail(e);
         return "deleted";
       },
       {},
       "DELETE /base/v2/auth/apitoken/n1/t%201",
       "",
       204,
       200,
       "",
       "deleted",
       "deleted",
       {"deleting api token", "api token deleted"}},
      {"GetService",
       [](PermissionsClient& c, const Context& ctx) {
         // A name of two dots is sent with its dots escaped as %2E, so the path is not resolved as
         // a dot segment.
         return Enc(c.GetService(ctx, ".."), EncodeService);
       },
       {},
       "GET /base/permissions/resources/Service/%2E%2E",
       "",
       200,
       201,
       kSvcJson,
       kSvcJson,
       kEmptySvc,
       {"getting service"}},
      {"GetServiceByName",
       [](PermissionsClient& c, const Context& ctx) {
         return Enc(c.GetServiceByName(ctx, "acme", "billing"), EncodeService);
       },
       {},
       "GET /base/service/details/acme/billing",
       "",
       200,
       201,
       kSvcJson,
       kSvcJson,
       kEmptySvc,
       {"getting service by name"}},
      {"GetUser",
       [](PermissionsClient& c, const Context& ctx) { return Enc(c.GetUser(ctx), EncodeUser); },
       {},
       "GET /base/user",
       "",
       200,
       201,
       R"({"id":"u1","name":"ann","email":"a@x","lastName":"Lee","groups":["dev","ops"],"other":{}})",
       R"({"id":"u1","name":"ann","email":"a@x","lastName":"Lee","groups":["dev","ops"]})",
       R"({"id":"","name":"","email":""})",
       {"getting user"}},
      {"ListApiTokens",
       [](PermissionsClient& c, const Context& ctx) {
         return EncList(c.ListApiTokens(ctx, "n1"), EncodeApiToken);
       },
       {},
       "GET /base/v2/auth/apitoken/n1",
       "",
       200,
       201,
       "[" + kTokJson + "]",
       "[" + kTokJson + "]",
       "[]",
       {"listing api tokens", "found api tokens"}},
      {"ListNamespaces",
       [](PermissionsClient& c, const Context& ctx) {
         // Each listed namespace also drops its extra member, as in the single-record answer.
         return EncList(c.ListNamespaces(ctx), EncodeNamespace);
       },
       {},
       "GET /base/permissions/resources/Namespace",
       "",
       200,
       201,
       "[" + kNsJson + "]",
       "[" + kNs + "]",
       "[]",
       {"listing namespaces", "found namespaces"}},
      {"ListServices",
       [](PermissionsClient& c, const Context& ctx) {
         return EncList(c.ListServices(ctx), EncodeService);
       },
       {},
       "GET /base/permissions/resources/Service",
       "",
       200,
       201,
       "[" + kSvcJson + "]",
       "[" + kSvcJson + "]",
       "[]",
       {"listing services", "found services"}},
  };
}

// Arranges each operation's check answers and its own answer, runs it, and compares the result,
// every request in order, the body and headers of its own request, and the debug records it
// logged.
TEST_F(PermissionsTest, EachOperationSendsItsRequestAndDecodesItsAnswer) {
  for (const auto& op : Ops()) {
    // Clearing resets both the answers and the recorded requests, so Seen holds only this
    // operation's traffic.
    server_.Clear();
    for (const auto& [line, a] : op.before) server_.SetAnswer(line, a);
    server_.SetAnswer(op.line, {op.expected, op.answer});
    // The log is shared across iterations; counting its records first lets the loop read only this
    // operation's records.
    size_t records_before = log_.Records().size();

    auto got = op.call(*client_, ctx_);
    ASSERT_TRUE(got.has_value()) << op.name << ": " << got.error().Message();
    EXPECT_EQ(*got, op.result) << op.name;

    auto seen = server_.Seen();
    // One request per check plus the operation's own; a retry or an extra lookup fails here.
    ASSERT_EQ(seen.size(), op.before.size() + 1) << op.name;
    for (size_t i = 0; i < op.before.size(); i++) {
      EXPECT_EQ(seen[i].Line(), op.before[i].first) << op.name;
    }
    const auto& own = seen.back();
    EXPECT_EQ(own.Line(), op.line) << op.name;
    EXPECT_EQ(own.body, op.body) << op.name;
    // Content-Type is sent only with a body; Header reports a missing header as <absent>.
    EXPECT_EQ(own.Header("Content-Type"), op.body.empty() ? "<absent>" : "application/json")
        << op.name;
    // The client sends no Authorization header of its own with these requests.
    EXPECT_EQ(own.Count("Authorization"), 0u) << op.name;

    std::vector<std::string> debug;
    auto records = log_.Records();
    for (size_t i = records_before; i < records.size(); i++) {
      // Every record carries the sdk field, whatever its level.
      EXPECT_EQ(records[i]["sdk"], "zelto-sdk") << op.name;
      if (records[i]["level"] == "DEBUG") debug.push_back(records[i]["msg"]);
    }
    EXPECT_EQ(debug, op.debug_msgs) << op.name;
  }
}

// An empty body with the expected status must decode to the operation's zero result rather than
// fail.
TEST_F(PermissionsTest, AnEmptyBodyWithTheExpectedStatusIsTheZeroResult) {
  for (const auto& op : Ops()) {
    server_.Clear();
    for (const auto& [line, a] : op.before) server_.SetAnswer(line, a);
    server_.SetAnswer(op.line, {op.expected, ""});
    auto got = op.call(*client_, ctx_);
    ASSERT_TRUE(got.has_value()) << op.name << ": " << got.error().Message();
    EXPECT_EQ(*got, op.empty_result) << op.name;
  }
  // The last found services record comes from ListServices on an empty answer, so its count must
  // be 0.
  auto found = log_.WithMsg("found services");
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.back()["count"], 0);
}

// The platform's records decode through the one record codec: a member of
// the wrong type is worded as it is for every other record.
TEST_F(PermissionsTest, AnswersOfTheWrongShapeAreWordedAsEveryRecord) {
  struct Case {
    std::string line;
    std::string body;
    std::function<Error(PermissionsClient&, const Context&)> call;
    std::string want;
  };
  auto user = [](PermissionsClient& c, const Context& ctx) { return ErrOf(c.GetUser(ctx)); };
  auto services = [](PermissionsClient& c, const Context& ctx) {
    return ErrOf(c.ListServices(ctx));
  };
  auto namespaces = [](PermissionsClient& c, const Context& ctx) {
    return ErrOf(c.ListNamespaces(ctx));
  };
  auto service = [](PermissionsClient& c, const Context& ctx) {
    return ErrOf(c.GetService(ctx, "s1"));
  };
  // A wrong member is reported under its key, also inside list elements, as the groups cases show.
  // A wrong top-level shape names the target type instead.
  const Case cases[] = {
      {"GET /base/user", R"({"id":5})", user, "id: cannot decode number as string"},
      {"GET /base/user", R"({"groups":"g"})", user, "groups: cannot decode string as list"},
      {"GET /base/user", R"({"groups":["a",1]})", user, "groups: cannot decode number as string"},
      {"GET /base/permissions/resources/Service", R"([{"id":"s","baseUrl":true}])", services,
       "baseUrl: cannot decode bool as string"},
      {"GET /base/permissions/resources/Namespace", R"({"id":"n"})", namespaces,
       "cannot decode a non-array as list"},
      {"GET /base/permissions/resources/Namespace", "[1]", namespaces,
       "cannot decode number as Namespace"},
      {"GET /base/permissions/resources/Service/s1", "[]", service,
       "cannot decode array as Service"},
  };
  for (const auto& c : cases) {
    server_.Clear();
    server_.SetAnswer(c.line, {200, c.body});
    Error err = c.call(*client_, ctx_);
    ASSERT_TRUE(err) << c.body;
    // Every decode failure carries the same prefix, so each message is compared whole.
    EXPECT_EQ(err.Message(), "failed to decode json response: " + c.want) << c.body;
  }
}

// Answers every operation with each failing status and the body boom. The error must be an
// HttpError carrying both, wrapped by a sentinel for the mapped statuses, and the last log record
// must name the class of failure.
TEST_F(PermissionsTest, FailedAnswersAreClassified) {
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
      {500, Error(), "ERROR", "unhandled status code"},
      {0, Error(), "ERROR", "unhandled status code"},
  };
  for (const auto& op : Ops()) {
    for (const auto& st : statuses) {
      // Code 0 becomes the operation's other_ok, for example 200 for CreateNamespace, which
      // expects 201: an unexpected success is unhandled, like 500.
      int code = st.code ? st.code : op.other_ok;
      std::string name = op.name + " answered " + std::to_string(code);
      server_.Clear();
      // The check answers are set so that each create reaches its own request and fails there, not
      // at a check.
      for (const auto& [line, a] : op.before) server_.SetAnswer(line, a);
      server_.SetAnswer(op.line, {code, "boom"});
      size_t records_before = log_.Records().size();

      auto got = op.call(*client_, ctx_);
      ASSERT_FALSE(got.has_value()) << name;
      const Error& err = got.error();
      const HttpError* h = As<HttpError>(err);
      ASSERT_NE(h, nullptr) << name;
      EXPECT_EQ(h->status_code, code) << name;
      EXPECT_EQ(h->raw_body, "boom") << name;
      std::string http_text = "http request failed (" + std::to_string(code) + "): boom";
      if (st.sentinel) {
        EXPECT_TRUE(Is(err, st.sentinel)) << name;
        // A sentinel wraps the HTTP error, so its message is followed by the HTTP text, for
        // example ": http request failed (404): boom".
        EXPECT_EQ(err.Message(), st.sentinel.Message() + ": " + http_text) << name;
      } else {
        EXPECT_EQ(err.Message(), http_text) << name;
        EXPECT_FALSE(Is(err, apiclient::kErrNotFound)) << name;
      }
      auto records = log_.Records();
      ASSERT_GT(records.size(), records_before) << name;
      const auto& last = records.back();
      EXPECT_EQ(last["msg"], st.msg) << name;
      // A 404 is logged as WARN, every other failing status here as ERROR.
      EXPECT_EQ(last["level"], st.level) << name;
      EXPECT_EQ(last["error"], http_text) << name;
      if (!st.sentinel) {
        // Only the unmapped statuses are checked for a status_code field.
        EXPECT_EQ(last["status_code"], code) << name;
      }
      // The failing request is the operation's own, so its checks had passed.
      EXPECT_EQ(server_.Lines().back(), op.line) << name;
    }
  }
}

// Each empty required argument must fail with the bad-request sentinel, log exactly one ERROR
// record naming the argument, and send nothing.
TEST_F(PermissionsTest, MissingArgumentsSendNothing) {
  const models::Time t = At("2030-01-02T03:04:05Z");
  struct Case {
    std::string msg;
    std::function<Error()> call;
  } cases[] = {
      {"node id required", [&] { return ErrOf(client_->CreateApiToken(ctx_, "", "", {}, t)); }},
      {"token name required",
       [&] { return ErrOf(client_->CreateApiToken(ctx_, "n1", "", {}, t)); }},
      {"namespace required", [&] { return ErrOf(client_->CreateNamespace(ctx_, "")); }},
      {"namespace required", [&] { return ErrOf(client_->CreateService(ctx_, "", "", "u")); }},
      {"service name required",
       [&] { return ErrOf(client_->CreateService(ctx_, "acme", "", "u")); }},
      {"node id required", [&] { return client_->DeleteApiToken(ctx_, "", "t"); }},
      {"token name required", [&] { return client_->DeleteApiToken(ctx_, "n1", ""); }},
      {"service id required", [&] { return ErrOf(client_->GetService(ctx_, "")); }},
      {"namespace required", [&] { return ErrOf(client_->GetServiceByName(ctx_, "", "s")); }},
      {"service name required", [&] { return ErrOf(client_->GetServiceByName(ctx_, "acme", "")); }},
      {"node id required", [&] { return ErrOf(client_->ListApiTokens(ctx_, "")); }},
  };
  for (const auto& c : cases) {
    size_t records_before = log_.Records().size();
    Error err = c.call();
    // Same requires the sentinel itself rather than an error wrapping it, since no HTTP answer
    // exists to wrap. With node id and token name both empty, the node id message is the one
    // expected, so arguments are checked in order.
    EXPECT_TRUE(err.Same(apiclient::kErrBadRequest)) << c.msg << ": " << err.Message();
    auto records = log_.Records();
    ASSERT_EQ(records.size(), records_before + 1) << c.msg;
    EXPECT_EQ(records.back()["msg"], c.msg);
    EXPECT_EQ(records.back()["level"], "ERROR") << c.msg;
  }
  // The server is not cleared in this test, so a request sent by any case would show here.
  EXPECT_TRUE(server_.Seen().empty());
}

// Each case scripts the check's answer and sometimes the create's. It checks the requests sent and
// how the error is built: a duplicate found by a check has no HttpError inside, a 409 from the
// create wraps one, and a failed check stops before the create.
TEST_F(PermissionsTest, ExistenceChecksBeforeCreating) {
  const models::Time t = At("2030-01-02T03:04:05Z");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Answer>> answers;
    std::function<Error()> call;
    std::vector<std::string> lines;  // the requests sent
    Error sentinel;                  // the error expected; none: success
    int http_status;                 // the HttpError expected inside it; 0: none
  } cases[] = {
      {"a namespace listed under the same name",
       {{"GET /base/permissions/resources/Namespace", {200, R"([{"name":"x"},{"name":"acme"}])"}}},
       [&] { return ErrOf(client_->CreateNamespace(ctx_, "acme")); },
       {"GET /base/permissions/resources/Namespace"},
       apiclient::kErrDuplicateResource,
       0},
      {"a namespace listed in other letter case",
       {{"GET /base/permissions/resources/Namespace", {200, R"([{"name":"Acme"}])"}},
        {"POST /base/service/reserve/acme", {201, R"({"name":"acme"})"}}},
       [&] {
         // Success is mapped to an empty Error so the case can expect none.
         auto r = client_->CreateNamespace(ctx_, "acme");
         return r ? Error() : r.error();
       },
       {"GET /base/permissions/resources/Namespace", "POST /base/service/reserve/acme"},
       Error(),
       0},
      {"a namespace reserved by someone else meanwhile (409)",
       {{"GET /base/permissions/resources/Namespace", {200, "[]"}},
        {"POST /base/service/reserve/acme", {409, "taken"}}},
       [&] { return ErrOf(client_->CreateNamespace(ctx_, "acme")); },
       {"GET /base/permissions/resources/Namespace", "POST /base/service/reserve/acme"},
       apiclient::kErrDuplicateResource,
       409},
      {"a namespace listing that fails",
       {{"GET /base/permissions/resources/Namespace", {401, ""}}},
       [&] { return ErrOf(client_->CreateNamespace(ctx_, "acme")); },
       {"GET /base/permissions/resources/Namespace"},
       apiclient::kErrUnauthorized,
       401},
      {"a service found by name",
       {{"GET /base/service/details/acme/billing", {200, R"({"id":"s1"})"}}},
       [&] { return ErrOf(client_->CreateService(ctx_, "acme", "billing", "")); },
       {"GET /base/service/details/acme/billing"},
       apiclient::kErrDuplicateResource,
       0},
      {"a service lookup failing with 500",
       {{"GET /base/service/details/acme/billing", {500, "down"}}},
       [&] { return ErrOf(client_->CreateService(ctx_, "acme", "billing", "")); },
       {"GET /base/service/details/acme/billing"},
       Error(),
       500},
      {"a token of the same name",
       {{"GET /base/v2/auth/apitoken/s1", {200, R"([{"name":"tok"}])"}}},
       [&] { return ErrOf(client_->CreateApiToken(ctx_, "s1", "tok", {}, t)); },
       {"GET /base/v2/auth/apitoken/s1"},
       apiclient::kErrDuplicateResource,
       0},
      {"a token listing that fails",
       {{"GET /base/v2/auth/apitoken/s1", {403, ""}}},
       [&] { return ErrOf(client_->CreateApiToken(ctx_, "s1", "tok", {}, t)); },
       {"GET /base/v2/auth/apitoken/s1"},
       apiclient::kErrForbidden,
       403},
  };
  for (const auto& c : cases) {
    server_.Clear();
    for (const auto& [line, a] : c.answers) server_.SetAnswer(line, a);
    Error err = c.call();
    // Lines lists every request in order, so a create sent after a duplicate or a failed check
    // fails here.
    EXPECT_EQ(server_.Lines(), c.lines) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(Is(err, c.sentinel)) << c.name << ": " << err.Message();
    }
    if (c.http_status) {
      ASSERT_NE(As<HttpError>(err), nullptr) << c.name << ": " << err.Message();
      EXPECT_EQ(As<HttpError>(err)->status_code, c.http_status) << c.name;
    } else {
      // A duplicate found by a check carries no HttpError, because the check itself was answered
      // with 200.
      EXPECT_EQ(As<HttpError>(err), nullptr) << c.name << ": " << err.Message();
    }
    // With neither a sentinel nor a status expected, the call must have succeeded.
    if (!c.sentinel && !c.http_status) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    }
  }
  // The duplicate found by the check is the sentinel itself.
  server_.Clear();
  server_.SetAnswer("GET /base/v2/auth/apitoken/s1", {200, R"([{"name":"tok"}])"});
  EXPECT_TRUE(ErrOf(client_->CreateApiToken(ctx_, "s1", "tok", {}, t))
                  .Same(apiclient::kErrDuplicateResource));
}

// FormatExpiry cuts the fraction without rounding, so .999999999 stays at second 05, and it keeps
// the offset the time carries, from -05:30 to +14:00.
TEST(FormatExpiry, WholeSecondsInTheExpirysOwnZone) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"2030-01-02T03:04:05.999999999Z", "2030-01-02T03:04:05Z"},
      {"2030-01-02T03:04:05.5+02:00", "2030-01-02T03:04:05+02:00"},
      {"2030-01-02T03:04:05-05:30", "2030-01-02T03:04:05-05:30"},
      {"2030-01-01T00:00:00.25+14:00", "2030-01-01T00:00:00+14:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatExpiry(At(c.in)), c.want) << c.in;
  // An instant given in UTC and written two hours east.
  auto utc = At("2030-06-01T10:00:00.75Z");
  // With an offset of 7200 seconds, the instant 10:00:00.75Z is written as 12:00:00+02:00. The
  // offset changes the wall clock, not the instant, and the fraction is still cut.
  EXPECT_EQ(FormatExpiry(models::Time::FromTimePoint(utc.TimePoint(), 7200)),
            "2030-06-01T12:00:00+02:00");
}

TEST(NewPermissionsClient, ChecksItsInputs) {
  httputils::HttpClient http;
  // The URL is checked before the HTTP client, and a null logger is accepted.
  EXPECT_EQ(NewPermissionsClient("", &http, nullptr).error().Message(), "zelto url required");
  EXPECT_EQ(NewPermissionsClient("http://x", nullptr, nullptr).error().Message(),
            "http client required");
  EXPECT_TRUE(NewPermissionsClient("http://x", &http, nullptr).has_value());
}

}  // namespace
}  // namespace zelto::permissions
