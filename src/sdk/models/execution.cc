/*
 * Holds the execution records' time type, their status rules and their JSON forms. Time parses and
 * formats RFC 3339 text. It stores floored Unix seconds, nanoseconds and the text's own offset, so
 * formatting restores the local clock and the offset. Status checks its value against a fixed
 * table of allowed next states. Encoding unrolls each record's field table at compile time.
 * Decoding goes through codec::DecodeRecord or DecodeFields, and an event scanned together with
 * its execution is decoded from those members without a second scan.
 */
#include "sdk/models/execution.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "sdk/models/codec.h"

namespace zelto::models {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity, unlike /. For FloorDiv(-1, 86400), q starts at 0; the remainder
// is nonzero and the signs differ, so the result is -1, the day before the epoch.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// Reads n decimal digits at s[i]; -1 when any is not a digit.
int Digits(std::string_view s, size_t i, size_t n) {
  // Checks bounds itself, so callers may probe past the end and just test for -1. n is at most 4
  // here, so v cannot overflow.
  if (i + n > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < n; k++) {
    char c = s[i + k];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

Error BadTime(std::string_view text) {
  return Error::New(fmt::format("cannot parse \"{}\" as RFC 3339 time", text));
}

}  // namespace

Time Time::FromTimePoint(std::chrono::system_clock::time_point t, int offset_seconds) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Time r;
  // Floored, so nanos_ stays in [0, 1e9): one nanosecond before the epoch (-1) becomes seconds -1
  // and nanos 999999999.
  r.unix_seconds_ = FloorDiv(ns, 1'000'000'000);
  r.nanos_ = static_cast<int32_t>(ns - r.unix_seconds_ * 1'000'000'000);
  r.offset_seconds_ = offset_seconds;
  return r;
}

Result<Time> Time::Parse(std::string_view s) {
  // 2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)
  int year = Digits(s, 0, 4);
  int month = Digits(s, 5, 2);
  int day = Digits(s, 8, 2);
  int hour = Digits(s, 11, 2);
  int minute = Digits(s, 14, 2);
  int second = Digits(s, 17, 2);
  // A 19-character string passes every Digits call, so the size check is what makes s[19] readable
  // below.
  if (s.size() < 20 || year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 ||
      s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return Fail(BadTime(s));
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                     std::chrono::day{unsigned(day)}};
  // ok() rejects dates such as February 30. A leap second of 60 is rejected as well.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return Fail(BadTime(s));

  size_t i = 19;
  int64_t nanos = 0;
  if (s[i] == '.') {
    i++;
    size_t start = i;
    // The first fraction digit weighs 0.1 s, so ".50" gives 500000000 ns. After nine digits,
    // integer division has brought scale to 0.
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      i++;
    }
    if (i == start) return Fail(BadTime(s));
  }
  // A zone marker is required after the seconds or the fraction.
  if (i >= s.size()) return Fail(BadTime(s));
  int offset = 0;
  if (s[i] == 'Z') {
    i++;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh = Digits(s, i + 1, 2);
    int om = Digits(s, i + 4, 2);
    // Short-circuiting reads s[i+3] only after om has succeeded, which already proves i+5 is in
    // range. Offsets may reach ±23:59.
    if (oh < 0 || om < 0 || s[i + 3] != ':' || oh > 23 || om > 59) return Fail(BadTime(s));
    // For example, "-05:30" gives -(18000 + 1800) = -19800.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return Fail(BadTime(s));
  }
  if (i != s.size()) return Fail(BadTime(s));

  int64_t days = sys_days(ymd).time_since_epoch().count();
  Time t;
  // Subtracting the offset turns local clock time into UTC: 10:00:00+02:00 is stored as 08:00:00
  // UTC.
  t.unix_seconds_ = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  t.nanos_ = static_cast<int32_t>(nanos);
  t.offset_seconds_ = offset;
  return t;
}

std::string Time::Format() const {
  using namespace std::chrono;
  int64_t local = unix_seconds_ + offset_seconds_;
  // Works on the local clock and floors, so a time before the epoch still has seconds of the day
  // in [0, 86400).
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t sod = local - days * kSecondsPerDay;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), sod / 3600, sod / 60 % 60, sod % 60);
  if (nanos_ != 0) {
    std::string frac = fmt::format("{:09d}", nanos_);
    // Trailing zeros are trimmed: 500000000 becomes "5", and 1500 ns becomes "000001500", then
    // "0000015".
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  // A zero offset is written as Z, so input given as +00:00 is written back as Z.
  if (offset_seconds_ == 0) {
    out += 'Z';
  } else {
    // Whole minutes only; Parse never stores anything finer. -7200 becomes -120, written as
    // "-02:00".
    int off = offset_seconds_ / 60;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
  }
  return out;
}

std::chrono::system_clock::time_point Time::TimePoint() const {
  using std::chrono::system_clock;
  // Clamped so that seconds * 1e9 + nanos cannot overflow int64_t. Seconds beyond ±kMax saturate
  // to the clock's extremes.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (unix_seconds_ > kMax) return system_clock::time_point::max();
  if (unix_seconds_ < -kMax) return system_clock::time_point::min();
  auto ns = std::chrono::nanoseconds(unix_seconds_ * 1'000'000'000 + nanos_);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(ns));
}

// --- Status ---

namespace {

// One status and the statuses it may move to.
struct Transition {
  std::string_view from;
  std::array<std::string_view, 4> next;  // unused slots empty
};

// Fixed at build time and read-only.
constexpr std::array<Transition, 8> kTransitions{{
    {"accepted", {"queued", "cancelled", "expired"}},
    {"queued", {"running", "cancelled", "expired"}},
    {"running", {"succeeded", "failed", "cancelled", "timed_out"}},
    {"succeeded", {}},
    {"failed", {}},
    {"cancelled", {}},
    {"expired", {}},
    {"timed_out", {}},
}};

}  // namespace

// True only for the eight statuses that have a row in kTransitions.
bool Status::IsValid() const {
  for (const auto& t : kTransitions) {
    if (t.from == v_) return true;
  }
  return false;
}

// Lists the same five statuses whose rows have no next states.
bool Status::IsTerminal() const {
  return v_ == "succeeded" || v_ == "failed" || v_ == "cancelled" || v_ == "expired" ||
         v_ == "timed_out";
}

// Only the row of the current status is searched, and empty slots are skipped, so an empty next
// status never matches. An unknown status, the same status or a terminal one gives false. For
// example, queued→running is true and running→queued is false.
bool Status::CanTransitionTo(const Status& next) const {
  for (const auto& t : kTransitions) {
    if (t.from != v_) continue;
    for (auto n : t.next) {
      if (!n.empty() && n == next.v_) return true;
    }
    return false;
  }
  return false;
}

// --- Field tables ---

// Nested records: null is absent, and absent is written as null.
Error DecodeValue(const RawMember& m, std::optional<Service>* out);
// These overloads sit in zelto::models beside the record types; codec::Member's unqualified
// DecodeValue and WriteValue calls reach them by argument-dependent lookup through the optional's
// template argument.
Error DecodeValue(const RawMember& m, std::optional<ExecutionHttpRequest>* out);
void WriteValue(JsonWriter& w, const std::optional<Service>& v);
void WriteValue(JsonWriter& w, const std::optional<ExecutionHttpRequest>& v);

namespace {

using codec::Field;
using codec::Member;
using codec::Omit;

// Neither member is ever omitted.
constexpr Field<Service> kServiceFields[] = {
    Member<&Service::id>("service_id"),
    Member<&Service::name>("service_name"),
};

// path and http_method are written even when empty; the four maps are written only when they have
// entries.
constexpr Field<ExecutionHttpRequest> kHttpRequestFields[] = {
    Member<&ExecutionHttpRequest::path>("path"),
    Member<&ExecutionHttpRequest::method>("http_method"),
    Member<&ExecutionHttpRequest::headers>("headers", Omit::kWhenEmpty),
    Member<&ExecutionHttpRequest::multi_value_headers>("multi_value_headers", Omit::kWhenEmpty),
    Member<&ExecutionHttpRequest::query_string_parameters>("query_string_parameters",
                                                           Omit::kWhenEmpty),
    Member<&ExecutionHttpRequest::multi_value_query_string_parameters>(
        "multi_value_query_string_parameters", Omit::kWhenEmpty),
};

// No row is omitted. payload must stay the last row for WriteExecutionEventHead.
constexpr Field<ExecutionEvent> kEventFields[] = {
    Member<&ExecutionEvent::execution_id>("execution_id"),
    Member<&ExecutionEvent::service>("service"),
    Member<&ExecutionEvent::executed_by>("executed_by"),
    Member<&ExecutionEvent::http_request>("http_request"),
    Member<&ExecutionEvent::payload>("payload"),
};

// The event is always present: null leaves it empty. Expanded members were
// scanned with the execution and are not scanned again.
constexpr Field<Execution> kEventRow{
    .key = "execution_event",
    .decode = [](const RawMember& m, Execution& x, RawMembers raw) -> Error {
      // Null keeps the default-built event, so an execution never lacks one.
      if (m.value == "null") return Error();
      auto ev =
          m.expanded ? DecodeExecutionEventMembers(m.members, raw) : DecodeExecutionEvent(m.value);
      // Prefixes the error with "execution_event".
      if (!ev) return codec::InMember(m, ev.error());
      x.execution_event = std::move(*ev);
      return Error();
    },
    .write = [](JsonWriter& w, const Execution& x) { WriteExecutionEvent(w, x.execution_event); },
    .empty = [](const Execution&) { return false; },
};

// Row order is output order. id, the event, status and accepted_at are always written; the other
// rows only when non-empty.
constexpr Field<Execution> kExecutionFields[] = {
    Member<&Execution::id>("id"),
    kEventRow,
    Member<&Execution::runner_id>("runner_id", Omit::kWhenEmpty),
    Member<&Execution::status>("status"),
    Member<&Execution::error>("error", Omit::kWhenEmpty),
    Member<&Execution::accepted_at>("accepted_at"),
    Member<&Execution::queued_at>("queued_at", Omit::kWhenEmpty),
    Member<&Execution::started_at>("started_at", Omit::kWhenEmpty),
    Member<&Execution::ended_at>("ended_at", Omit::kWhenEmpty),
    Member<&Execution::execution_response>("execution_response", Omit::kWhenEmpty),
};

template <typename T, Result<T> (*Decode)(std::string_view)>
Error DecodeOptionalRecord(const RawMember& m, std::optional<T>* out) {
  // Unlike a plain member, null resets an optional record to absent, which also clears an earlier
  // value of a repeated key.
  if (m.value == "null") {
    out->reset();
    return Error();
  }
  auto v = Decode(m.value);
  if (!v) return codec::InMember(m, v.error());
  *out = std::move(*v);
  return Error();
}

}  // namespace

Error DecodeValue(const RawMember& m, std::optional<Service>* out) {
  return DecodeOptionalRecord<Service, DecodeService>(m, out);
}
Error DecodeValue(const RawMember& m, std::optional<ExecutionHttpRequest>* out) {
  return DecodeOptionalRecord<ExecutionHttpRequest, DecodeExecutionHttpRequest>(m, out);
}
void WriteValue(JsonWriter& w, const std::optional<Service>& v) {
  if (v) {
    WriteService(w, *v);
  } else {
    w.Null();
  }
}
void WriteValue(JsonWriter& w, const std::optional<ExecutionHttpRequest>& v) {
  if (v) {
    WriteExecutionHttpRequest(w, *v);
  } else {
    w.Null();
  }
}

// --- Encoding ---

namespace {

// The execution records are written once per execution on the agent's hot
// path: their tables are unrolled at compile time, so each row's writer is
// a known function the compiler inlines instead of a call through a pointer.
// The first N rows, in an object left open.
template <const auto& Fields, size_t N, typename R>
void WriteUnrolledRows(JsonWriter& w, const R& r) {
  // The comma fold visits rows 0 to N-1 in table order and applies the same omit-when-empty rule
  // as codec::WriteFields.
  w.BeginObject();
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((Fields[I].omit == Omit::kWhenEmpty && Fields[I].empty(r)
          ? void()
          : Fields[I].write(w.Key(Fields[I].key), r)),
     ...);
  }(std::make_index_sequence<N>{});
}

template <const auto& Fields, typename R>
void WriteUnrolled(JsonWriter& w, const R& r) {
  // Closes the object that WriteUnrolledRows left open.
  WriteUnrolledRows<Fields, std::size(Fields)>(w, r);
  w.EndObject();
}

template <const auto& Fields, typename R>
std::string EncodeUnrolled(const R& r) {
  JsonWriter w;
  WriteUnrolled<Fields>(w, r);
  return w.Take();
}

}  // namespace

void WriteService(JsonWriter& w, const Service& s) { WriteUnrolled<kServiceFields>(w, s); }
void WriteExecutionHttpRequest(JsonWriter& w, const ExecutionHttpRequest& r) {
  WriteUnrolled<kHttpRequestFields>(w, r);
}
void WriteExecutionEvent(JsonWriter& w, const ExecutionEvent& e) {
  WriteUnrolled<kEventFields>(w, e);
}
void WriteExecutionEventHead(JsonWriter& w, const ExecutionEvent& e) {
  // The assertion stops a reordered table from silently dropping some other member.
  static_assert(kEventFields[std::size(kEventFields) - 1].key == "payload",
                "the payload is the event's last member");
  // Writes every event member except payload and leaves the object open; the caller must finish it
  // and call EndObject.
  WriteUnrolledRows<kEventFields, std::size(kEventFields) - 1>(w, e);
}
void WriteExecution(JsonWriter& w, const Execution& e) { WriteUnrolled<kExecutionFields>(w, e); }

std::string EncodeService(const Service& s) { return EncodeUnrolled<kServiceFields>(s); }
std::string EncodeExecutionHttpRequest(const ExecutionHttpRequest& r) {
  return EncodeUnrolled<kHttpRequestFields>(r);
}
std::string EncodeExecutionEvent(const ExecutionEvent& e) {
  return EncodeUnrolled<kEventFields>(e);
}
std::string EncodeExecution(const Execution& e) { return EncodeUnrolled<kExecutionFields>(e); }

// --- Decoding ---

Result<Service> DecodeService(std::string_view json) {
  return codec::DecodeRecord<Service>(json, "Service", kServiceFields);
}

Result<ExecutionHttpRequest> DecodeExecutionHttpRequest(std::string_view json) {
  return codec::DecodeRecord<ExecutionHttpRequest>(json, "ExecutionHTTPRequest",
                                                   kHttpRequestFields);
}

Result<ExecutionEvent> DecodeExecutionEventMembers(const std::vector<RawMember>& members,
                                                   RawMembers raw) {
  ExecutionEvent ev;
  // Used for an event whose members were scanned with its execution; kSkip leaves its raw members
  // empty.
  if (Error e = codec::DecodeFields<ExecutionEvent>(kEventFields, members, &ev, raw)) {
    return Fail(e);
  }
  return ev;
}

Result<ExecutionEvent> DecodeExecutionEvent(std::string_view json) {
  return codec::DecodeRecord<ExecutionEvent>(json, "ExecutionEvent", kEventFields);
}

Result<Execution> DecodeExecutionMembers(const std::vector<RawMember>& members, RawMembers raw) {
  Execution x;
  if (Error e = codec::DecodeFields<Execution>(kExecutionFields, members, &x, raw)) return Fail(e);
  return x;
}

Result<Execution> DecodeExecution(std::string_view json) {
  // kExecutionExpand has the scan also list the event's members, which kEventRow then uses without
  // rescanning. Null yields an empty Execution.
  auto members = codec::ObjectMembers(json, "Execution", kExecutionExpand);
  if (!members) return Fail(members.error());
  if (!*members) return Execution{};
  return DecodeExecutionMembers(**members);
}

}  // namespace zelto::models
