#include "app/logutils/logger.h"

#include <cmath>
#include <cstdio>

#include "app/logutils/rotate.h"
#include "base/strings.h"

namespace zelto::logutils {

Result<Level> ParseLevel(std::string_view text) {
  if (text == "debug") return Level::Debug;
  if (text == "info") return Level::Info;
  if (text == "warn") return Level::Warn;
  if (text == "error") return Level::Error;
  return Fail(Error::New("invalid log level " + quote(text)));
}

bool textHandler::enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(level_); }

void appendTextValue(std::string& out, const log::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += x;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Error>) {
          out += x ? x.message() : "<nil>";
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += format_duration(x);
        } else if constexpr (std::is_same_v<T, log::Group>) {
          out += '[';
          for (size_t i = 0; i < x.attrs.size(); i++) {
            if (i) out += ' ';
            out += x.attrs[i].key;
            out += '=';
            appendTextValue(out, x.attrs[i].value);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%g", x);
          out += buf;
        }
      },
      v.get());
}

Error textHandler::handle(const log::Record& r) {
  std::string line;
  switch (static_cast<int>(r.level)) {
    case -4:
      line = "debug: ";
      break;
    case 4:
      line = "warn: ";
      break;
    case 8:
      line = "error: ";
      break;
    default:
      break;
  }
  line += r.message;
  auto add = [&](const log::Attr& a) {
    line += "  ";
    line += a.key;
    line += '=';
    appendTextValue(line, a.value);
  };
  std::lock_guard lock(mu_);
  for (const auto& a : pre_) add(a);
  for (const auto& a : r.attrs) add(a);
  line += '\n';
  return w_(line);
}

std::shared_ptr<log::Handler> textHandler::with_attrs(std::vector<log::Attr> attrs) {
  std::vector<log::Attr> pre;
  {
    std::lock_guard lock(mu_);
    pre = pre_;
  }
  auto h = std::make_shared<textHandler>(w_, level_);
  h->pre_ = std::move(pre);
  for (auto& a : attrs) h->pre_.push_back(std::move(a));
  return h;
}

std::shared_ptr<log::Handler> textHandler::with_group(std::string) {
  // Groups are ignored: keys are never qualified.
  std::lock_guard lock(mu_);
  auto h = std::make_shared<textHandler>(w_, level_);
  h->pre_ = pre_;
  return h;
}

bool multiHandler::enabled(Level l) const {
  for (const auto& h : handlers_) {
    if (h->enabled(l)) return true;
  }
  return false;
}

Error multiHandler::handle(const log::Record& r) {
  for (const auto& h : handlers_) {
    if (!h->enabled(r.level)) continue;
    log::Record copy = r;
    if (Error e = h->handle(copy)) return e;
  }
  return Error();
}

std::shared_ptr<log::Handler> multiHandler::with_attrs(std::vector<log::Attr> attrs) {
  std::vector<std::shared_ptr<log::Handler>> hs;
  for (const auto& h : handlers_) hs.push_back(h->with_attrs(attrs));
  return std::make_shared<multiHandler>(std::move(hs));
}

std::shared_ptr<log::Handler> multiHandler::with_group(std::string name) {
  std::vector<std::shared_ptr<log::Handler>> hs;
  for (const auto& h : handlers_) hs.push_back(h->with_group(name));
  return std::make_shared<multiHandler>(std::move(hs));
}

Result<LoggerBundle> New(log::Sink writer, const std::string& name, Level level,
                         const std::string& format, bool noDebugLogFile) {
  std::shared_ptr<log::Handler> console;
  if (format == "json") {
    console = std::make_shared<log::JSONHandler>(writer, level);
  } else if (format == "text") {
    console = std::make_shared<textHandler>(writer, level);
  } else {
    return Fail(Error::New("invalid log format " + quote(format)));
  }
  if (name.empty() || noDebugLogFile) {
    return LoggerBundle{log::Logger(console), [] {}};
  }
  auto path = defaultLogPath(name);
  if (!path) return Fail(path.error());
  auto w = newRotatingWriter(*path, kMaxLogBytes);
  if (!w) return Fail(wrap("open debug log", w.error()));
  std::shared_ptr<rotatingWriter> rw = std::move(*w);
  auto file = std::make_shared<log::JSONHandler>(
      [rw](std::string_view line) { return rw->Write(line).second; }, Level::Debug);
  auto multi =
      std::make_shared<multiHandler>(std::vector<std::shared_ptr<log::Handler>>{console, file});
  return LoggerBundle{log::Logger(multi), [rw] { (void)rw->Close(); }};
}

}  // namespace zelto::logutils
