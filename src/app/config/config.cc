#include "app/config/config.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>

#include "app/constants/urls.h"
#include "app/osutils/os.h"
#include "base/strings.h"
#include "base/syserror.h"

namespace zelto::config {

const Error ErrInvalidServiceConfig = Error::New("invalid service config");
const Error ErrServiceConfigNotFound = Error::New("service config not found");

namespace {

Error Invalid(const std::string& detail) {
  return Error::Wrapping(ErrInvalidServiceConfig.Message() + ": " + detail,
                         {ErrInvalidServiceConfig});
}

bool Contains(const std::vector<std::string>& set, std::string_view v) {
  for (const auto& s : set) {
    if (s == v) return true;
  }
  return false;
}

}  // namespace

Error CheckName(std::string_view what, std::string_view name) {
  if (!HasControl(name)) return Error();
  return Error::New(std::string(what) +
                    " contains control characters or invalid UTF-8: " + Quote(name));
}

std::vector<std::string> ServiceConfigRO::Grantees() const {
  return dto_->Grantees ? *dto_->Grantees : std::vector<std::string>{};
}

std::string ServiceConfigRO::ServiceFullName() const {
  return dto_->Namespace + "-" + dto_->ServiceName;
}

ServiceConfigRW ServiceConfigRO::Writable() const { return ServiceConfigRW(*dto_); }

ServiceConfigRO ServiceConfigRW::ReadOnly() const { return ServiceConfigRO(*dto_); }

Error ServiceConfigRW::SetFormatVersion(std::string_view v) {
  std::string t = TrimSpace(v);
  if (t.empty()) return Invalid("empty format version");
  dto_->FormatVersion = t;
  return Error();
}

// Names and IDs come from flags, answers and the platform, end up in the
// file, on terminals and in the debug log file's name: a control character
// in one is refused here, before anything is written.
Error ServiceConfigRW::SetServiceID(std::string_view v) {
  std::string t = TrimSpace(v);
  if (Error e = CheckName("service id", t)) return Invalid(e.Message());
  dto_->ServiceID = std::move(t);
  return Error();
}

Error ServiceConfigRW::SetNamespace(std::string_view v) {
  std::string t = ToLower(TrimSpace(v));
  if (Error e = CheckName("namespace name", t)) return Invalid(e.Message());
  dto_->Namespace = std::move(t);
  return Error();
}

Error ServiceConfigRW::SetServiceName(std::string_view v) {
  std::string t = ToLower(TrimSpace(v));
  if (Error e = CheckName("service name", t)) return Invalid(e.Message());
  dto_->ServiceName = std::move(t);
  return Error();
}

Error ServiceConfigRW::SetInvokerLabel(std::string_view v) {
  std::string t = TrimSpace(v);
  if (!Contains(constants::InvokerLabels(), t)) return Invalid("invalid invoker label: " + t);
  dto_->InvokerLabel = t;
  return Error();
}

Error ServiceConfigRW::SetPlatformEnv(std::string_view v) {
  std::string t = TrimSpace(v);
  if (t.empty()) t = std::string(constants::kDefaultPlatformEnv);
  if (!Contains(constants::PlatformEnvs(), t)) return Invalid("invalid platform env: " + t);
  dto_->PlatformEnv = t;
  return Error();
}

Error ServiceConfigRW::SetZeltoURL(std::string_view v) {
  auto r = constants::ResolveZeltoURL(v, dto_->PlatformEnv);
  if (!r) return r.error();
  dto_->ZeltoURL = *r;
  return Error();
}

Error ServiceConfigRW::SetControlPlaneURL(std::string_view v) {
  auto r = constants::ResolveControlPlaneURL(v, dto_->PlatformEnv);
  if (!r) return r.error();
  dto_->ControlPlaneURL = *r;
  return Error();
}

Error ServiceConfigRW::SetGatewayURL(std::string_view v) {
  auto r = constants::ResolveGatewayURL(v, dto_->PlatformEnv);
  if (!r) return r.error();
  dto_->GatewayURL = *r;
  return Error();
}

Error ServiceConfigRW::SetGrantees(const std::optional<std::vector<std::string>>& v) {
  std::vector<std::string> out;
  if (v) {
    for (const auto& g : *v) {
      std::string t = TrimSpace(g);
      if (t.empty()) return Invalid("empty grantee");
      if (Error e = CheckName("grantee", t)) return Invalid(e.Message());
      out.push_back(std::move(t));
    }
  }
  dto_->Grantees = std::move(out);
  return Error();
}

Error ServiceConfigRW::SetDrainTimeoutSeconds(int64_t v) {
  if (v == -1 || (v >= 0 && v <= 3600)) {
    dto_->DrainTimeoutSeconds = v == 0 ? kDefaultDrainTimeoutSeconds : v;
    return Error();
  }
  return Invalid("drain timeout seconds must be between 1 and 3600, have " + std::to_string(v));
}

Error ServiceConfigRW::SetSleepAfterMinutes(int64_t v) {
  if (v == -1 || (v >= 0 && v <= 1440)) {
    dto_->SleepAfterMinutes = v == 0 ? kDefaultSleepAfterMinutes : v;
    return Error();
  }
  return Invalid("sleep after minutes must be between 1 and 1440, have " + std::to_string(v));
}

Result<ServiceConfigRO> NewServiceConfig(ServiceConfigDTO record) {
  ServiceConfigRW rw;
  Error results[] = {
      rw.SetFormatVersion(record.FormatVersion),
      rw.SetServiceID(record.ServiceID),
      rw.SetNamespace(record.Namespace),
      rw.SetServiceName(record.ServiceName),
      rw.SetInvokerLabel(record.InvokerLabel),
      rw.SetGrantees(record.Grantees),
      rw.SetDrainTimeoutSeconds(record.DrainTimeoutSeconds),
      rw.SetSleepAfterMinutes(record.SleepAfterMinutes),
      rw.SetPlatformEnv(record.PlatformEnv),
      rw.SetZeltoURL(record.ZeltoURL),
      rw.SetControlPlaneURL(record.ControlPlaneURL),
      rw.SetGatewayURL(record.GatewayURL),
  };
  for (const auto& e : results) {
    if (e) return Fail(e);
  }
  return rw.ReadOnly();
}

Result<std::string> DefaultServiceConfigPath() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) {
    return Fail(Wrap("get working directory", Wrap("getwd", ErrnoError(errno))));
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf + "/" + kServiceConfigFileName;
}

