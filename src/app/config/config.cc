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

const Error kErrInvalidServiceConfig = Error::New("invalid service config");
const Error kErrServiceConfigNotFound = Error::New("service config not found");

namespace {

Error Invalid(const std::string& detail) {
  return Error::Wrapping(kErrInvalidServiceConfig.Message() + ": " + detail,
                         {kErrInvalidServiceConfig});
}

// The error of resolving a URL while no known environment is stored.
Error UnknownEnvironment(const detail::ConfigState& s) {
  return Error::New("invalid platform environment " + s.dto.platform_env);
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
  const constants::PlatformURLs* builtin = constants::LookupPlatformURLs(v);
  if (builtin == nullptr) return Invalid("invalid platform env: " + v);
  s.builtin = builtin;
  return Error();
}

// Resolved once, here, against the stored environment (a non-blank value
// kept trimmed, an empty one the environment's built-in URL). Failures are
// the resolution's own, unwrapped.
template <Result<std::string> (*Resolve)(std::string_view, std::string_view)>
Error CheckURL(std::string& v, ConfigState& s) {
  auto r = Resolve(v, s.dto.platform_env);
  if (!r) return r.error();
  v = std::move(*r);
  return Error();
}

template <std::string ServiceConfigDTO::*M, std::string constants::PlatformURLs::*Pick>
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
using URLs = constants::PlatformURLs;

// The configuration, field by field, in file order.
constexpr Row kRows[] = {
    ConfigField<&DTO::format_version, CheckFormatVersion>("format_version", Omit::kNever,
                                                          Step::kPlain),
    ConfigField<&DTO::service_id, CheckNameValue<kServiceIDName, false>>(
        "service_id", Omit::kWhenEmpty, Step::kPlain),
    ConfigField<&DTO::namespace_name, CheckNameValue<kNamespaceName, true>>(
        "namespace", Omit::kNever, Step::kPlain),
    ConfigField<&DTO::service_name, CheckNameValue<kServiceNameName, true>>(
        "service_name", Omit::kWhenEmpty, Step::kPlain),
    ConfigField<&DTO::invoker_label, CheckInvokerLabel>("invoker", Omit::kWhenEmpty, Step::kPlain),
    ConfigField<&DTO::zelto_url, CheckURL<constants::ResolveZeltoURL>>(
        "zelto_url", Omit::kWhenEmpty, Step::kURL, MaskURL<&DTO::zelto_url, &URLs::zelto>),
    ConfigField<&DTO::control_plane_url, CheckURL<constants::ResolveControlPlaneURL>>(
        "control_plane_url", Omit::kWhenEmpty, Step::kURL,
        MaskURL<&DTO::control_plane_url, &URLs::control_plane>),
    ConfigField<&DTO::gateway_url, CheckURL<constants::ResolveGatewayURL>>(
        "gateway_url", Omit::kWhenEmpty, Step::kURL, MaskURL<&DTO::gateway_url, &URLs::gateway>),
    ConfigField<&DTO::platform_env, CheckPlatformEnv>(
        "platform_env", Omit::kWhenEmpty, Step::kEnvironment,
        [](const ConfigState&, DTO& d) {
          if (d.platform_env == constants::kDefaultPlatformEnv) d.platform_env.clear();
        }),
    ConfigField<&DTO::grantees, CheckGrantees>("grantees", Omit::kWhenEmpty, Step::kPlain),
    ConfigField<&DTO::drain_timeout_seconds,
                CheckBounded<kDrainName, 3600, kDefaultDrainTimeoutSeconds>>(
        "drain_timeout_seconds", Omit::kWhenEmpty, Step::kPlain,
        [](const ConfigState&, DTO& d) {
          if (d.drain_timeout_seconds == kDefaultDrainTimeoutSeconds) d.drain_timeout_seconds = 0;
        }),
    ConfigField<&DTO::sleep_after_minutes,
                CheckBounded<kSleepName, 1440, kDefaultSleepAfterMinutes>>(
        "sleep_after_minutes", Omit::kWhenEmpty, Step::kPlain,
        [](const ConfigState&, DTO& d) {
          if (d.sleep_after_minutes == kDefaultSleepAfterMinutes) d.sleep_after_minutes = 0;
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

Error ServiceConfigRW::SetFormatVersion(std::string_view v) { return Set<&DTO::format_version>(v); }
Error ServiceConfigRW::SetServiceID(std::string_view v) { return Set<&DTO::service_id>(v); }
Error ServiceConfigRW::SetNamespace(std::string_view v) { return Set<&DTO::namespace_name>(v); }
Error ServiceConfigRW::SetServiceName(std::string_view v) { return Set<&DTO::service_name>(v); }
Error ServiceConfigRW::SetInvokerLabel(std::string_view v) { return Set<&DTO::invoker_label>(v); }
Error ServiceConfigRW::SetPlatformEnv(std::string_view v) { return Set<&DTO::platform_env>(v); }
Error ServiceConfigRW::SetZeltoURL(std::string_view v) { return Set<&DTO::zelto_url>(v); }
Error ServiceConfigRW::SetControlPlaneURL(std::string_view v) {
  return Set<&DTO::control_plane_url>(v);
}
Error ServiceConfigRW::SetGatewayURL(std::string_view v) { return Set<&DTO::gateway_url>(v); }
Error ServiceConfigRW::SetGrantees(const std::optional<std::vector<std::string>>& v) {
  return Set<&DTO::grantees>(v);
}
Error ServiceConfigRW::SetDrainTimeoutSeconds(int64_t v) {
  return Set<&DTO::drain_timeout_seconds>(v);
}
Error ServiceConfigRW::SetSleepAfterMinutes(int64_t v) { return Set<&DTO::sleep_after_minutes>(v); }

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

Error MaskDefaults(const ConfigState& state, ServiceConfigDTO& dto) {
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
    if (!p) return Wrap("default service config path", kErrServiceConfigNotFound);
    target = *p;
  }
  auto dto = FileRecord(*config);
  if (!dto) return dto.error();
  return osutils::WriteJson(target, EncodeServiceConfigDTO(*dto));
}

Result<ServiceConfigDTO> FileRecord(const ServiceConfigRO& config) {
  ServiceConfigDTO dto = config.DTO();
  if (Error e = MaskDefaults(config.State(), dto)) return Fail(e);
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
