// The command's logger: a console handler (compact text or JSON lines) and,
// when a log name is given, every record at debug level as JSON in the
// rotating debug log file.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace zelto::logutils {

using log::Level;

// Exactly "debug", "info", "warn" or "error"; otherwise "invalid log level %q"
// (and Level::Info).
[[nodiscard]] Result<Level> ParseLevel(std::string_view text);

// One line per record: a level prefix ("debug: ", "warn: ", "error: ", none
// otherwise), the message, then "  key=value" per attribute. Control
// characters in keys and values, and in the message all but its line feeds,
// are written escaped (EscapeControl).
class TextHandler : public log::Handler {
 public:
  TextHandler(log::Sink w, Level level) : w_(std::move(w)), level_(level) {}
  bool Enabled(Level l) const override;
  Error Handle(const log::Record& r) override;
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr> attrs) override;
  std::shared_ptr<log::Handler> WithGroup(std::string name) override;

 private:
  log::Sink w_;
  Level level_;
  std::mutex mu_;
  std::vector<log::Attr> pre_;
};

// Appends the text form of v (text as it is but for control characters, which
// are escaped; durations compact; groups in brackets).
void AppendTextValue(std::string& out, const log::Value& v);

// Fans a record out to each enabled handler, in order; the first error stops it.
class MultiHandler : public log::Handler {
 public:
  explicit MultiHandler(std::vector<std::shared_ptr<log::Handler>> handlers)
      : handlers_(std::move(handlers)) {}
  bool Enabled(Level l) const override;
  Error Handle(const log::Record& r) override;
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr> attrs) override;
  std::shared_ptr<log::Handler> WithGroup(std::string name) override;

 private:
  std::vector<std::shared_ptr<log::Handler>> handlers_;
};

// The size at which the debug log file is rotated (50 MiB).
inline constexpr int64_t kMaxLogBytes = 52428800;

struct LoggerBundle {
  log::Logger logger;
  std::function<void()> close;
};

// Builds the command's logger; format is "text" or "json", checked first.
// name empty or no_debug_log_file: console only, and close does nothing.
[[nodiscard]] Result<LoggerBundle> New(log::Sink writer, const std::string& name, Level level,
                                       const std::string& format, bool no_debug_log_file);

}  // namespace zelto::logutils
