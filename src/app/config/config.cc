/*
 * Validates, normalises, reads and writes the service configuration through one table, kFields,
 * which gives each member's JSON name, its file order and whether it is left out when empty.
 * BuildServiceConfig runs Check on its own copy: it trims, lower-cases and defaults fields, then
 * resolves the URLs against the platform environment. ParseServiceConfig decodes text with the
 * table and then builds it. SaveServiceConfig writes FileRecord's copy, in which values equal to
 * their defaults are cleared, so the table leaves them out and building them again restores them.
 */
#include "app/config/config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "app/osutils/os.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/syserror.h"
#include "sdk/models/codec.h"

namespace zelto::config {

// Invalid wraps the first sentinel, so Is(e, kErrInvalidServiceConfig) holds for every failure of
// Check except the URL steps.
const Error kErrInvalidServiceConfig = Error::New("invalid service config");
const Error kErrServiceConfigNotFound = Error::New("service config not found");

namespace {

using models::codec::Member;
using models::codec::Omit;

// The file, member by member, in file order: the one table that encodes
// and decodes it.
constexpr models::codec::Field<ServiceConfig> kFields[] = {
    Member<&ServiceConfig::format_version>("format_version"),
    Member<&ServiceConfig::service_id>("service_id", Omit::kWhenEmpty),
    Member<&ServiceConfig::namespace_name>("namespace"),
    Member<&ServiceConfig::service_name>("service_name", Omit::kWhenEmpty),
    Member<&ServiceConfig::invoker_label>("invoker", Omit::kWhenEmpty),
    Member<&ServiceConfig::zelto_url>("zelto_url", Omit::kWhenEmpty),
    Member<&ServiceConfig::control_plane_url>("control_plane_url", Omit::kWhenEmpty),
    Member<&ServiceConfig::gateway_url>("gateway_url", Omit::kWhenEmpty),
    Member<&ServiceConfig::platform_env>("platform_env", Omit::kWhenEmpty),
    Member<&ServiceConfig::grantees>("grantees", Omit::kWhenEmpty),
    Member<&ServiceConfig::drain_timeout_seconds>("drain_timeout_seconds", Omit::kWhenEmpty),
    Member<&ServiceConfig::sleep_after_minutes>("sleep_after_minutes", Omit::kWhenEmpty),
};

// The message is the sentinel's followed by the detail, e.g. "invalid service config: empty
// grantee".
Error Invalid(const std::string& detail) {
  return Error::Wrapping(kErrInvalidServiceConfig.Message() + ": " + detail,
                         {kErrInvalidServiceConfig});
}

// Names and IDs come from flags, answers and the platform, end up in the
// file, on terminals and in the debug log file's name: a control character
// in one is refused here, before anything is written.
Error CheckNameValue(std::string_view what, bool lower, std::string& v) {
  // The value is trimmed, and lower-cased when lower is set, before the check, so " AcMe " is
  // stored as "acme".
  v = lower ? ToLower(TrimSpace(v)) : TrimSpace(v);
  if (Error e = CheckName(what, v)) return Invalid(e.Message());
  return Error();
}

// -1 and 0 are accepted; 0 stands for the default.
Error CheckBounded(std::string_view what, int64_t max, int64_t def, int64_t& v) {
  // With max 3600 and def 120: 0 becomes 120, 3600 and -1 stay as they are, and 3601 and -2 fail.
  if (v == -1 || (v >= 0 && v <= max)) {
    if (v == 0) v = def;
    return Error();
  }
  return Invalid(fmt::format("{} must be between 1 and {}, have {}", what, max, v));
}

// A non-blank URL is kept trimmed, an empty one becomes the environment's
// built-in URL. Failures are the URL table's own, unwrapped.
Error ResolveUrl(Result<std::string> (*resolve)(std::string_view, std::string_view),
                 std::string_view env, std::string& v) {
  // resolve gets the current value and the environment name, and returns the URL to store.
  auto r = resolve(v, env);
  if (!r) return r.error();
  v = std::move(*r);
  return Error();
}

Error Check(ServiceConfig& c) {
  // The defaults are the initialisers of a default-constructed ServiceConfig, so they follow the
  // struct.
  const ServiceConfig defaults;
  c.format_version = TrimSpace(c.format_version);
  // Trimmed first, so a blank format version fails the same way as an empty one.
  if (c.format_version.empty()) return Invalid("empty format version");
  if (Error e = CheckNameValue("service id", false, c.service_id)) return e;
  if (Error e = CheckNameValue("namespace name", true, c.namespace_name)) return e;
  if (Error e = CheckNameValue("service name", true, c.service_name)) return e;
  c.invoker_label = TrimSpace(c.invoker_label);
  // The label is already trimmed here; CheckInvokerLabel's error comes wrapped already and is
  // returned as is.
  if (Error e = CheckInvokerLabel(c.invoker_label)) return e;
  // Grantees are trimmed in place; a blank one fails before the control-character check.
  for (std::string& g : c.grantees) {
    g = TrimSpace(g);
    if (g.empty()) return Invalid("empty grantee");
    if (Error e = CheckName("grantee", g)) return Invalid(e.Message());
  }
  if (Error e = CheckBounded("drain timeout seconds", 3600, defaults.drain_timeout_seconds,
                             c.drain_timeout_seconds)) {
    return e;
  }
  if (Error e = CheckBounded("sleep after minutes", 1440, defaults.sleep_after_minutes,
                             c.sleep_after_minutes)) {
    return e;
  }
  // The environment before the URLs, which are resolved against it.
  c.platform_env = TrimSpace(c.platform_env);
  // A blank environment becomes the default; an unknown name fails here, before any URL is
  // resolved.
  if (c.platform_env.empty()) c.platform_env = defaults.platform_env;
  if (platform::LookupPlatformUrls(c.platform_env) == nullptr) {
    return Invalid("invalid platform env: " + c.platform_env);
  }
  if (Error e = ResolveUrl(platform::ResolveZeltoUrl, c.platform_env, c.zelto_url)) return e;
  if (Error e = ResolveUrl(platform::ResolveControlPlaneUrl, c.platform_env, c.control_plane_url)) {
    return e;
  }
  return ResolveUrl(platform::ResolveGatewayUrl, c.platform_env, c.gateway_url);
}

}  // namespace

Error CheckName(std::string_view what, std::string_view name) {
  if (!HasControl(name)) return Error();
  return Error::New(std::string(what) +
                    " contains control characters or invalid UTF-8: " + Quote(name));
}

Error CheckInvokerLabel(std::string_view label) {
  std::string v = TrimSpace(label);
  const auto& labels = platform::InvokerLabels();
  // The comparison with the trimmed label is exact and case-sensitive: " PyZelto " fails against
  // "pyzelto".
  if (std::ranges::find(labels, v) != labels.end()) return Error();
  // Named as the flag's help names them.
  return Invalid("invalid invoker label: " + v + "; one of: " + JoinStrings(labels, ", "));
}

Result<ServiceConfig> BuildServiceConfig(ServiceConfig given) {
  // given is a copy, so on failure the caller's value is untouched and no half-normalised value is
  // returned.
  if (Error e = Check(given)) return Fail(e);
  return given;
}

Result<std::string> DefaultServiceConfigPath() {
  // getcwd fills a PATH_MAX buffer; it fails, for example, when the working directory has been
  // removed.
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) {
    return Fail(Wrap("get working directory", Wrap("getwd", ErrnoError(errno))));
  }
  // Shrinks the string to the terminating NUL that getcwd wrote.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf + "/" + kServiceConfigFileName;
}

