#include "sdk/models/runner.h"

#include <nlohmann/json.hpp>

#include "sdk/models/codec.h"

namespace zelto::models {

bool RunnerType::Valid() const { return v_ == "agent" || v_ == "aws_lambda"; }

void WriteRunner(JsonWriter& w, const Runner& r) {
  w.BeginObject();
  w.Key("id").String(r.ID);
  w.Key("name").String(r.Name);
  if (!r.Description.empty()) w.Key("description").String(r.Description);
  w.Key("runner_type").String(r.Type.Str());
  w.Key("services");
  if (r.Services) {
    w.BeginArray();
    for (const auto& s : *r.Services) WriteService(w, s);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("enabled").Boolean(r.Enabled);
  w.Key("created_by").String(r.CreatedBy);
  w.Key("created_at").String(r.CreatedAt.Format());
  w.Key("updated_at").String(r.UpdatedAt.Format());
  w.EndObject();
}

std::string EncodeRunner(const Runner& r) {
  JsonWriter w;
  WriteRunner(w, r);
  return w.Take();
}

namespace {

// A list of services; a null element decodes to the empty service. The list
// is small and holds no raw values, so it is read through nlohmann.
Error DecodeServices(const RawMember& m, std::optional<std::vector<Service>>* out) {
  if (m.value == "null") {
    out->reset();
    return Error();
  }
  if (m.value.front() != '[') return Error::New(m.key + ": cannot decode a non-array as list");
  auto list = nlohmann::json::parse(m.value, nullptr, /*allow_exceptions=*/false);
  if (list.is_discarded()) return Error::New(m.key + ": invalid string value");
  std::vector<Service> services;
  services.reserve(list.size());
  for (const auto& item : list) {
    if (item.is_null()) {
      services.emplace_back();
      continue;
    }
    auto s = DecodeService(item.dump());
    if (!s) return codec::InMember(m, s.error());
    services.push_back(std::move(*s));
  }
  *out = std::move(services);
  return Error();
}

}  // namespace

Result<Runner> DecodeRunner(std::string_view json) {
  auto members = codec::ObjectMembers(json, "Runner");
  if (!members) return Fail(members.error());
  Runner r;
  if (!*members) return r;
  for (const auto& m : **members) {
    Error e;
    if (m.key == "id") {
      e = codec::DecodeString(m, &r.ID);
    } else if (m.key == "name") {
      e = codec::DecodeString(m, &r.Name);
    } else if (m.key == "description") {
      e = codec::DecodeString(m, &r.Description);
    } else if (m.key == "runner_type") {
      std::string t;
      e = codec::DecodeString(m, &t);
      if (!e && m.value != "null") r.Type = RunnerType(std::move(t));
    } else if (m.key == "services") {
      e = DecodeServices(m, &r.Services);
    } else if (m.key == "enabled") {
      e = codec::DecodeBool(m, &r.Enabled);
    } else if (m.key == "created_by") {
      e = codec::DecodeString(m, &r.CreatedBy);
    } else if (m.key == "created_at") {
      e = codec::DecodeTime(m, &r.CreatedAt);
    } else if (m.key == "updated_at") {
      e = codec::DecodeTime(m, &r.UpdatedAt);
    }
    if (e) return Fail(e);
  }
  return r;
}

}  // namespace zelto::models
