#include "sdk/models/execution.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "sdk/models/codec.h"

namespace zelto::models {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// Reads n decimal digits at s[i]; -1 when any is not a digit.
int Digits(std::string_view s, size_t i, size_t n) {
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
  if (s.size() < 20 || year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 ||
      s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return Fail(BadTime(s));
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                     std::chrono::day{unsigned(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return Fail(BadTime(s));

  size_t i = 19;
  int64_t nanos = 0;
  if (s[i] == '.') {
    i++;
    size_t start = i;
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      i++;
    }
    if (i == start) return Fail(BadTime(s));
  }
  if (i >= s.size()) return Fail(BadTime(s));
  int offset = 0;
  if (s[i] == 'Z') {
    i++;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh = Digits(s, i + 1, 2);
    int om = Digits(s, i + 4, 2);
    if (oh < 0 || om < 0 || s[i + 3] != ':' || oh > 23 || om > 59) return Fail(BadTime(s));
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return Fail(BadTime(s));
  }
  if (i != s.size()) return Fail(BadTime(s));

  int64_t days = sys_days(ymd).time_since_epoch().count();
  Time t;
  t.unix_seconds_ = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  t.nanos_ = static_cast<int32_t>(nanos);
  t.offset_seconds_ = offset;
  return t;
}

std::string Time::Format() const {
  using namespace std::chrono;
  int64_t local = unix_seconds_ + offset_seconds_;
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t sod = local - days * kSecondsPerDay;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), sod / 3600, sod / 60 % 60, sod % 60);
  if (nanos_ != 0) {
    std::string frac = fmt::format("{:09d}", nanos_);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (offset_seconds_ == 0) {
    out += 'Z';
  } else {
    int off = offset_seconds_ / 60;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
  }
  return out;
}

std::chrono::system_clock::time_point Time::TimePoint() const {
  using std::chrono::system_clock;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (unix_seconds_ > kMax) return system_clock::time_point::max();
  if (unix_seconds_ < -kMax) return system_clock::time_point::min();
  auto ns = std::chrono::nanoseconds(unix_seconds_ * 1'000'000'000 + nanos_);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(ns));
}

// --- Status ---

namespace {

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

bool Status::IsValid() const {
  for (const auto& t : kTransitions) {
    if (t.from == v_) return true;
  }
  return false;
}

bool Status::IsTerminal() const {
  return v_ == "succeeded" || v_ == "failed" || v_ == "cancelled" || v_ == "expired" ||
         v_ == "timed_out";
}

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

// --- Encoding ---

void WriteService(JsonWriter& w, const Service& s) {
  w.BeginObject();
  w.Key("service_id").String(s.ID);
  w.Key("service_name").String(s.Name);
  w.EndObject();
}

void WriteExecutionHTTPRequest(JsonWriter& w, const ExecutionHTTPRequest& r) {
  w.BeginObject();
  w.Key("path").String(r.Path);
  w.Key("http_method").String(r.Method);
  if (!r.Headers.empty()) codec::WriteStringMap(w.Key("headers"), r.Headers);
  if (!r.MultiValueHeaders.empty()) {
    codec::WriteStringListMap(w.Key("multi_value_headers"), r.MultiValueHeaders);
  }
  if (!r.QueryStringParameters.empty()) {
    codec::WriteStringMap(w.Key("query_string_parameters"), r.QueryStringParameters);
  }
  if (!r.MultiValueQueryStringParameters.empty()) {
    codec::WriteStringListMap(w.Key("multi_value_query_string_parameters"),
                              r.MultiValueQueryStringParameters);
  }
  w.EndObject();
}

void WriteExecutionEvent(JsonWriter& w, const ExecutionEvent& e) {
  WriteExecutionEventHead(w, e);
  w.Key("payload").Raw(e.Payload);
  w.EndObject();
}

void WriteExecutionEventHead(JsonWriter& w, const ExecutionEvent& e) {
  w.BeginObject();
  w.Key("execution_id").String(e.ExecutionID);
  w.Key("service");
  if (e.Service) {
    WriteService(w, *e.Service);
  } else {
    w.Null();
  }
  w.Key("executed_by").String(e.ExecutedBy);
  w.Key("http_request");
  if (e.HTTPRequest) {
    WriteExecutionHTTPRequest(w, *e.HTTPRequest);
  } else {
    w.Null();
  }
}

void WriteExecution(JsonWriter& w, const Execution& e) {
  w.BeginObject();
  w.Key("id").String(e.ID);
  w.Key("execution_event");
  WriteExecutionEvent(w, e.ExecutionEvent);
  if (!e.RunnerID.empty()) w.Key("runner_id").String(e.RunnerID);
  w.Key("status").String(e.Status.Str());
  if (!e.Error.empty()) w.Key("error").String(e.Error);
  w.Key("accepted_at").String(e.AcceptedAt.Format());
  if (e.QueuedAt) w.Key("queued_at").String(e.QueuedAt->Format());
  if (e.StartedAt) w.Key("started_at").String(e.StartedAt->Format());
  if (e.EndedAt) w.Key("ended_at").String(e.EndedAt->Format());
  if (!e.ExecutionResponse.empty()) w.Key("execution_response").Raw(e.ExecutionResponse);
  w.EndObject();
}

namespace {

template <typename T, void (*Write)(JsonWriter&, const T&)>
std::string Encode(const T& v) {
  JsonWriter w;
  Write(w, v);
  return w.Take();
}

}  // namespace

std::string EncodeService(const Service& s) { return Encode<Service, WriteService>(s); }
std::string EncodeExecutionHTTPRequest(const ExecutionHTTPRequest& r) {
  return Encode<ExecutionHTTPRequest, WriteExecutionHTTPRequest>(r);
}
std::string EncodeExecutionEvent(const ExecutionEvent& e) {
  return Encode<ExecutionEvent, WriteExecutionEvent>(e);
}
std::string EncodeExecution(const Execution& e) { return Encode<Execution, WriteExecution>(e); }

// --- Decoding ---

Result<Service> DecodeService(std::string_view json) {
  auto members = codec::ObjectMembers(json, "Service");
  if (!members) return Fail(members.error());
  Service s;
  if (!*members) return s;
  for (const auto& m : **members) {
    Error e;
    if (m.key == "service_id") {
      e = codec::DecodeString(m, &s.ID);
    } else if (m.key == "service_name") {
      e = codec::DecodeString(m, &s.Name);
    }
    if (e) return Fail(e);
  }
  return s;
}

Result<ExecutionHTTPRequest> DecodeExecutionHTTPRequest(std::string_view json) {
  auto members = codec::ObjectMembers(json, "ExecutionHTTPRequest");
  if (!members) return Fail(members.error());
  ExecutionHTTPRequest r;
  if (!*members) return r;
  for (const auto& m : **members) {
    Error e;
    if (m.key == "path") {
      e = codec::DecodeString(m, &r.Path);
    } else if (m.key == "http_method") {
      e = codec::DecodeString(m, &r.Method);
    } else if (m.key == "headers") {
      e = codec::DecodeStringMap(m, &r.Headers);
    } else if (m.key == "multi_value_headers") {
      e = codec::DecodeStringListMap(m, &r.MultiValueHeaders);
    } else if (m.key == "query_string_parameters") {
      e = codec::DecodeStringMap(m, &r.QueryStringParameters);
    } else if (m.key == "multi_value_query_string_parameters") {
      e = codec::DecodeStringListMap(m, &r.MultiValueQueryStringParameters);
    }
    if (e) return Fail(e);
  }
  return r;
}

namespace {

// Decodes a nested record member: null leaves the target absent.
template <typename T, Result<T> (*Decode)(std::string_view)>
Error DecodeOptionalRecord(const RawMember& m, std::optional<T>* out) {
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

Result<ExecutionEvent> DecodeExecutionEventMembers(const std::vector<RawMember>& members,
                                                  RawMembers raw) {
  ExecutionEvent ev;
  for (const auto& m : members) {
    Error e;
    if (m.key == "execution_id") {
      e = codec::DecodeString(m, &ev.ExecutionID);
    } else if (m.key == "service") {
      e = DecodeOptionalRecord<Service, DecodeService>(m, &ev.Service);
    } else if (m.key == "executed_by") {
      e = codec::DecodeString(m, &ev.ExecutedBy);
    } else if (m.key == "http_request") {
      e = DecodeOptionalRecord<ExecutionHTTPRequest, DecodeExecutionHTTPRequest>(m,
                                                                                 &ev.HTTPRequest);
    } else if (m.key == "payload") {
      if (raw == RawMembers::kKeep) e = codec::DecodeRaw(m, &ev.Payload);
    }
    if (e) return Fail(e);
  }
  return ev;
}

Result<ExecutionEvent> DecodeExecutionEvent(std::string_view json) {
  auto members = codec::ObjectMembers(json, "ExecutionEvent");
  if (!members) return Fail(members.error());
  if (!*members) return ExecutionEvent{};
  return DecodeExecutionEventMembers(**members);
}

Result<Execution> DecodeExecutionMembers(const std::vector<RawMember>& members, RawMembers raw) {
  Execution x;
  for (const auto& m : members) {
    Error e;
    if (m.key == "id") {
      e = codec::DecodeString(m, &x.ID);
    } else if (m.key == "execution_event") {
      if (m.value != "null") {
        // Expanded members were scanned with the execution: not scanned again.
        auto ev = m.expanded ? DecodeExecutionEventMembers(m.members, raw)
                             : DecodeExecutionEvent(m.value);
        if (!ev) return Fail(codec::InMember(m, ev.error()));
        x.ExecutionEvent = std::move(*ev);
      }
    } else if (m.key == "runner_id") {
      e = codec::DecodeString(m, &x.RunnerID);
    } else if (m.key == "status") {
      std::string s;
      e = codec::DecodeString(m, &s);
      if (!e && m.value != "null") x.Status = Status(std::move(s));
    } else if (m.key == "error") {
      e = codec::DecodeString(m, &x.Error);
    } else if (m.key == "accepted_at") {
      e = codec::DecodeTime(m, &x.AcceptedAt);
    } else if (m.key == "queued_at") {
      e = codec::DecodeOptionalTime(m, &x.QueuedAt);
    } else if (m.key == "started_at") {
      e = codec::DecodeOptionalTime(m, &x.StartedAt);
    } else if (m.key == "ended_at") {
      e = codec::DecodeOptionalTime(m, &x.EndedAt);
    } else if (m.key == "execution_response") {
      if (raw == RawMembers::kKeep) e = codec::DecodeRaw(m, &x.ExecutionResponse);
    }
    if (e) return Fail(e);
  }
  return x;
}

Result<Execution> DecodeExecution(std::string_view json) {
  auto members = codec::ObjectMembers(json, "Execution", kExecutionExpand);
  if (!members) return Fail(members.error());
  if (!*members) return Execution{};
  return DecodeExecutionMembers(**members);
}

}  // namespace zelto::models
