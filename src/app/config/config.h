// The service configuration: which service this machine serves and where
// the platform is. Built once from a raw record, validated and normalised;
// the read-only view never changes and may be shared between threads.
//
// Each field is described once, by its row in config.cc (its JSON key, its
// member, when the file leaves it out, its check, when it is set and its
// default); building, saving and reading the file all go by the rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zelto::constants {
struct PlatformURLs;
}  // namespace zelto::constants

namespace zelto::config {

// "invalid service config", wrapped by every validation failure.
extern const Error kErrInvalidServiceConfig;
// "service config not found", wrapped when the default path is unknown.
extern const Error kErrServiceConfigNotFound;

inline constexpr int64_t kDefaultDrainTimeoutSeconds = 120;
inline constexpr int64_t kDefaultSleepAfterMinutes = 60;
inline constexpr const char* kServiceConfigFileName = "zelto.service.json";

// The raw record and the file layout, in field (and file) order.
struct ServiceConfigDTO {
  std::string format_version;
  std::string service_id;
  std::string namespace_name;
  std::string service_name;
  std::string invoker_label;
  std::string zelto_url;
  std::string control_plane_url;
  std::string gateway_url;
  std::string platform_env;
  std::optional<std::vector<std::string>> grantees;  // nullopt: absent
  int64_t drain_timeout_seconds = 0;
  int64_t sleep_after_minutes = 0;

  bool operator==(const ServiceConfigDTO&) const = default;
};

// The file's JSON (compact; omit-when-empty as the file layout says).
RawJson EncodeServiceConfigDTO(const ServiceConfigDTO& dto);
// Reads a record back from the file's JSON (unknown members ignored).
[[nodiscard]] Result<ServiceConfigDTO> DecodeServiceConfigDTO(std::string_view json);

class ServiceConfigRO;
class ServiceConfigRW;

namespace detail {

// A view's record, with the built-in URLs of its stored environment (looked
// up once, when the environment is set; null until then). The URL setters
// resolve against them and saving masks against them, so nothing is
// resolved twice.
struct ConfigState {
  ServiceConfigDTO dto;
  const constants::PlatformURLs* builtin = nullptr;
};

// Identifies a record member for the generic setter (one address per member).
template <auto M>
inline constexpr char kFieldTag = 0;

// The getters both views share, over View::State().
template <typename View>
class ConfigGetters {
 public:
  const std::string& FormatVersion() const { return Dto().format_version; }
  const std::string& ServiceID() const { return Dto().service_id; }
  const std::string& Namespace() const { return Dto().namespace_name; }
  const std::string& ServiceName() const { return Dto().service_name; }
  const std::string& InvokerLabel() const { return Dto().invoker_label; }
  const std::string& ZeltoURL() const { return Dto().zelto_url; }
  const std::string& ControlPlaneURL() const { return Dto().control_plane_url; }
  const std::string& GatewayURL() const { return Dto().gateway_url; }
  const std::string& PlatformEnv() const { return Dto().platform_env; }
  // The grantees, the drain timeout and the sleep-after value are part of
  // the file format: the program validates, defaults, carries and saves them
  // but acts on none of them. Grantees() is a fresh copy.
  std::vector<std::string> Grantees() const {
    return Dto().grantees ? *Dto().grantees : std::vector<std::string>{};
  }
  int64_t DrainTimeoutSeconds() const { return Dto().drain_timeout_seconds; }
  int64_t SleepAfterMinutes() const { return Dto().sleep_after_minutes; }
  // Any member, for a field that has no named getter: Get<&ServiceConfigDTO::X>().
  template <auto M>
  const auto& Get() const {
    return Dto().*M;
  }
  // "<namespace>-<service name>".
  std::string ServiceFullName() const { return Dto().namespace_name + "-" + Dto().service_name; }
  // A deep copy of the record.
  ServiceConfigDTO DTO() const { return Dto(); }

