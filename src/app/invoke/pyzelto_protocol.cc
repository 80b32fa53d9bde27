/*
 * Turns the agent's hello, execution and docs requests into one-line JSON objects and turns the
 * adapter's reply lines into outcomes. An execution request is built as three parts: a head, the
 * event payload's text as it stands, and a fixed tail. This lets the link write a large payload
 * without first assembling one string. DecodeReply feeds each reply member to a per-reply decoder,
 * and unknown keys are ignored. The outcome functions turn type "error" into an error, reject
 * unexpected types, and for hello also check the protocol version.
 */
#include "app/invoke/pyzelto_protocol.h"

#include <fmt/format.h>

#include <optional>

#include "app/invoke/invoke.h"
#include "base/strings.h"
#include "sdk/models/codec.h"

namespace zelto::invoke {

namespace {

// The members of a reply object (none for the JSON value null).
template <typename T, typename F>
Result<T> DecodeReply(std::string_view json, std::string_view type, F&& member) {
  auto members = models::codec::ObjectMembers(json, type);
  if (!members) return Fail(members.error());
  T r;
  // A null reply yields a default T. Its empty type then fails in each outcome function as an
  // unexpected reply type.
  if (!*members) return r;
  // Members are decoded in order, and the first member that fails to decode ends the decoding.
  for (const auto& m : **members) {
    if (Error e = member(m, r)) return Fail(e);
  }
  return r;
}

Error UnexpectedType(const std::string& type) {
  return Error::New(fmt::format("unexpected reply type: {}", type));
}

}  // namespace

// --- Requests ---

std::string EncodeHelloRequest() {
  JsonWriter w;
  w.BeginObject().Key("protocol_version").Integer(kProtocolVersion);
  w.Key("type").String("hello").EndObject();
  return w.Take();
}

std::string EncodeExecutionRequest(const models::ExecutionEvent& event) {
  // The result has the same bytes as the three parts joined. Reserving their exact total size
  // means the line is allocated once.
  RequestParts parts = EncodeExecutionRequestParts(event);
  std::string line;
  line.reserve(parts.head.size() + parts.payload.size() + parts.tail.size());
  line.append(parts.head).append(parts.payload).append(parts.tail);
  return line;
}

RequestParts EncodeExecutionRequestParts(const models::ExecutionEvent& event) {
  JsonWriter w;
  // The head runs up to and including the "payload" key; kTail closes the event object and adds
  // the request type.
  w.BeginObject().Key("event");
  models::WriteExecutionEventHead(w, event);
  w.Key("payload");
  // What WriteExecutionEvent and the request object write after the payload.
  static constexpr std::string_view kTail = "},\"type\":\"execution\"}";
  const RawJson& payload = event.payload;
  // An empty payload is sent as null so that the line stays valid JSON. The payload part is a view
  // of event.payload, so the parts are valid only while the event lives.
  return RequestParts{w.Take(), payload.empty() ? std::string_view("null") : payload.Text(), kTail};
}

std::string EncodeDocsRequest(const std::optional<models::Service>& service) {
  JsonWriter w;
  w.BeginObject().Key("service");
  // An absent service is sent as "service":null rather than being left out.
  if (service) {
    models::WriteService(w, *service);
  } else {
    w.Null();
  }
  w.Key("type").String("docs").EndObject();
  return w.Take();
}

// --- Replies ---

Result<HelloReply> DecodeHelloReply(std::string_view json) {
  return DecodeReply<HelloReply>(json, "hello reply", [](const RawMember& m, HelloReply& r) {
    if (m.key == "type") return models::codec::DecodeString(m, &r.type);
    if (m.key == "protocol_version") return models::codec::DecodeInt(m, &r.protocol_version);
    if (m.key == "message") return models::codec::DecodeString(m, &r.message);
    // Unknown members return no error and are ignored.
    return Error();
  });
}

Result<ExecutionReply> DecodeExecutionReply(std::string_view json) {
  return DecodeReply<ExecutionReply>(json, "execution reply",
                                     [](const RawMember& m, ExecutionReply& r) {
                                       if (m.key == "type")
                                         return models::codec::DecodeString(m, &r.type);
                                       if (m.key == "execution_id")
                                         return models::codec::DecodeString(m, &r.execution_id);
                                       if (m.key == "response")
                                         return models::codec::DecodeRaw(m, &r.response);
                                       if (m.key == "message")
                                         return models::codec::DecodeString(m, &r.message);
                                       return Error();
                                     });
}

Result<DocsReply> DecodeDocsReply(std::string_view json) {
  return DecodeReply<DocsReply>(json, "docs reply", [](const RawMember& m, DocsReply& r) {
    if (m.key == "type") return models::codec::DecodeString(m, &r.type);
    // The adapter's "spec" member is stored in the reply's openapi field.
    if (m.key == "spec") return models::codec::DecodeRaw(m, &r.openapi);
    if (m.key == "message") return models::codec::DecodeString(m, &r.message);
    return Error();
  });
}

Error HelloOutcome(std::string_view line) {
  // Trimming drops surrounding whitespace, including the newline that RoundTrip leaves on the
  // line.
  auto reply = DecodeHelloReply(TrimSpaceView(line));
  if (!reply) return Wrap("parse hello response", reply.error());
  // A refused handshake returns a plain error, not one typed as ServiceError.
  if (reply->type == "error") return Error::New(reply->message);
  if (reply->type != "hello_ack") return UnexpectedType(reply->type);
  // For example, a hello_ack carrying version 2 fails with a message naming both 2 and
  // kProtocolVersion whenever the two differ.
  if (reply->protocol_version != kProtocolVersion) {
    return Error::New(fmt::format("unsupported protocol version {}; this agent speaks {}",
                                  reply->protocol_version, kProtocolVersion));
  }
  return Error();
}

namespace {

// The response is the bulk of a reply line. Decoded as a view first, so that
// a compact one is taken from the line in one piece: either by keeping the
// line's own buffer (owned) or by one copy out of it.
Result<RawJson> DecodeExecutionOutcome(std::string_view line, std::string* owned) {
  std::optional<RawMember> response;
  auto reply = DecodeReply<ExecutionReply>(
      TrimSpaceView(line), "execution reply", [&](const RawMember& m, ExecutionReply& r) {
        if (m.key == "type") return models::codec::DecodeString(m, &r.type);
        if (m.key == "execution_id") return models::codec::DecodeString(m, &r.execution_id);
        if (m.key == "response") {
          // A canonical response is only remembered as a member view here; it is taken out of the
          // line after all members are decoded. Any other response is decoded into r.response.
          if (m.canonical) {
            response = m;
            return Error();
          }
          response.reset();  // a later member replaces an earlier one
          return models::codec::DecodeRaw(m, &r.response);
        }
        if (m.key == "message") return models::codec::DecodeString(m, &r.message);
        return Error();
      });
  if (!reply) return Fail(Wrap("parse response", reply.error()));
  if (reply->type == "error") return Fail(Error::Typed(reply->message, ServiceError{}));
  if (reply->type != "result") return Fail(UnexpectedType(reply->type));
  // With no canonical response, the result is the decoded one, or the default value if the reply
  // had no response member.
  if (!response) return std::move(reply->response);
  // The member's value lies within the bytes of *owned, which is moved only now, after decoding,
  // so the result can keep the string instead of copying the slice.
  if (owned) return RawJson::FromCanonicalWithin(std::move(*owned), response->value);
  // The line stays in the caller's buffer, so the canonical response is copied out of it once.
  return RawJson::FromCanonical(response->value);
}

}  // namespace

Result<RawJson> ExecutionOutcome(std::string line) {
  // A 1 MiB reply is then neither copied nor held twice.
  return DecodeExecutionOutcome(line, &line);
}

Result<RawJson> ExecutionOutcomeIn(std::string_view line) {
  return DecodeExecutionOutcome(line, nullptr);
}

Result<RawJson> DocsOutcome(std::string_view line) {
  auto reply = DecodeDocsReply(TrimSpaceView(line));
  if (!reply) return Fail(Wrap("parse docs response", reply.error()));
  // As for executions, the service's own error is typed ServiceError.
  if (reply->type == "error") return Fail(Error::Typed(reply->message, ServiceError{}));
  if (reply->type != "docs_response") return Fail(UnexpectedType(reply->type));
  // An absent spec leaves openapi default-constructed.
  return std::move(reply->openapi);
}

}  // namespace zelto::invoke
