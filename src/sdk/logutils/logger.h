// Tagging the logger a caller hands to a component of the shared client module.
#pragma once

#include <string_view>

#include "base/log.h"

namespace zelto::logutils {

// The logger derived with key = value; a discarding one when logger is null.
log::Logger InitLogger(const log::Logger* logger, std::string_view key, std::string_view value);

}  // namespace zelto::logutils