 private:
  const ServiceConfigDTO& Dto() const { return static_cast<const View*>(this)->State().dto; }
};

}  // namespace detail

// The read-only view: its record never changes, so copies share it and any
// number of threads may read it.
class ServiceConfigRO : public detail::ConfigGetters<ServiceConfigRO> {
 public:
  ServiceConfigRW Writable() const;
  // A new view over a deep copy of the record.
  ServiceConfigRO Copy() const;

 private:
  explicit ServiceConfigRO(std::shared_ptr<const detail::ConfigState> state)
      : state_(std::move(state)) {}
  const detail::ConfigState& State() const { return *state_; }

  std::shared_ptr<const detail::ConfigState> state_;

  friend class ServiceConfigRW;
  friend class detail::ConfigGetters<ServiceConfigRO>;
  friend Error SaveServiceConfig(const ServiceConfigRO* config, const std::string& path);
  friend Result<ServiceConfigDTO> FileRecord(const ServiceConfigRO& config);
};

// The writable view: a private scratch copy for one thread. It is not a
// read-only view (a holder of one must be able to trust it never changes);
// every way between the two copies the record.
class ServiceConfigRW : public detail::ConfigGetters<ServiceConfigRW> {
 public:
  ServiceConfigRW() = default;

  Error SetFormatVersion(std::string_view v);
  Error SetServiceID(std::string_view v);
  Error SetNamespace(std::string_view v);
  Error SetServiceName(std::string_view v);
  Error SetInvokerLabel(std::string_view v);
  Error SetPlatformEnv(std::string_view v);
  Error SetZeltoURL(std::string_view v);
  Error SetControlPlaneURL(std::string_view v);
  Error SetGatewayURL(std::string_view v);
  Error SetGrantees(const std::optional<std::vector<std::string>>& v);
  Error SetDrainTimeoutSeconds(int64_t v);
  Error SetSleepAfterMinutes(int64_t v);

  // Any member through its row's check, for a field that has no named
  // setter: Set<&ServiceConfigDTO::X>(value). Nothing is stored on failure.
  template <auto M, typename V>
  Error Set(V&& v) {
    ServiceConfigDTO from;
    from.*M = std::forward<V>(v);
    return Apply(&detail::kFieldTag<M>, from);
  }

  ServiceConfigRO ReadOnly() const;
  ServiceConfigRW Writable() const { return *this; }
  ServiceConfigRO Copy() const { return ReadOnly(); }

 private:
  explicit ServiceConfigRW(detail::ConfigState state) : state_(std::move(state)) {}
  const detail::ConfigState& State() const { return state_; }
  // Applies the row identified by tag with its value taken from `from`.
  Error Apply(const void* tag, const ServiceConfigDTO& from);

  detail::ConfigState state_;

  friend class ServiceConfigRO;
  friend class detail::ConfigGetters<ServiceConfigRW>;
  friend Result<ServiceConfigRO> NewServiceConfig(ServiceConfigDTO record);
};

// "<what> contains control characters or invalid UTF-8: %q" when name holds
// a control character or an invalid byte (HasControl); no error otherwise.
// The setters of the service ID, namespace, service name and grantees refuse
// such values with this text behind kErrInvalidServiceConfig's.
Error CheckName(std::string_view what, std::string_view name);

// Applies every setter in order; the first failure wins.
[[nodiscard]] Result<ServiceConfigRO> NewServiceConfig(ServiceConfigDTO record);

// <working directory>/zelto.service.json.
[[nodiscard]] Result<std::string> DefaultServiceConfigPath();

// Writes the configuration with its default values left out, replacing the
// file whole. path empty: the default path. config null: an error.
Error SaveServiceConfig(const ServiceConfigRO* config, const std::string& path);

// The record as the file holds it: the values that equal their defaults left
// out (what SaveServiceConfig writes).
[[nodiscard]] Result<ServiceConfigDTO> FileRecord(const ServiceConfigRO& config);

// Clears the values that equal their defaults (exact equality only), the
// URLs against the built-in URLs of the environment they were resolved with.
Error MaskDefaults(const detail::ConfigState& state, ServiceConfigDTO& dto);

}  // namespace zelto::config
