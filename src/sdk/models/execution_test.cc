/*
 * Table-driven tests for the status rules, RFC 3339 parsing and formatting in Time, and the exact
 * JSON text that the execution codecs write and accept. Most tests build a table of cases, check
 * every row, and stream the row's input or name so a failure points to one case. Encoding tests
 * compare whole strings, which fixes member order, key sorting, omission of empty members and
 * escaping of <, > and &. Decoding tests either re-encode with EncodeExecution, compare whole
 * records with the defaulted operator==, or match error messages word for word, including the
 * member path.
 */
#include "sdk/models/execution.h"

#include <gtest/gtest.h>

#include <string>

namespace zelto::models {
namespace {

// --- Status rules ---

TEST(StatusTest, Transitions) {
  // Rows are built from string literals through Status's implicit constructors, so unknown or
  // wrongly cased texts can sit beside the real statuses.
  struct Case {
    Status from;
    Status to;
    bool allowed;
  };
  // The table covers each allowed successor of accepted, queued and running, plus refused moves:
  // self-transitions, terminal statuses moving on, and running to expired, which is refused
  // although accepted and queued may expire. Texts that are not exact statuses ("Running", "",
  // "canceled", "Succeeded") are refused on either side.
  const Case cases[] = {
      {"accepted", "queued", true},    {"accepted", "cancelled", true},
      {"accepted", "expired", true},   {"accepted", "running", false},
      {"accepted", "accepted", false}, {"queued", "running", true},
      {"queued", "cancelled", true},   {"queued", "expired", true},
      {"queued", "succeeded", false},  {"queued", "accepted", false},
      {"running", "succeeded", true},  {"running", "failed", true},
      {"running", "cancelled", true},  {"running", "timed_out", true},
      {"running", "expired", false},   {"running", "queued", false},
      {"succeeded", "failed", false},  {"succeeded", "succeeded", false},
      {"failed", "running", false},    {"cancelled", "queued", false},
      {"expired", "queued", false},    {"timed_out", "running", false},
      {"Running", "succeeded", false}, {"", "accepted", false},
      {"running", "Succeeded", false}, {"canceled", "queued", false},
  };
  for (const auto& c : cases) {
    // The streamed text names the pair, so a failure shows which transition disagreed.
    EXPECT_EQ(c.from.CanTransitionTo(c.to), c.allowed) << c.from.Str() << " -> " << c.to.Str();
  }
}

TEST(StatusTest, ValidAndTerminal) {
  struct Case {
    Status s;
    bool valid;
    bool terminal;
  };
  // All eight constants are valid and exactly the last five are terminal. Near-miss spellings are
  // neither valid nor terminal, so no row is terminal without being valid.
  const Case cases[] = {
      {kStatusAccepted, true, false}, {kStatusQueued, true, false},  {kStatusRunning, true, false},
      {kStatusSucceeded, true, true}, {kStatusFailed, true, true},   {kStatusCancelled, true, true},
      {kStatusExpired, true, true},   {kStatusTimedOut, true, true}, {"", false, false},
      {"canceled", false, false},     {"EXPIRED", false, false},     {"timed out", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.s.IsValid(), c.valid) << c.s.Str();
    EXPECT_EQ(c.s.IsTerminal(), c.terminal) << c.s.Str();
  }
}

// --- Times ---

TEST(TimeTest, ParseAndFormat) {
  struct Case {
    std::string in;
    std::string out;
    int64_t unix_seconds;
  };
  // The first seven rows name the same instant, 1714557600. "12:30:00+02:30" becomes 10:00 UTC
  // because the offset is subtracted, and "05:00:00.010-05:00" becomes 10:00 UTC because it is
  // added. Format keeps the zone as written, writes +00:00 as "Z", trims trailing fraction zeros,
  // and does not write a tenth fraction digit. In the 1969 row, 23:59:59.9 gives -1 seconds with
  // the .9 kept in the nanos. 2024-02-29 is accepted, while 2023-02-29 is rejected below.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z", 1714557600},
      {"2024-05-01T10:00:00.500000000Z", "2024-05-01T10:00:00.5Z", 1714557600},
      {"2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00.123456789Z", 1714557600},
      {"2024-05-01T10:00:00.1234567891Z", "2024-05-01T10:00:00.123456789Z", 1714557600},
      {"2024-05-01T12:30:00+02:30", "2024-05-01T12:30:00+02:30", 1714557600},
      {"2024-05-01T05:00:00.010-05:00", "2024-05-01T05:00:00.01-05:00", 1714557600},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z", 1714557600},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z", -1},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", -62135596800},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", 1709164800},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    // ASSERT stops at the first row that fails to parse, because the next lines dereference t.
    ASSERT_TRUE(t) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->Format(), c.out) << c.in;
    EXPECT_EQ(t->UnixSeconds(), c.unix_seconds) << c.in;
  }
}

