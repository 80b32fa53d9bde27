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
Result<T> decode_reply(std::string_view json, std::string_view type, F&& member) {
  auto members = models::codec::object_members(json, type);
  if (!members) return Fail(members.error());
  T r;
  if (!*members) return r;
  for (const auto& m : **members) {
    if (Error e = member(m, r)) return Fail(e);
  }
  return r;
}

Error unexpected_type(const std::string& type) {
  return Error::New(fmt::format("unexpected reply type: {}", type));
}

}  // namespace

// --- Requests ---

std::string EncodeHelloRequest() {
  JsonWriter w;
  w.begin_object().key("protocol_version").integer(kProtocolVersion);
  w.key("type").string("hello").end_object();
  return w.take();
}

std::string EncodeExecutionRequest(const models::ExecutionEvent& event) {
  JsonWriter w;
  w.begin_object().key("event");
  models::WriteExecutionEvent(w, event);
  w.key("type").string("execution").end_object();
  return w.take();
}

std::string EncodeDocsRequest(const std::optional<models::Service>& service) {
  JsonWriter w;
  w.begin_object().key("service");
  if (service) {
    models::WriteService(w, *service);
  } else {
    w.null();
  }
  w.key("type").string("docs").end_object();
  return w.take();
}

// --- Replies ---

Result<HelloReply> DecodeHelloReply(std::string_view json) {
  return decode_reply<HelloReply>(json, "hello reply", [](const RawMember& m, HelloReply& r) {
    if (m.key == "type") return models::codec::decode_string(m, &r.type);
    if (m.key == "protocol_version") return models::codec::decode_int(m, &r.protocol_version);
    if (m.key == "message") return models::codec::decode_string(m, &r.message);
    return Error();
  });
}

Result<ExecutionReply> DecodeExecutionReply(std::string_view json) {
  return decode_reply<ExecutionReply>(json, "execution reply",
                                      [](const RawMember& m, ExecutionReply& r) {
                                        if (m.key == "type")
                                          return models::codec::decode_string(m, &r.type);
                                        if (m.key == "execution_id")
                                          return models::codec::decode_string(m, &r.execution_id);
                                        if (m.key == "response")
                                          return models::codec::decode_raw(m, &r.response);
                                        if (m.key == "message")
                                          return models::codec::decode_string(m, &r.message);
                                        return Error();
                                      });
}

Result<DocsReply> DecodeDocsReply(std::string_view json) {
  return decode_reply<DocsReply>(json, "docs reply", [](const RawMember& m, DocsReply& r) {
    if (m.key == "type") return models::codec::decode_string(m, &r.type);
    if (m.key == "spec") return models::codec::decode_raw(m, &r.spec);
    if (m.key == "message") return models::codec::decode_string(m, &r.message);
    return Error();
  });
}

Error HelloOutcome(std::string_view line) {
  auto reply = DecodeHelloReply(trim_space_view(line));
  if (!reply) return wrap("parse hello response", reply.error());
  if (reply->type == "error") return Error::New(reply->message);
  if (reply->type != "hello_ack") return unexpected_type(reply->type);
  if (reply->protocol_version != kProtocolVersion) {
    return Error::New(fmt::format("unsupported protocol version {}; this agent speaks {}",
                                  reply->protocol_version, kProtocolVersion));
  }
  return Error();
}

Result<RawJson> ExecutionOutcome(std::string line) {
  // The response is the bulk of a reply line. Decoded as a view first, so
  // that a compact one can take over the line's own buffer: a 1 MiB reply
  // is then neither copied nor held twice.
  std::optional<RawMember> response;
  auto reply = decode_reply<ExecutionReply>(
      trim_space_view(line), "execution reply", [&](const RawMember& m, ExecutionReply& r) {
        if (m.key == "type") return models::codec::decode_string(m, &r.type);
        if (m.key == "execution_id") return models::codec::decode_string(m, &r.execution_id);
        if (m.key == "response") {
          if (m.canonical) {
            response = m;
            return Error();
          }
          response.reset();  // a later member replaces an earlier one
          return models::codec::decode_raw(m, &r.response);
        }
        if (m.key == "message") return models::codec::decode_string(m, &r.message);
        return Error();
      });
  if (!reply) return Fail(wrap("parse response", reply.error()));
  if (reply->type == "error") return Fail(Error::Typed(reply->message, ServiceError{}));
  if (reply->type != "result") return Fail(unexpected_type(reply->type));
  if (response) return RawJson::from_canonical_within(std::move(line), response->value);
  return std::move(reply->response);
}

Result<RawJson> DocsOutcome(std::string_view line) {
  auto reply = DecodeDocsReply(trim_space_view(line));
  if (!reply) return Fail(wrap("parse docs response", reply.error()));
  if (reply->type == "error") return Fail(Error::Typed(reply->message, ServiceError{}));
  if (reply->type != "docs_response") return Fail(unexpected_type(reply->type));
  return std::move(reply->spec);
}

}  // namespace zelto::invoke
