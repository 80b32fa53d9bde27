#include "sdk/logutils/logger.h"

namespace zelto::logutils {

log::Logger InitLogger(const log::Logger* logger, std::string_view key, std::string_view value) {
  log::Logger base = logger ? *logger : log::Logger(std::make_shared<log::DiscardHandler>());
  return base.with({{std::string(key), value}});
}

}  // namespace zelto::logutils
