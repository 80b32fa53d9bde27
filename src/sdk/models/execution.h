// The records the agent gateway hands out and the adapter receives: the
// service identity, the HTTP-style call an execution stands for, the event
// given to the service, and the execution itself, with their JSON forms and
// the execution status rules.
//
// JSON forms: members in field order, map keys in ascending byte order,
// members marked "omitted when empty" left out when empty. Raw members keep
// the text they were received as (compacted), so numbers such as
// 123456789012345678901234567890 or 1.10 pass through unchanged. Decoding
// ignores unknown members and `null` values of typed members; a member of the
// wrong JSON type is an error.
//
// Thread-safety: plain values; the status table is read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zelto::models {

// A point in time together with the zone offset it was written with, so a
// decoded time is encoded back in the same zone. Covers years 0000 to 9999
// with nanosecond precision; the default value is the zero time
// 0001-01-01T00:00:00Z.
class Time {
 public:
  Time() = default;

  // The instant t, written with the given zone offset (0 writes "Z").
  static Time FromTimePoint(std::chrono::system_clock::time_point t, int offset_seconds = 0);

  // Parses RFC 3339 ("2024-05-01T10:00:00.5+02:00", "...Z"); up to nine
  // fraction digits.
  [[nodiscard]] static Result<Time> Parse(std::string_view text);

  // RFC 3339 with the fraction trimmed of trailing zeros and the zone
  // offset, or "Z" for offset 0.
  std::string Format() const;

  bool IsZero() const { return unix_seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  int64_t UnixSeconds() const { return unix_seconds_; }
  int32_t Nanos() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_seconds_; }
  // Saturates outside the range of system_clock.
  std::chrono::system_clock::time_point TimePoint() const;

  bool operator==(const Time&) const = default;

 private:
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t unix_seconds_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;
  int32_t offset_seconds_ = 0;
};

// Where an execution is in its life. Any text is kept as it comes; the rules
// below judge it.
class Status {
 public:
  Status() = default;
  Status(std::string v) : v_(std::move(v)) {}  // NOLINT: a string type
  Status(const char* v) : v_(v) {}             // NOLINT

  const std::string& Str() const { return v_; }
  bool empty() const { return v_.empty(); }

  // One of the eight statuses, compared exactly.
  bool IsValid() const;
  // "succeeded", "failed", "cancelled", "expired" or "timed_out".
  bool IsTerminal() const;
  // Whether next is an allowed successor of this status; false when this is
  // not a known status.
  bool CanTransitionTo(const Status& next) const;

  bool operator==(const Status&) const = default;

 private:
  std::string v_;
};

inline const Status kStatusAccepted{"accepted"};
inline const Status kStatusQueued{"queued"};
inline const Status kStatusRunning{"running"};
inline const Status kStatusSucceeded{"succeeded"};
inline const Status kStatusFailed{"failed"};
inline const Status kStatusCancelled{"cancelled"};
inline const Status kStatusExpired{"expired"};
inline const Status kStatusTimedOut{"timed_out"};

// The service identity.
struct Service {
  std::string id;    // "service_id"
  std::string name;  // "service_name": namespace, "-", service name
  bool operator==(const Service&) const = default;
};

using StringMap = std::map<std::string, std::string>;
using StringListMap = std::map<std::string, std::vector<std::string>>;

// The HTTP call an execution stands for.
struct ExecutionHttpRequest {
  std::string path;                     // "path"
  std::string method;                   // "http_method"
  StringMap headers{};                  // "headers", omitted when empty
  StringListMap multi_value_headers{};  // "multi_value_headers", omitted when empty
  StringMap query_string_parameters{};  // "query_string_parameters", omitted when empty
  StringListMap
      multi_value_query_string_parameters{};  // "multi_value_query_string_parameters", ditto
  bool operator==(const ExecutionHttpRequest&) const = default;
};

// What the service is asked to handle.
struct ExecutionEvent {
  std::string execution_id;                          // "execution_id"
  std::optional<models::Service> service;            // "service", null when absent
  std::string executed_by;                           // "executed_by"
  std::optional<ExecutionHttpRequest> http_request;  // "http_request", null when absent
  RawJson payload;                                   // "payload", null when empty
  bool operator==(const ExecutionEvent&) const = default;
};

// One unit of work as the agent gateway reports it. An empty ID means there
// is no execution.
struct Execution {
  std::string id;                          // "id"
  models::ExecutionEvent execution_event;  // "execution_event"
  std::string runner_id;                   // "runner_id", omitted when empty
  models::Status status;                   // "status"
  std::string error;                       // "error", omitted when empty
  Time accepted_at;                        // "accepted_at", always written
  std::optional<Time> queued_at;           // "queued_at", omitted when absent
  std::optional<Time> started_at;          // "started_at", omitted when absent
  std::optional<Time> ended_at;            // "ended_at", omitted when absent
  RawJson execution_response;              // "execution_response", omitted when empty
  bool operator==(const Execution&) const = default;
};

// Encoding: the compact JSON text, or the value appended to a writer that is
// in a position to take a value.
void WriteService(JsonWriter& w, const Service& s);
void WriteExecutionHttpRequest(JsonWriter& w, const ExecutionHttpRequest& r);
void WriteExecutionEvent(JsonWriter& w, const ExecutionEvent& e);
// The event's members before its payload, which comes last: the object is
// left open, for a caller that sends the payload's text without copying it.
void WriteExecutionEventHead(JsonWriter& w, const ExecutionEvent& e);
void WriteExecution(JsonWriter& w, const Execution& e);

std::string EncodeService(const Service& s);
std::string EncodeExecutionHttpRequest(const ExecutionHttpRequest& r);
std::string EncodeExecutionEvent(const ExecutionEvent& e);
std::string EncodeExecution(const Execution& e);

// Decoding one JSON value (surrounding white space allowed). The JSON value
// null decodes to the empty record.
[[nodiscard]] Result<Service> DecodeService(std::string_view json);
[[nodiscard]] Result<ExecutionHttpRequest> DecodeExecutionHttpRequest(std::string_view json);
[[nodiscard]] Result<ExecutionEvent> DecodeExecutionEvent(std::string_view json);
[[nodiscard]] Result<Execution> DecodeExecution(std::string_view json);

// The same decoders over an object already scanned (ScanObject). An
// execution scanned with kExecutionExpand carries its event's members, so the
// event is not scanned a second time.
inline constexpr std::string_view kExecutionExpandKeys[] = {"execution_event"};
inline constexpr std::span<const std::string_view> kExecutionExpand{kExecutionExpandKeys};
// kSkip leaves raw members (payload, response) empty: for answers that are
// only checked. Scanned members are valid JSON already, so skipping them
// changes no outcome.
enum class RawMembers { kKeep, kSkip };
[[nodiscard]] Result<ExecutionEvent> DecodeExecutionEventMembers(
    const std::vector<RawMember>& members, RawMembers raw = RawMembers::kKeep);
[[nodiscard]] Result<Execution> DecodeExecutionMembers(const std::vector<RawMember>& members,
                                                       RawMembers raw = RawMembers::kKeep);

}  // namespace zelto::models
