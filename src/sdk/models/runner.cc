#include "sdk/models/runner.h"

#include <nlohmann/json.hpp>

#include "sdk/models/codec.h"

namespace zelto::models {

bool RunnerType::Valid() const { return v_ == "agent" || v_ == "aws_lambda"; }

void WriteRunner(JsonWriter& w, const Runner& r) {
  w.begin_object();
  w.key("id").string(r.ID);
  w.key("name").string(r.Name);
  if (!r.Description.empty()) w.key("description").string(r.Description);
  w.key("runner_type").string(r.Type.str());
  w.key("services");
  if (r.Services) {
    w.begin_array();
    for (const auto& s : *r.Services) WriteService(w, s);
    w.end_array();
  } else {
    w.null();
  }
  w.key("enabled").boolean(r.Enabled);
  w.key("created_by").string(r.CreatedBy);
  w.key("created_at").string(r.CreatedAt.format());
  w.key("updated_at").string(r.UpdatedAt.format());
  w.end_object();
}

std::string EncodeRunner(const Runner& r) {
  JsonWriter w;
  WriteRunner(w, r);
  return w.take();
}

namespace {

// A list of services; a null element decodes to the empty service. The list
// is small and holds no raw values, so it is read through nlohmann.
Error decode_services(const RawMember& m, std::optional<std::vector<Service>>* out) {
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
    if (!s) return codec::in_member(m, s.error());
    services.push_back(std::move(*s));
  }
  *out = std::move(services);
  return Error();
}

}  // namespace

Result<Runner> DecodeRunner(std::string_view json) {
  auto members = codec::object_members(json, "Runner");
  if (!members) return Fail(members.error());
  Runner r;
  if (!*members) return r;
  for (const auto& m : **members) {
    Error e;
    if (m.key == "id") {
      e = codec::decode_string(m, &r.ID);
    } else if (m.key == "name") {
      e = codec::decode_string(m, &r.Name);
    } else if (m.key == "description") {
      e = codec::decode_string(m, &r.Description);
    } else if (m.key == "runner_type") {
      std::string t;
      e = codec::decode_string(m, &t);
      if (!e && m.value != "null") r.Type = RunnerType(std::move(t));
    } else if (m.key == "services") {
      e = decode_services(m, &r.Services);
    } else if (m.key == "enabled") {
      e = codec::decode_bool(m, &r.Enabled);
    } else if (m.key == "created_by") {
      e = codec::decode_string(m, &r.CreatedBy);
    } else if (m.key == "created_at") {
      e = codec::decode_time(m, &r.CreatedAt);
    } else if (m.key == "updated_at") {
      e = codec::decode_time(m, &r.UpdatedAt);
    }
    if (e) return Fail(e);
  }
  return r;
}

}  // namespace zelto::models
