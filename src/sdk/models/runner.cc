#include "sdk/models/runner.h"

#include "sdk/models/codec.h"

namespace zelto::models {

bool RunnerType::Valid() const { return v_ == "agent" || v_ == "aws_lambda"; }

// Value types of the runner's table, beside their type so that the table
// finds them.

// Any text is kept; null leaves the type as it is.
static Error DecodeValue(const RawMember& m, RunnerType* out) {
  if (m.value == "null") return Error();
  std::string t;
  if (Error e = codec::DecodeString(m, &t)) return e;
  *out = RunnerType(std::move(t));
  return Error();
}

static void WriteValue(JsonWriter& w, const RunnerType& t) { w.String(t.Str()); }

// A list of services; a null element decodes to the empty service.
static Error DecodeValue(const RawMember& m, std::optional<std::vector<Service>>* out) {
  if (m.value == "null") {
    out->reset();
    return Error();
  }
  auto list = codec::DecodeList<Service>(m.value, DecodeService);
  if (!list) return codec::InMember(m, list.error());
  *out = std::move(*list);
  return Error();
}

static void WriteValue(JsonWriter& w, const std::optional<std::vector<Service>>& v) {
  if (!v) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : *v) WriteService(w, s);
  w.EndArray();
}

namespace {

using codec::Member;
using codec::Omit;

constexpr codec::Field<Runner> kRunnerFields[] = {
    Member<&Runner::id>("id"),
    Member<&Runner::name>("name"),
    Member<&Runner::description>("description", Omit::kWhenEmpty),
    Member<&Runner::type>("runner_type"),
    Member<&Runner::services>("services"),
    Member<&Runner::enabled>("enabled"),
    Member<&Runner::created_by>("created_by"),
    Member<&Runner::created_at>("created_at"),
    Member<&Runner::updated_at>("updated_at"),
};

}  // namespace

void WriteRunner(JsonWriter& w, const Runner& r) {
  codec::WriteFields<Runner>(w, kRunnerFields, r);
}

std::string EncodeRunner(const Runner& r) { return codec::EncodeFields<Runner>(kRunnerFields, r); }

Result<Runner> DecodeRunner(std::string_view json) {
  return codec::DecodeRecord<Runner>(json, "Runner", kRunnerFields);
}

}  // namespace zelto::models
