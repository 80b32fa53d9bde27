#include "app/invoke/pyzelto_protocol.h"

#include <gtest/gtest.h>

namespace zelto::invoke {
namespace {

TEST(RequestTest, Encodings) {
  EXPECT_EQ(EncodeHelloRequest(), "{\"protocol_version\":1,\"type\":\"hello\"}");
  EXPECT_EQ(EncodeDocsRequest(std::nullopt), "{\"service\":null,\"type\":\"docs\"}");
  models::ExecutionEvent e;
  e.ExecutionID = "e<1>";
  e.Payload = RawJson::Parse("[1.10, \"&\"]").value();
  EXPECT_EQ(EncodeExecutionRequest(e),
            "{\"event\":{\"execution_id\":\"e\\u003c1\\u003e\",\"service\":null,\"executed_by\":"
            "\"\",\"http_request\":null,\"payload\":[1.10,\"\\u0026\"]},\"type\":\"execution\"}");
}

}  // namespace
}  // namespace zelto::invoke