Result<ServiceConfig> FileRecord(const ServiceConfig& config) {
  const platform::PlatformUrls* builtin = platform::LookupPlatformUrls(config.platform_env);
  if (builtin == nullptr) {
    // The URL table's own error for an environment it does not know.
    return Fail(platform::ResolveZeltoUrl("", config.platform_env).error());
  }
  const ServiceConfig defaults;
  ServiceConfig f = config;
  // Exact equality only: the same address written another way is kept.
  if (f.zelto_url == builtin->zelto) f.zelto_url.clear();
  if (f.control_plane_url == builtin->control_plane) f.control_plane_url.clear();
  if (f.gateway_url == builtin->gateway) f.gateway_url.clear();
  // kFields omits the cleared members. Decoding them later gives empty or zero values, which Check
  // turns back into these defaults: a drain timeout of 120 is written as nothing and read back as
  // 120.
  if (f.platform_env == defaults.platform_env) f.platform_env.clear();
  if (f.drain_timeout_seconds == defaults.drain_timeout_seconds) f.drain_timeout_seconds = 0;
  if (f.sleep_after_minutes == defaults.sleep_after_minutes) f.sleep_after_minutes = 0;
  return f;
}

Error SaveServiceConfig(const ServiceConfig* config, const std::string& path) {
  if (config == nullptr) return Error::New("save service config with nil config");
  std::string target = path;
  if (target.empty()) {
    auto p = DefaultServiceConfigPath();
    // The getcwd detail is replaced by the not-found sentinel, so callers can test Is(e,
    // kErrServiceConfigNotFound).
    if (!p) return Wrap("default service config path", kErrServiceConfigNotFound);
    target = *p;
  }
  auto record = FileRecord(*config);
  // An unknown environment fails here, before the file is touched.
  if (!record) return record.error();
  // Only the record is encoded; config itself keeps its URLs and defaults.
  return osutils::WriteJson(
      target, RawJson::Trusted(models::codec::EncodeFields<ServiceConfig>(kFields, *record)));
}

Result<ServiceConfig> ParseServiceConfig(std::string_view json) {
  // "service config" names the record in decode errors, e.g. "cannot decode array as service
  // config".
  auto given = models::codec::DecodeRecord<ServiceConfig>(json, "service config", kFields);
  if (!given) return Fail(given.error());
  // Building fills in the members the file left out and checks the rest, as for any other given
  // value.
  return BuildServiceConfig(std::move(*given));
}

}  // namespace zelto::config
