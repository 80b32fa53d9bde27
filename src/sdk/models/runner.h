// The runner: a machine or function registered with the control plane to
// run services, with its JSON form and the runner types.
//
// Thread-safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "sdk/models/execution.h"

namespace zelto::models {

// The kind of runner. Any text is kept as it comes; Valid judges it.
class RunnerType {
 public:
  RunnerType() = default;
  RunnerType(std::string v) : v_(std::move(v)) {}  // NOLINT: a string type
  RunnerType(const char* v) : v_(v) {}             // NOLINT

  const std::string& Str() const { return v_; }
  // "agent" or "aws_lambda", compared exactly.
  bool Valid() const;

  bool operator==(const RunnerType&) const = default;

 private:
  std::string v_;
};

inline const RunnerType kRunnerTypeAgent{"agent"};
inline const RunnerType kRunnerTypeAwsLambda{"aws_lambda"};

struct Runner {
  std::string id;                                // "id"
  std::string name;                              // "name"
  std::string description;                       // "description", omitted when empty
  RunnerType type;                               // "runner_type"
  std::optional<std::vector<Service>> services;  // "services", null when absent
  bool enabled = false;                          // "enabled"
  std::string created_by;                        // "created_by"
  Time created_at;                               // "created_at"
  Time updated_at;                               // "updated_at"
  bool operator==(const Runner&) const = default;
};

void WriteRunner(JsonWriter& w, const Runner& r);
std::string EncodeRunner(const Runner& r);
// The JSON value null decodes to the empty runner.
[[nodiscard]] Result<Runner> DecodeRunner(std::string_view json);

}  // namespace zelto::models