TEST(TimeTest, RejectsMalformed) {
  // Each row breaks one rule: no time or no zone, a space for "T", a dot with no digits, month 13,
  // February 29 in a non-leap year, hour 24, minute or second 60, an offset without a colon or of
  // 24 hours, text after the zone, and a two-digit year.
  const char* cases[] = {
      "",
      "2024-05-01",
      "2024-05-01 10:00:00Z",
      "2024-05-01T10:00:00",
      "2024-05-01T10:00:00.Z",
      "2024-13-01T10:00:00Z",
      "2023-02-29T10:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T10:60:00Z",
      "2024-05-01T10:00:60Z",
      "2024-05-01T10:00:00+0200",
      "2024-05-01T10:00:00+24:00",
      "2024-05-01T10:00:00Zjunk",
      "24-05-01T10:00:00Z",
  };
  for (const char* c : cases) {
    auto t = Time::Parse(c);
    ASSERT_FALSE(t) << c;
    // The message quotes the whole input. The decoders put the member path in front of it, as in
    // the queued_at case of the decoding errors.
    EXPECT_EQ(t.error().Message(), std::string("cannot parse \"") + c + "\" as RFC 3339 time");
  }
}

TEST(TimeTest, FromTimePointKeepsNanosecondsAndZero) {
  using namespace std::chrono;
  // 1714557600 s plus 120 ns is 10:00:00 UTC on the same day as the parsing cases.
  auto tp = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(1714557600) + nanoseconds(120)));
  // The fraction is padded to nine digits and then trimmed, so 120 ns prints as ".00000012".
  EXPECT_EQ(Time::FromTimePoint(tp).Format(), "2024-05-01T10:00:00.00000012Z");
  // The offset changes only the written wall-clock time (10:00 becomes 11:00 with +01:00). The
  // instant stays the same, and TimePoint gives it back.
  EXPECT_EQ(Time::FromTimePoint(tp, 3600).Format(), "2024-05-01T11:00:00.00000012+01:00");
  EXPECT_EQ(Time::FromTimePoint(tp).TimePoint(), tp);
  // A default Time is year 1, not the Unix epoch, and no instant built from tp counts as zero.
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::FromTimePoint(tp).IsZero());
}

// --- Encoding ---

