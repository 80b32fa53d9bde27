// JSON requests: the standard response handler and the helpers built on it.
//
// A type travels as JSON through these helpers either with nlohmann's
// to_json/from_json, or, when it has raw members or field-ordered output,
// with two free functions found by argument-dependent lookup:
//   Error FromJson(std::string_view one_json_value, T* out);
//   Result<std::string> ToJson(const T& value);  // compact, escaped output
// A type whose JSON is an object may also decode from the members of an
// object already scanned, so that a large answer is scanned only once:
//   Error FromJsonMembers(const std::vector<RawMember>& members, T* out);
//   std::span<const std::string_view> JsonExpand(const T*);  // see ScanOptions
#pragma once

#include <concepts>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "sdk/httputils/http.h"
#include "sdk/httputils/http_error.h"

namespace zelto::httputils {

// The result type of calls whose answer carries nothing useful.
struct EmptyResp {};

// Accepts any JSON object (members ignored) or null.
Error FromJson(std::string_view json, EmptyResp* out);

namespace detail {

template <typename T>
concept HasFromJson = requires(std::string_view s, T* p) {
  { FromJson(s, p) } -> std::same_as<Error>;
};
template <typename T>
concept HasFromJsonMembers = requires(const std::vector<RawMember>& m, T* p) {
  { FromJsonMembers(m, p) } -> std::same_as<Error>;
  {
    JsonExpand(static_cast<const T*>(p))
  } -> std::convertible_to<std::span<const std::string_view>>;
};
template <typename T>
concept HasToJson = requires(const T& v) {
  { ToJson(v) } -> std::same_as<Result<std::string>>;
};

Error NlohmannError(const std::exception& e);

}  // namespace detail

// Decodes one JSON value (the whole of json) into *out.
template <typename T>
Error DecodeJsonValue(std::string_view json, T* out) {
  if constexpr (detail::HasFromJson<T>) {
    return FromJson(json, out);
  } else {
    try {
      nlohmann::json::parse(json).get_to(*out);
    } catch (const std::exception& e) {
      return detail::NlohmannError(e);
    }
    return Error();
  }
}

template <typename T>
[[nodiscard]] Result<std::string> EncodeJsonValue(const T& value) {
  if constexpr (detail::HasToJson<T>) {
    return ToJson(value);
  } else {
    std::string text;
    try {
      text = nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
      return Fail(detail::NlohmannError(e));
    }
    return CompactJson(text);  // the output escapes
  }
}

// Decodes the first JSON value of the body; whatever follows it is ignored.
// Failures are "failed to decode json response: <cause>".
template <typename T>
[[nodiscard]] Result<T> DecodeFirstJsonValue(const Response& resp) {
  if constexpr (detail::HasFromJsonMembers<T>) {
    // An object is scanned once: its extent, its validity and its members
    // together. Anything else takes the general way below.
    size_t b = resp.body.find_first_not_of(" \t\r\n");
    if (b != std::string::npos && resp.body[b] == '{') {
      T out{};
      auto scanned =
          ScanObject(resp.body, ScanOptions{.first_value = true, .expand = JsonExpand(&out)});
      if (!scanned) {
        return Fail(Wrap("failed to decode json response",
                         resp.body_error ? resp.body_error : scanned.error()));
      }
      if (Error e = FromJsonMembers(scanned->members, &out)) {
        return Fail(Wrap("failed to decode json response", e));
      }
      return out;
    }
  }
  auto end = ScanFirstValue(resp.body);
  if (!end) {
    // A body cut short reports why it was cut, not the syntax error it caused.
    return Fail(
        Wrap("failed to decode json response", resp.body_error ? resp.body_error : end.error()));
  }
  T out{};
  if (Error e = DecodeJsonValue(std::string_view(resp.body).substr(0, *end), &out)) {
    return Fail(Wrap("failed to decode json response", e));
  }
  return out;
}

// The standard handler: a status other than expected (when expected > 0) is
// an HttpError; an empty body is the zero T; otherwise the first JSON value.
template <typename T>
ResponseHandler<T> JsonHandler(int expected) {
  return [expected](const Response& resp) -> Result<T> {
    if (expected > 0 && resp.status_code != expected) return Fail(ErrorFromResponse(resp));
    if (resp.body.empty() && !resp.body_error) return T{};
    return DecodeFirstJsonValue<T>(resp);
  };
}

template <typename T>
[[nodiscard]] Result<T> GetJson(const HttpClient& client, const Context& ctx, Call call) {
  call.method = "GET";
  call.body.reset();
  int expected = call.expected;
  return Do<T>(client, ctx, std::move(call), JsonHandler<T>(expected));
}

template <typename T>
[[nodiscard]] Result<T> DeleteJson(const HttpClient& client, const Context& ctx, Call call) {
  call.method = "DELETE";
  call.body.reset();
  int expected = call.expected;
  return Do<T>(client, ctx, std::move(call), JsonHandler<T>(expected));
}

template <typename T>
[[nodiscard]] Result<T> PostJsonNoBody(const HttpClient& client, const Context& ctx, Call call) {
  call.method = "POST";
  call.body.reset();
  int expected = call.expected;
  return Do<T>(client, ctx, std::move(call), JsonHandler<T>(expected));
}

// Encodes body as JSON and sends it as call's body with Content-Type
// "application/json" unless call's headers name a content type.
template <typename T, typename R>
[[nodiscard]] Result<T> DoJson(const HttpClient& client, const Context& ctx, Call call,
                               const R& body) {
  auto encoded = EncodeJsonValue(body);
  if (!encoded) return Fail(Wrap("failed to marshal request body", encoded.error()));
  if (call.headers.Get("Content-Type").empty()) {
    call.headers.Set("Content-Type", "application/json");
  }
  call.body = std::move(*encoded);
  int expected = call.expected;
  return Do<T>(client, ctx, std::move(call), JsonHandler<T>(expected));
}

template <typename T, typename R>
[[nodiscard]] Result<T> PostJson(const HttpClient& client, const Context& ctx, Call call,
                                 const R& body) {
  call.method = "POST";
  return DoJson<T>(client, ctx, std::move(call), body);
}

}  // namespace zelto::httputils
