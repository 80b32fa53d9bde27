/*
 * Checks that an HttpError's message shows the status code and a redacted, cut and escaped body
 * while raw_body keeps the exact bytes, and that a failed body read becomes the error's cause. It
 * also checks how apiclient::HandleHttpError treats errors: it puts a sentinel in front of some
 * status codes, returns other errors unchanged, and writes at most one log record per call.
 */
#include "sdk/httputils/http_error.h"

#include <gtest/gtest.h>

#include "sdk/apiclient/errors.h"
#include "sdk/testutil/loopback.h"

namespace zelto::httputils {
namespace {

// Each row gives a status, a body and the expected message. The last row shows the cut: a
// 5000-byte body shows only its first 512 bytes, followed by a note giving the full size. Every
// row still expects raw_body to equal the body that was passed in.
TEST(HttpError, Texts) {
  struct Case {
    int code;
    std::string status, body, want;
  } cases[] = {
      {503, "503 Service Unavailable", "", "http request failed (503): 503 Service Unavailable"},
      {503, "503 Service Unavailable", "down", "http request failed (503): down"},
      {404, "404 Not Found", "{\"m\":1}", "http request failed (404): {\"m\":1}"},
      // A plain-text body from outside: shown escaped, kept whole in raw_body.
      {502, "502 Bad Gateway", "upstream\n\x1b]0;pwned\x07\x1b[2J",
       R"(http request failed (502): upstream\n\x1b]0;pwned\x07\x1b[2J)"},
      {418, "418 \x1b[31mteapot", "", R"(http request failed (418): 418 \x1b[31mteapot)"},
      // An echo of the credentials sent.
      {401, "401 Unauthorized", "invalid token: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2ln",
       "http request failed (401): invalid token: Bearer [REDACTED]"},
      {500, "500 Internal Server Error", std::string(5000, 'e'),
       "http request failed (500): " + std::string(512, 'e') + " ...[cut, 5000 bytes in all]"},
  };
  for (const auto& c : cases) {
    // No cause is passed here, so err keeps its default, empty value.
    Error err = MakeHttpError(c.code, c.status, c.body);
    EXPECT_EQ(err.Message(), c.want);
    // As finds the HttpError payload inside the error value; a null pointer would mean the payload
    // is missing.
    const auto* h = As<HttpError>(err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->raw_body, c.body);
  }
}

// With body_error set, ErrorFromResponse drops the partial body. The message therefore falls back
// to the status text, and the read error becomes the cause reached by unwrapping.
TEST(HttpError, UnwrapsToTheReadError) {
  Error read = Error::New("unexpected EOF");
  Response resp;
  resp.status_code = 500;
  resp.status = "500 Internal Server Error";
  resp.body = "partial";
  resp.body_error = read;
  Error err = ErrorFromResponse(resp);
  EXPECT_EQ(err.Message(), "http request failed (500): 500 Internal Server Error");
  EXPECT_TRUE(Is(err, read));
  EXPECT_EQ(As<HttpError>(err)->err.Message(), "failed to read error body: unexpected EOF");
  EXPECT_EQ(As<HttpError>(err)->raw_body, "");
}

// Statuses 400, 401, 403, 404 and 409 each map to a sentinel; only 404 is logged at WARN. Statuses
// 500 and 201 have no sentinel, so the HttpError itself comes back.
TEST(HandleHttpError, ClassifiesStatusCodes) {
  struct Case {
    int code;
    const Error* sentinel;  // null: the HttpError itself comes back
    std::string level, msg;
  } cases[] = {
      {400, &apiclient::kErrBadRequest, "ERROR", "http bad request"},
      {401, &apiclient::kErrUnauthorized, "ERROR", "http request unauthorized"},
      {403, &apiclient::kErrForbidden, "ERROR", "http request forbidden"},
      {404, &apiclient::kErrNotFound, "WARN", "http resource not found"},
      {409, &apiclient::kErrDuplicateResource, "ERROR", "http resource conflict"},
      {500, nullptr, "ERROR", "unhandled status code"},
      {201, nullptr, "ERROR", "unhandled status code"},
  };
  for (const auto& c : cases) {
    testutil::CapturedLog log;
    Error http = MakeHttpError(c.code, "x", "body");
    // The HttpError sits under a Wrap, so HandleHttpError has to search the chain rather than test
    // the top error.
    Error got = apiclient::HandleHttpError(Context::Background(), log.Logger(),
                                           Wrap("calling the gateway", http));
    ASSERT_TRUE(got) << c.code;
    ASSERT_NE(As<HttpError>(got), nullptr);
    EXPECT_EQ(As<HttpError>(got)->raw_body, "body");
    std::string text = "http request failed (" + std::to_string(c.code) + "): body";
    if (c.sentinel) {
      EXPECT_TRUE(Is(got, *c.sentinel));
      // The sentinel's text goes in front of the whole wrapped chain, not just the HttpError's
      // text.
      EXPECT_EQ(got.Message(), c.sentinel->Message() + ": calling the gateway: " + text);
    } else {
      EXPECT_EQ(got.Message(), "calling the gateway: " + text);
    }
    auto records = log.Records();
    ASSERT_EQ(records.size(), 1u) << c.code;
    EXPECT_EQ(records[0]["level"], c.level);
    EXPECT_EQ(records[0]["msg"], c.msg);
    // The logged error field holds only the HttpError's own text, without the "calling the
    // gateway" wrap.
    EXPECT_EQ(records[0]["error"], text);
    if (!c.sentinel) {
      EXPECT_EQ(records[0]["status_code"], c.code);
      std::string line = log.GetLines().at(0);
      // For unhandled codes the status_code field is written before the error field in the log
      // line.
      EXPECT_LT(line.find("\"status_code\""), line.find("\"error\"")) << line;
    }
  }
}

// A bare 404 gets "not found: " put in front, and the result matches both the sentinel and the
// original error.
TEST(HandleHttpError, JoinedTextAndIdentity) {
  testutil::CapturedLog log;
  Error http = MakeHttpError(404, "404 Not Found", "gone");
  Error got = apiclient::HandleHttpError(Context::Background(), log.Logger(), http);
  EXPECT_EQ(got.Message(), "not found: http request failed (404): gone");
  EXPECT_TRUE(Is(got, apiclient::kErrNotFound));
  EXPECT_TRUE(Is(got, http));
}

TEST(HandleHttpError, OtherErrors) {
  testutil::CapturedLog log;
  // An empty Error comes back empty, and nothing is logged for it.
  EXPECT_FALSE(apiclient::HandleHttpError(Context::Background(), log.Logger(), Error()));
  // A cancellation is returned as the very same error value and is not logged.
  Error canceled = Wrap("GET \"http://h\"", kErrCanceled);
  EXPECT_TRUE(
      apiclient::HandleHttpError(Context::Background(), log.Logger(), canceled).Same(canceled));
  EXPECT_TRUE(log.Records().empty());

  // Any other non-HTTP error is returned unchanged and logged once at ERROR as a plain request
  // failure.
  Error refused = Error::New("connection refused");
  EXPECT_TRUE(
      apiclient::HandleHttpError(Context::Background(), log.Logger(), refused).Same(refused));
  auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["msg"], "http request failed");
  EXPECT_EQ(records[0]["error"], "connection refused");
}

}  // namespace
}  // namespace zelto::httputils