TEST(EncodeTest, Records) {
  ExecutionHttpRequest full_request{
      .path = "/orders",
      .method = "post",
      .headers = {{"b", "2"}, {"A", "<1>"}, {"a", "&"}},
      .multi_value_headers = {{"x", {"1", "2"}}, {"empty", {}}},
      .query_string_parameters = {{"q", "v"}},
      .multi_value_query_string_parameters = {{"q", {"v", "w"}}},
  };
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // A default Execution shows which members are always written: id, execution_event, status and
  // accepted_at, which holds the zero time.
  Execution minimal;
  Execution full;
  full.id = "ex-1";
  full.execution_event.execution_id = "ex-1";
  full.execution_event.service = Service{"svc-1", "acme-billing"};
  full.execution_event.executed_by = "user-7";
  full.execution_event.http_request = ExecutionHttpRequest{.path = "/", .method = "GET"};
  // The payload is parsed with spaces. It is written compacted as {"n":1.10}, with the number's
  // text unchanged.
  full.execution_event.payload = RawJson::Parse(R"({ "n": 1.10 })").value();
  full.runner_id = "r-1";
  full.status = kStatusFailed;
  full.error = "boom";
  full.accepted_at = Time::Parse("2024-05-01T10:00:00Z").value();
  full.queued_at = Time::Parse("2024-05-01T10:00:00.25Z").value();
  // The +02:00 zone survives encoding instead of being turned into UTC.
  full.started_at = Time::Parse("2024-05-01T12:00:01+02:00").value();
  // An engaged optional is written even when it holds the zero time, so "ended_at" appears. A
  // disengaged one is omitted.
  full.ended_at = Time();
  full.execution_response = RawJson::Parse("[1, \"<\"]").value();

  // In the "empty event" row, service, http_request and payload are written as null, not omitted.
  // In the "full request" row the maps are written in field order, with their keys sorted.
  const Case cases[] = {
      {"service", EncodeService({"id", "n<&>"}),
       R"({"service_id":"id","service_name":"n\u003c\u0026\u003e"})"},
      {"empty request omits maps", EncodeExecutionHttpRequest({.path = "/p", .method = "GET"}),
       R"({"path":"/p","http_method":"GET"})"},
      {"full request sorts keys", EncodeExecutionHttpRequest(full_request),
       R"({"path":"/orders","http_method":"post","headers":{"A":"\u003c1\u003e","a":"\u0026","b":"2"},)"
       R"("multi_value_headers":{"empty":[],"x":["1","2"]},"query_string_parameters":{"q":"v"},)"
       R"("multi_value_query_string_parameters":{"q":["v","w"]}})"},
      {"empty event", EncodeExecutionEvent({}),
       R"({"execution_id":"","service":null,"executed_by":"","http_request":null,"payload":null})"},
      {"minimal execution", EncodeExecution(minimal),
       R"({"id":"","execution_event":{"execution_id":"","service":null,"executed_by":"",)"
       R"("http_request":null,"payload":null},"status":"","accepted_at":"0001-01-01T00:00:00Z"})"},
      {"full execution", EncodeExecution(full),
       R"({"id":"ex-1","execution_event":{"execution_id":"ex-1","service":{"service_id":"svc-1",)"
       R"("service_name":"acme-billing"},"executed_by":"user-7","http_request":{"path":"/",)"
       R"("http_method":"GET"},"payload":{"n":1.10}},"runner_id":"r-1","status":"failed",)"
       R"("error":"boom","accepted_at":"2024-05-01T10:00:00Z","queued_at":"2024-05-01T10:00:00.25Z",)"
       R"("started_at":"2024-05-01T12:00:01+02:00","ended_at":"0001-01-01T00:00:00Z",)"
       R"("execution_response":[1,"\u003c"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// --- Decoding ---

// Decoding then encoding: raw values keep their text (compacted, escaped),
// unknown members vanish, times keep their zone.
TEST(DecodeTest, RoundTrips) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // 1E400 lies outside the range of a double yet passes, because raw members keep their text. A
  // raw member received as null holds the text null and is not empty, so execution_response is
  // written, while a missing one is left out. An empty "headers":{} decodes to an empty map and so
  // disappears. The last row shows that a top-level null decodes to the empty execution, not to an
  // error.
  const Case cases[] = {
      {"raw payload keeps big numbers and decimals",
       R"({"id":"e","execution_event":{"payload": {"big": 123456789012345678901234567890, "d": 1.10, "e": 1E400}}})",
       R"({"id":"e","execution_event":{"execution_id":"","service":null,"executed_by":"",)"
       R"("http_request":null,"payload":{"big":123456789012345678901234567890,"d":1.10,"e":1E400}},)"
       R"("status":"","accepted_at":"0001-01-01T00:00:00Z"})"},
      {"raw null payload and response are kept",
       R"({"execution_event":{"payload":null},"execution_response":null})",
       R"({"id":"","execution_event":{"execution_id":"","service":null,"executed_by":"",)"
       R"("http_request":null,"payload":null},"status":"","accepted_at":"0001-01-01T00:00:00Z",)"
       R"("execution_response":null})"},
      {"raw strings escaped on output",
       R"({"execution_event":{"payload":"<a href=\"x\">&amp;</a>\u2028"}})",
       R"({"id":"","execution_event":{"execution_id":"","service":null,"executed_by":"",)"
       R"("http_request":null,"payload":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\u2028"},)"
       R"("status":"","accepted_at":"0001-01-01T00:00:00Z"})"},
      {"unknown members ignored, nulls leave defaults",
       R"({"id":"x","extra":{"deep":[1,2]},"status":null,"runner_id":null,"queued_at":null,)"
       R"("execution_event":{"service":{"service_id":"s","service_name":"n","more":1},)"
       R"("http_request":{"path":"/p","http_method":"GET","headers":{},"other":true}}})",
       R"({"id":"x","execution_event":{"execution_id":"","service":{"service_id":"s",)"
       R"("service_name":"n"},"executed_by":"","http_request":{"path":"/p","http_method":"GET"},)"
       R"("payload":null},"status":"","accepted_at":"0001-01-01T00:00:00Z"})"},
      {"times keep zones and drop trailing zeros",
       R"({"id":"t","status":"running","accepted_at":"2024-05-01T10:00:00.100Z",)"
       R"("started_at":"2024-05-01T12:00:00-03:30","ended_at":"2024-05-01T10:00:00.000000001+00:00"})",
       R"({"id":"t","execution_event":{"execution_id":"","service":null,"executed_by":"",)"
       R"("http_request":null,"payload":null},"status":"running",)"
       R"("accepted_at":"2024-05-01T10:00:00.1Z","started_at":"2024-05-01T12:00:00-03:30",)"
       R"("ended_at":"2024-05-01T10:00:00.000000001Z"})"},
      {"status text kept as it comes", R"({"status":"Weird"})",
       R"({"id":"","execution_event":{"execution_id":"","service":null,"executed_by":"",)"
       R"("http_request":null,"payload":null},"status":"Weird","accepted_at":"0001-01-01T00:00:00Z"})"},
      {"null document is the empty execution", " null ",
       R"({"id":"","execution_event":{"execution_id":"","service":null,"executed_by":"",)"
       R"("http_request":null,"payload":null},"status":"","accepted_at":"0001-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    // Each row decodes and then re-encodes, so the expected text checks both directions at once.
    auto x = DecodeExecution(c.in);
    ASSERT_TRUE(x) << c.name << ": " << x.error().Message();
    EXPECT_EQ(EncodeExecution(*x), c.want) << c.name;
  }
}

