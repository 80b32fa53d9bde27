#include "app/invoke/pyzelto_protocol.h"

#include <gtest/gtest.h>

namespace zelto::invoke {
namespace {

TEST(RequestTest, Encodings) {
  EXPECT_EQ(EncodeHelloRequest(), "{\"protocol_version\":1,\"type\":\"hello\"}");
  EXPECT_EQ(EncodeDocsRequest(std::nullopt), "{\"service\":null,\"type\":\"docs\"}");
  models::ExecutionEvent e;
  e.execution_id = "e<1>";
  e.payload = RawJson::Parse("[1.10, \"&\"]").value();
  EXPECT_EQ(EncodeExecutionRequest(e),
            "{\"event\":{\"execution_id\":\"e\\u003c1\\u003e\",\"service\":null,\"executed_by\":"
            "\"\",\"http_request\":null,\"payload\":[1.10,\"\\u0026\"]},\"type\":\"execution\"}");
}

// The request in parts is the same line, with the payload's own text (not a
// copy) in the middle: the link writes it without copying a large payload.
TEST(RequestTest, ExecutionRequestParts) {
  models::ExecutionEvent e;
  e.execution_id = "e1";
  e.service = models::Service{"s1", "acme-billing"};
  const std::string want_head =
      "{\"event\":{\"execution_id\":\"e1\",\"service\":{\"service_id\":\"s1\",\"service_name\":"
      "\"acme-billing\"},\"executed_by\":\"\",\"http_request\":null,\"payload\":";
  // On the first pass the payload stays unset and encodes as null. The second payload is already
  // compact, so it must come back byte for byte.
  for (std::string payload : {"", "{\"a\":[1.10,\"\\u003c\"]}"}) {
    if (!payload.empty()) e.payload = RawJson::Parse(payload).value();
    RequestParts parts = EncodeExecutionRequestParts(e);
    EXPECT_EQ(parts.head, want_head);
    EXPECT_EQ(parts.payload, payload.empty() ? "null" : payload);
    if (!payload.empty()) {
      // Equal pointers show the middle part views the event's own text rather than a copy.
      EXPECT_EQ(parts.payload.data(), e.payload.Text().data());
    }
    EXPECT_EQ(parts.tail, "},\"type\":\"execution\"}");
    EXPECT_EQ(std::string(parts.head) + std::string(parts.payload) + std::string(parts.tail),
              EncodeExecutionRequest(e));
  }
}

}  // namespace
}  // namespace zelto::invoke