Error maskDefaults(ServiceConfigDTO& dto) {
  auto zelto = constants::ResolveZeltoURL("", dto.PlatformEnv);
  if (!zelto) return zelto.error();
  if (dto.ZeltoURL == *zelto) dto.ZeltoURL.clear();
  auto cp = constants::ResolveControlPlaneURL("", dto.PlatformEnv);
  if (!cp) return cp.error();
  if (dto.ControlPlaneURL == *cp) dto.ControlPlaneURL.clear();
  auto gw = constants::ResolveGatewayURL("", dto.PlatformEnv);
  if (!gw) return gw.error();
  if (dto.GatewayURL == *gw) dto.GatewayURL.clear();
  if (dto.PlatformEnv == constants::kDefaultPlatformEnv) dto.PlatformEnv.clear();
  if (dto.DrainTimeoutSeconds == kDefaultDrainTimeoutSeconds) dto.DrainTimeoutSeconds = 0;
  if (dto.SleepAfterMinutes == kDefaultSleepAfterMinutes) dto.SleepAfterMinutes = 0;
  return Error();
}

Error SaveServiceConfig(const ServiceConfigRO* config, const std::string& path) {
  if (config == nullptr) return Error::New("save service config with nil config");
  std::string target = path;
  if (target.empty()) {
    auto p = DefaultServiceConfigPath();
    if (!p) return Wrap("default service config path", ErrServiceConfigNotFound);
    target = *p;
  }
  ServiceConfigDTO dto = config->DTO();
  if (Error e = maskDefaults(dto)) return e;
  return osutils::WriteJson(target, EncodeServiceConfigDTO(dto));
}

RawJson EncodeServiceConfigDTO(const ServiceConfigDTO& d) {
  JsonWriter w;
  w.BeginObject();
  w.Key("format_version").String(d.FormatVersion);
  if (!d.ServiceID.empty()) w.Key("service_id").String(d.ServiceID);
  w.Key("namespace").String(d.Namespace);
  if (!d.ServiceName.empty()) w.Key("service_name").String(d.ServiceName);
  if (!d.InvokerLabel.empty()) w.Key("invoker").String(d.InvokerLabel);
  if (!d.ZeltoURL.empty()) w.Key("zelto_url").String(d.ZeltoURL);
  if (!d.ControlPlaneURL.empty()) w.Key("control_plane_url").String(d.ControlPlaneURL);
  if (!d.GatewayURL.empty()) w.Key("gateway_url").String(d.GatewayURL);
  if (!d.PlatformEnv.empty()) w.Key("platform_env").String(d.PlatformEnv);
  if (d.Grantees && !d.Grantees->empty()) {
    w.Key("grantees").BeginArray();
    for (const auto& g : *d.Grantees) w.String(g);
    w.EndArray();
  }
  if (d.DrainTimeoutSeconds != 0) w.Key("drain_timeout_seconds").Integer(d.DrainTimeoutSeconds);
  if (d.SleepAfterMinutes != 0) w.Key("sleep_after_minutes").Integer(d.SleepAfterMinutes);
  w.EndObject();
  return RawJson::Trusted(w.Take());
}

Result<ServiceConfigDTO> DecodeServiceConfigDTO(std::string_view json) {
  ServiceConfigDTO d;
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return Fail(Error::New("service config is not a JSON object"));
    auto str = [&](const char* key, std::string& out) {
      if (j.contains(key) && !j[key].is_null()) out = j[key].get<std::string>();
    };
    auto num = [&](const char* key, int64_t& out) {
      if (j.contains(key) && !j[key].is_null()) out = j[key].get<int64_t>();
    };
    str("format_version", d.FormatVersion);
    str("service_id", d.ServiceID);
    str("namespace", d.Namespace);
    str("service_name", d.ServiceName);
    str("invoker", d.InvokerLabel);
    str("zelto_url", d.ZeltoURL);
    str("control_plane_url", d.ControlPlaneURL);
    str("gateway_url", d.GatewayURL);
    str("platform_env", d.PlatformEnv);
    if (j.contains("grantees") && !j["grantees"].is_null()) {
      d.Grantees = j["grantees"].get<std::vector<std::string>>();
    }
    num("drain_timeout_seconds", d.DrainTimeoutSeconds);
    num("sleep_after_minutes", d.SleepAfterMinutes);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(e.what()));
  }
  return d;
}

}  // namespace zelto::config