TEST(DecodeTest, FieldsLandWhereTheyBelong) {
  // Inside maps and lists, null becomes an empty string: "n" maps to "", and the second element of
  // "m" is "". A null list under "z" keeps its key with an empty list, while a null for a whole
  // member would just leave that member's default.
  auto x = DecodeExecution(
      R"({"id":"e1","runner_id":"r1","status":"queued","error":"oops",)"
      R"("execution_event":{"execution_id":"e1","executed_by":"u",)"
      R"("service":{"service_id":"s1","service_name":"acme-billing"},)"
      R"("http_request":{"path":"/a","http_method":"post","headers":{"h":"1","n":null},)"
      R"("multi_value_headers":{"m":["1",null]},"query_string_parameters":{"q":"2"},)"
      R"("multi_value_query_string_parameters":{"mq":["3"],"z":null}}}})");
  ASSERT_TRUE(x) << x.error().Message();
  Execution want;
  want.id = "e1";
  want.runner_id = "r1";
  want.status = kStatusQueued;
  want.error = "oops";
  want.execution_event.execution_id = "e1";
  want.execution_event.executed_by = "u";
  want.execution_event.service = Service{"s1", "acme-billing"};
  want.execution_event.http_request = ExecutionHttpRequest{
      .path = "/a",
      .method = "post",
      .headers = {{"h", "1"}, {"n", ""}},
      .multi_value_headers = {{"m", {"1", ""}}},
      .query_string_parameters = {{"q", "2"}},
      .multi_value_query_string_parameters = {{"mq", {"3"}}, {"z", {}}},
  };
  // The defaulted equality compares every field, so an extra map entry or a stray value would also
  // fail.
  EXPECT_EQ(*x, want);
}

