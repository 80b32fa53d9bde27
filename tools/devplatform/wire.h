// The platform's side of the wire: runners and executions written (and a
// stored runner read back) from this server's own member names, not through
// the client's codec, so that the end-to-end tests hold the client's names
// against an independent statement of them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "sdk/models/execution.h"
#include "sdk/models/runner.h"

namespace zelto::devplatform {

nlohmann::ordered_json RunnerJson(const models::Runner& r);
// Compact.
std::string RunnerText(const models::Runner& r);
[[nodiscard]] Result<models::Runner> RunnerFromJson(const nlohmann::json& j);

// Compact; the payload and the response are written as the text they hold.
std::string ExecutionText(const models::Execution& e);

}  // namespace zelto::devplatform
