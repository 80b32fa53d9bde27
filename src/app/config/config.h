// The service configuration: which service this machine serves and where
// the platform is. Built once from a raw record, validated and normalised;
// the read-only view never changes and may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zelto::config {

// "invalid service config", wrapped by every validation failure.
extern const Error ErrInvalidServiceConfig;
// "service config not found", wrapped when the default path is unknown.
extern const Error ErrServiceConfigNotFound;

inline constexpr int64_t kDefaultDrainTimeoutSeconds = 120;
inline constexpr int64_t kDefaultSleepAfterMinutes = 60;
inline constexpr const char* kServiceConfigFileName = "zelto.service.json";

// The raw record and the file layout, in field (and file) order.
struct ServiceConfigDTO {
  std::string FormatVersion;
  std::string ServiceID;
  std::string Namespace;
  std::string ServiceName;
  std::string InvokerLabel;
  std::string ZeltoURL;
  std::string ControlPlaneURL;
  std::string GatewayURL;
  std::string PlatformEnv;
  std::optional<std::vector<std::string>> Grantees;  // nullopt: absent
  int64_t DrainTimeoutSeconds = 0;
  int64_t SleepAfterMinutes = 0;

  bool operator==(const ServiceConfigDTO&) const = default;
};

// The file's JSON (compact; omit-when-empty as the file layout says).
RawJson EncodeServiceConfigDTO(const ServiceConfigDTO& dto);
// Reads a record back from the file's JSON (unknown members ignored).
[[nodiscard]] Result<ServiceConfigDTO> DecodeServiceConfigDTO(std::string_view json);

class ServiceConfigRW;

class ServiceConfigRO {
 public:
  const std::string& FormatVersion() const { return dto_->FormatVersion; }
  const std::string& ServiceID() const { return dto_->ServiceID; }
  const std::string& Namespace() const { return dto_->Namespace; }
  const std::string& ServiceName() const { return dto_->ServiceName; }
  const std::string& InvokerLabel() const { return dto_->InvokerLabel; }
  const std::string& ZeltoURL() const { return dto_->ZeltoURL; }
  const std::string& ControlPlaneURL() const { return dto_->ControlPlaneURL; }
  const std::string& GatewayURL() const { return dto_->GatewayURL; }
  const std::string& PlatformEnv() const { return dto_->PlatformEnv; }
  // A fresh copy.
  std::vector<std::string> Grantees() const;
  int64_t DrainTimeoutSeconds() const { return dto_->DrainTimeoutSeconds; }
  int64_t SleepAfterMinutes() const { return dto_->SleepAfterMinutes; }
  // "<namespace>-<service name>".
  std::string ServiceFullName() const;

  ServiceConfigRW Writable() const;
  // A deep copy of the record.
  ServiceConfigDTO DTO() const { return *dto_; }

 protected:
  explicit ServiceConfigRO(ServiceConfigDTO dto)
      : dto_(std::make_shared<ServiceConfigDTO>(std::move(dto))) {}
  // Shared only between views of one object; every conversion copies.
  std::shared_ptr<ServiceConfigDTO> dto_;

  friend class ServiceConfigRW;
};

class ServiceConfigRW : public ServiceConfigRO {
 public:
  ServiceConfigRW() : ServiceConfigRO(ServiceConfigDTO{}) {}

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

  ServiceConfigRO ReadOnly() const;

 private:
  explicit ServiceConfigRW(ServiceConfigDTO dto) : ServiceConfigRO(std::move(dto)) {}
  friend class ServiceConfigRO;
};

// "<what> contains control characters or invalid UTF-8: %q" when name holds
// a control character or an invalid byte (HasControl); no error otherwise.
// The setters of the service ID, namespace, service name and grantees refuse
// such values with this text behind ErrInvalidServiceConfig's.
Error CheckName(std::string_view what, std::string_view name);

// Applies every setter in order; the first failure wins.
[[nodiscard]] Result<ServiceConfigRO> NewServiceConfig(ServiceConfigDTO record);

// <working directory>/zelto.service.json.
[[nodiscard]] Result<std::string> DefaultServiceConfigPath();

// Writes the configuration with its default values left out, replacing the
// file whole. path empty: the default path. config null: an error.
Error SaveServiceConfig(const ServiceConfigRO* config, const std::string& path);

// Clears the values that equal their defaults (exact equality only).
Error maskDefaults(ServiceConfigDTO& dto);

}  // namespace zelto::config