TEST(DecodeTest, MissingKeysLeaveRecordsEmpty) {
  auto x = DecodeExecution(R"({"execution_event":{}})");
  ASSERT_TRUE(x) << x.error().Message();
  EXPECT_TRUE(x->id.empty());  // no execution
  EXPECT_FALSE(x->execution_event.service.has_value());
  EXPECT_FALSE(x->execution_event.http_request.has_value());
  EXPECT_TRUE(x->execution_event.payload.empty());
  EXPECT_TRUE(x->accepted_at.IsZero());
  EXPECT_FALSE(x->queued_at.has_value());
  // A missing payload stays empty, and an empty raw payload is written as null rather than
  // omitted.
  EXPECT_EQ(
      EncodeExecutionEvent(x->execution_event),
      R"({"execution_id":"","service":null,"executed_by":"","http_request":null,"payload":null})");
}

TEST(DecodeTest, Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The path is built from member names and map keys joined by ": ", outer to inner. A list
  // element's position is not included: the [2] case reports only "a:". A non-object at the top
  // level names the record type. A number under accepted_at fails as a type error before any time
  // parsing. In `{"id":"x"} {}`, offset 11 is the second "{": bytes 0 to 9 hold the object and
  // byte 10 is the skipped space. Empty input is an error, unlike a null document.
  const Case cases[] = {
      {R"({"id":5})", "id: cannot decode number as string"},
      {R"({"id":true})", "id: cannot decode bool as string"},
      {R"({"status":["x"]})", "status: cannot decode array as string"},
      {R"({"execution_event":"x"})", "execution_event: cannot decode string as ExecutionEvent"},
      {R"({"execution_event":{"service":[]}})",
       "execution_event: service: cannot decode array as Service"},
      {R"({"execution_event":{"service":{"service_id":1}}})",
       "execution_event: service: service_id: cannot decode number as string"},
      {R"({"execution_event":{"http_request":{"headers":{"a":1}}}})",
       "execution_event: http_request: headers: a: cannot decode number as string"},
      {R"({"execution_event":{"http_request":{"headers":[]}}})",
       "execution_event: http_request: headers: cannot decode array as object of strings"},
      {R"({"execution_event":{"http_request":{"multi_value_headers":{"a":"x"}}}})",
       "execution_event: http_request: multi_value_headers: a: cannot decode string as list"},
      {R"({"execution_event":{"http_request":{"multi_value_query_string_parameters":{"a":[2]}}}})",
       "execution_event: http_request: multi_value_query_string_parameters: a: cannot decode "
       "number as string"},
      {R"({"accepted_at":12})", "accepted_at: cannot decode number as string"},
      {R"({"queued_at":"yesterday"})", "queued_at: cannot parse \"yesterday\" as RFC 3339 time"},
      {"[]", "cannot decode array as Execution"},
      {"\"x\"", "cannot decode string as Execution"},
      {"", "unexpected end of JSON input"},
      {R"({"id":"x"} {})", "invalid character at offset 11 after top-level value"},
      {R"({"id":"x")", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto x = DecodeExecution(c.in);
    // ASSERT_FALSE guarantees an error is present before error() is read.
    ASSERT_FALSE(x) << c.in;
    EXPECT_EQ(x.error().Message(), c.want) << c.in;
  }
}

// A 1 MiB payload passes through decoding and encoding unchanged apart from
// compaction.
TEST(DecodeTest, LargePayloadPassesThrough) {
  // Elements are appended until the text reaches at least 1 << 20 = 1048576 bytes, and "null]}"
  // closes the trailing ", ".
  std::string payload = "{\"big\": 123456789012345678901234567890, \"items\": [";
  while (payload.size() < (1 << 20)) payload += "{\"v\": 1.10, \"s\": \"abcdefghij\"}, ";
  payload += "null]}";
  std::string compact = payload;
  // Removing every space yields the compact form only because no string in this payload contains a
  // space.
  std::erase(compact, ' ');
  auto x = DecodeExecution(R"({"id":"e","execution_event":{"payload":)" + payload + "}}");
  ASSERT_TRUE(x) << x.error().Message();
  // Text gives the payload's stored compact text, which must match byte for byte, with 1.10 and
  // the 30-digit number unchanged.
  EXPECT_EQ(x->execution_event.payload.Text(), compact);
}

}  // namespace
}  // namespace zelto::models
