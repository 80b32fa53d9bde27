// The messages of the pyzelto adapter protocol: request lines written by
// the agent and the adapter's reply lines, each one compact JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "sdk/models/execution.h"

namespace zelto::invoke {

inline constexpr int64_t kProtocolVersion = 1;

// --- Requests ---

// {"protocol_version":1,"type":"hello"}
std::string EncodeHelloRequest();
// {"event":<event>,"type":"execution"}
std::string EncodeExecutionRequest(const models::ExecutionEvent& event);
// The same line in three parts whose concatenation it is: the payload (the
// bulk of a large request) is the event's own text, not a copy, so a
// request costs the same whatever its payload's size. Valid while event is.
struct RequestParts {
  std::string head;
  std::string_view payload;
  std::string_view tail;
};
RequestParts EncodeExecutionRequestParts(const models::ExecutionEvent& event);
// {"service":<service or null>,"type":"docs"}
std::string EncodeDocsRequest(const std::optional<models::Service>& service);

// --- Replies ---
//
// Decoding ignores unknown members; missing members stay empty (zero for the
// version). Raw members keep the exact JSON value the adapter sent, null
// included.

struct HelloReply {
  std::string type;
  int64_t protocol_version = 0;
  std::string message;
};

struct ExecutionReply {
  std::string type;
  std::string execution_id;  // read, never compared: order alone matches replies
  RawJson response;
  std::string message;
};

struct DocsReply {
  std::string type;
  RawJson openapi;  // the adapter sends it under "spec"
  std::string message;
};

[[nodiscard]] Result<HelloReply> DecodeHelloReply(std::string_view json);
[[nodiscard]] Result<ExecutionReply> DecodeExecutionReply(std::string_view json);
[[nodiscard]] Result<DocsReply> DecodeDocsReply(std::string_view json);

// The outcome of a reply line (trimmed first): null for a hello_ack of our
// version; the service's response; the OpenAPI document. A reply of type
// "error" gives an error whose text is exactly its message.
Error HelloOutcome(std::string_view line);
// Takes the line: a compact response keeps the line's buffer.
[[nodiscard]] Result<RawJson> ExecutionOutcome(std::string line);
// The same for a line in a buffer the caller keeps: the response is copied.
[[nodiscard]] Result<RawJson> ExecutionOutcomeIn(std::string_view line);
[[nodiscard]] Result<RawJson> DocsOutcome(std::string_view line);

}  // namespace zelto::invoke
