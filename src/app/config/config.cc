#include "app/config/config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <climits>

#include "app/constants/urls.h"
#include "app/osutils/os.h"
#include "base/strings.h"
#include "base/syserror.h"
#include "sdk/models/codec.h"

namespace zelto::config {

const Error ErrInvalidServiceConfig = Error::New("invalid service config");
const Error ErrServiceConfigNotFound = Error::New("service config not found");

namespace {

Error Invalid(const std::string& detail) {
  return Error::Wrapping(ErrInvalidServiceConfig.Message() + ": " + detail,
                         {ErrInvalidServiceConfig});
}

// The error of resolving a URL while no known environment is stored.
Error UnknownEnvironment(const detail::ConfigState& s) {
  return Error::New("invalid platform environment " + s.dto.PlatformEnv);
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

namespace {

using detail::ConfigState;
using models::codec::Omit;

// When NewServiceConfig applies a row: the environment after the plain
// fields, the URLs last because they are resolved against the environment.
enum class Step { kPlain, kEnvironment, kURL };

// One field of the configuration: its JSON form (key, member, omitted from
// the file when empty), its check (normalises the value in place, or
// refuses it), when it is set, and how saving leaves its default out.
struct Row {
  models::codec::Field<ServiceConfigDTO> field;
  const void* tag;
  Step step;
  Error (*apply)(ConfigState& s, const ServiceConfigDTO& from);
  void (*mask)(const ConfigState& s, ServiceConfigDTO& d);  // null: no default
};

template <auto M, auto Check>
constexpr Row ConfigField(std::string_view key, Omit omit, Step step,
                    void (*mask)(const ConfigState&, ServiceConfigDTO&) = nullptr) {
  return Row{
      .field = models::codec::Member<M>(key, omit),
      .tag = &detail::kFieldTag<M>,
      .step = step,
      .apply = [](ConfigState& s, const ServiceConfigDTO& from) -> Error {
        auto v = from.*M;
        if (Error e = Check(v, s)) return e;
        s.dto.*M = std::move(v);
        return Error();
      },
      .mask = mask,
  };
}

// --- Checks ---

Error CheckFormatVersion(std::string& v, ConfigState&) {
  v = TrimSpace(v);
  return v.empty() ? Invalid("empty format version") : Error();
}

// Names and IDs come from flags, answers and the platform, end up in the
// file, on terminals and in the debug log file's name: a control character
// in one is refused here, before anything is written.
template <const char* What, bool kLower>
Error CheckNameValue(std::string& v, ConfigState&) {
  v = kLower ? ToLower(TrimSpace(v)) : TrimSpace(v);
  if (Error e = CheckName(What, v)) return Invalid(e.Message());
  return Error();
}
constexpr char kServiceIDName[] = "service id";
constexpr char kNamespaceName[] = "namespace name";
constexpr char kServiceNameName[] = "service name";

Error CheckInvokerLabel(std::string& v, ConfigState&) {
  v = TrimSpace(v);
  return Contains(constants::InvokerLabels(), v) ? Error() : Invalid("invalid invoker label: " + v);
}

// The environment's built-in URLs are looked up here, once; saving masks
// the URLs against them.
Error CheckPlatformEnv(std::string& v, ConfigState& s) {
  v = TrimSpace(v);
  if (v.empty()) v = std::string(constants::kDefaultPlatformEnv);
  const constants::platformURLs* builtin = constants::LookupPlatformUrLs(v);
  if (builtin == nullptr) return Invalid("invalid platform env: " + v);
  s.builtin = builtin;
  return Error();
}

// Resolved once, here, against the stored environment (a non-blank value
// kept trimmed, an empty one the environment's built-in URL). Failures are
// the resolution's own, unwrapped.
template <Result<std::string> (*Resolve)(std::string_view, std::string_view)>
Error CheckURL(std::string& v, ConfigState& s) {
  auto r = Resolve(v, s.dto.PlatformEnv);
  if (!r) return r.error();
  v = std::move(*r);
  return Error();
}

template <std::string ServiceConfigDTO::*M, std::string constants::platformURLs::*Pick>
void MaskURL(const ConfigState& s, ServiceConfigDTO& d) {
  if (d.*M == s.builtin->*Pick) (d.*M).clear();
}

Error CheckGrantees(std::optional<std::vector<std::string>>& v, ConfigState&) {
  std::vector<std::string> out;
  if (v) {
    for (const auto& g : *v) {
      std::string t = TrimSpace(g);
      if (t.empty()) return Invalid("empty grantee");
      if (Error e = CheckName("grantee", t)) return Invalid(e.Message());
      out.push_back(std::move(t));
    }
  }
  v = std::move(out);
  return Error();
}

// -1 and 0 are accepted; 0 stands for the default.
template <const char* What, int64_t kMax, int64_t kDefault>
Error CheckBounded(int64_t& v, ConfigState&) {
  if (v == -1 || (v >= 0 && v <= kMax)) {
    if (v == 0) v = kDefault;
    return Error();
  }
  return Invalid(fmt::format("{} must be between 1 and {}, have {}", What, kMax, v));
}
constexpr char kDrainName[] = "drain timeout seconds";
constexpr char kSleepName[] = "sleep after minutes";

using DTO = ServiceConfigDTO;
using URLs = constants::platformURLs;

// The configuration, field by field, in file order.
constexpr Row kRows[] = {
    ConfigField<&DTO::FormatVersion, CheckFormatVersion>("format_version", Omit::kNever, Step::kPlain),
    ConfigField<&DTO::ServiceID, CheckNameValue<kServiceIDName, false>>("service_id", Omit::kWhenEmpty,
                                                        Step::kPlain),
    ConfigField<&DTO::Namespace, CheckNameValue<kNamespaceName, true>>("namespace", Omit::kNever, Step::kPlain),
    ConfigField<&DTO::ServiceName, CheckNameValue<kServiceNameName, true>>("service_name", Omit::kWhenEmpty,
                                                           Step::kPlain),
    ConfigField<&DTO::InvokerLabel, CheckInvokerLabel>("invoker", Omit::kWhenEmpty, Step::kPlain),
    ConfigField<&DTO::ZeltoURL, CheckURL<constants::ResolveZeltoURL>>("zelto_url", Omit::kWhenEmpty, Step::kURL,
                                             MaskURL<&DTO::ZeltoURL, &URLs::zelto>),
    ConfigField<&DTO::ControlPlaneURL, CheckURL<constants::ResolveControlPlaneURL>>(
        "control_plane_url", Omit::kWhenEmpty, Step::kURL,
        MaskURL<&DTO::ControlPlaneURL, &URLs::controlPlane>),
    ConfigField<&DTO::GatewayURL, CheckURL<constants::ResolveGatewayURL>>("gateway_url", Omit::kWhenEmpty, Step::kURL,
                                                 MaskURL<&DTO::GatewayURL, &URLs::gateway>),
    ConfigField<&DTO::PlatformEnv, CheckPlatformEnv>(
        "platform_env", Omit::kWhenEmpty, Step::kEnvironment,
        [](const ConfigState&, DTO& d) {
          if (d.PlatformEnv == constants::kDefaultPlatformEnv) d.PlatformEnv.clear();
        }),
    ConfigField<&DTO::Grantees, CheckGrantees>("grantees", Omit::kWhenEmpty, Step::kPlain),
    ConfigField<&DTO::DrainTimeoutSeconds, CheckBounded<kDrainName, 3600, kDefaultDrainTimeoutSeconds>>(
        "drain_timeout_seconds", Omit::kWhenEmpty, Step::kPlain,
        [](const ConfigState&, DTO& d) {
          if (d.DrainTimeoutSeconds == kDefaultDrainTimeoutSeconds) d.DrainTimeoutSeconds = 0;
        }),
    ConfigField<&DTO::SleepAfterMinutes, CheckBounded<kSleepName, 1440, kDefaultSleepAfterMinutes>>(
        "sleep_after_minutes", Omit::kWhenEmpty, Step::kPlain,
        [](const ConfigState&, DTO& d) {
          if (d.SleepAfterMinutes == kDefaultSleepAfterMinutes) d.SleepAfterMinutes = 0;
        }),
};

constexpr auto kFields = [] {
  std::array<models::codec::Field<DTO>, std::size(kRows)> fields{};
  for (size_t i = 0; i < std::size(kRows); i++) fields[i] = kRows[i].field;
  return fields;
}();

}  // namespace

Error ServiceConfigRW::Apply(const void* tag, const ServiceConfigDTO& from) {
  for (const Row& row : kRows) {
    if (row.tag == tag) return row.apply(state_, from);
  }
  return Error::New("service config has no such field");
}

Error ServiceConfigRW::SetFormatVersion(std::string_view v) {
  return Set<&DTO::FormatVersion>(v);
}
Error ServiceConfigRW::SetServiceID(std::string_view v) { return Set<&DTO::ServiceID>(v); }
Error ServiceConfigRW::SetNamespace(std::string_view v) { return Set<&DTO::Namespace>(v); }
Error ServiceConfigRW::SetServiceName(std::string_view v) { return Set<&DTO::ServiceName>(v); }
Error ServiceConfigRW::SetInvokerLabel(std::string_view v) { return Set<&DTO::InvokerLabel>(v); }
Error ServiceConfigRW::SetPlatformEnv(std::string_view v) { return Set<&DTO::PlatformEnv>(v); }
Error ServiceConfigRW::SetZeltoURL(std::string_view v) { return Set<&DTO::ZeltoURL>(v); }
Error ServiceConfigRW::SetControlPlaneURL(std::string_view v) {
  return Set<&DTO::ControlPlaneURL>(v);
}
Error ServiceConfigRW::SetGatewayURL(std::string_view v) { return Set<&DTO::GatewayURL>(v); }
Error ServiceConfigRW::SetGrantees(const std::optional<std::vector<std::string>>& v) {
  return Set<&DTO::Grantees>(v);
}
Error ServiceConfigRW::SetDrainTimeoutSeconds(int64_t v) {
  return Set<&DTO::DrainTimeoutSeconds>(v);
}
Error ServiceConfigRW::SetSleepAfterMinutes(int64_t v) { return Set<&DTO::SleepAfterMinutes>(v); }

ServiceConfigRW ServiceConfigRO::Writable() const { return ServiceConfigRW(*state_); }

ServiceConfigRO ServiceConfigRO::Copy() const {
  return ServiceConfigRO(std::make_shared<const ConfigState>(*state_));
}

ServiceConfigRO ServiceConfigRW::ReadOnly() const {
  return ServiceConfigRO(std::make_shared<const ConfigState>(state_));
}

Result<ServiceConfigRO> NewServiceConfig(ServiceConfigDTO record) {
  ServiceConfigRW rw;
  Error first;
  for (Step step : {Step::kPlain, Step::kEnvironment, Step::kURL}) {
    for (const Row& row : kRows) {
      if (row.step != step) continue;
      // Every row is applied; the first failure is the one reported.
      Error e = row.apply(rw.state_, record);
      if (e && !first) first = e;
    }
  }
  if (first) return Fail(first);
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

Error maskDefaults(const ConfigState& state, ServiceConfigDTO& dto) {
  // The URLs were resolved against these built-in URLs when they were set.
  if (state.builtin == nullptr) return UnknownEnvironment(state);
  for (const Row& row : kRows) {
    if (row.mask != nullptr) row.mask(state, dto);
  }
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
  auto dto = FileRecord(*config);
  if (!dto) return dto.error();
  return osutils::WriteJson(target, EncodeServiceConfigDTO(*dto));
}

Result<ServiceConfigDTO> FileRecord(const ServiceConfigRO& config) {
  ServiceConfigDTO dto = config.DTO();
  if (Error e = maskDefaults(config.State(), dto)) return Fail(e);
  return dto;
}

RawJson EncodeServiceConfigDTO(const ServiceConfigDTO& d) {
  JsonWriter w;
  models::codec::WriteFields<DTO>(w, kFields, d);
  return RawJson::Trusted(w.Take());
}

Result<ServiceConfigDTO> DecodeServiceConfigDTO(std::string_view json) {
  return models::codec::DecodeRecord<DTO>(json, "service config", kFields);
}

}  // namespace zelto::config
