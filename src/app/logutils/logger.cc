/*
 * Turns log records into output lines and routes them to a console sink and, when a log name is
 * given, to a rotating JSON file. A Logger hands each record to a handler's Handle. TextHandler
 * builds the whole line, adds its preset attributes under its mutex, removes any held credentials,
 * then passes the line to its sink. MultiHandler forwards a record to each wrapped handler in
 * turn. New checks the format before any directory or file is created, then joins the console
 * handler and the optional file handler.
 */
#include "app/logutils/logger.h"

#include <cmath>
#include <cstdio>

#include "app/logutils/rotate.h"
#include "base/redact.h"
#include "base/strings.h"

namespace zelto::logutils {

// The match is exact and case-sensitive, so "DEBUG", " info" and the empty string all return the
// quoted error.
Result<Level> ParseLevel(std::string_view text) {
  if (text == "debug") return Level::kDebug;
  if (text == "info") return Level::kInfo;
  if (text == "warn") return Level::kWarn;
  if (text == "error") return Level::kError;
  return Fail(Error::New("invalid log level " + Quote(text)));
}

bool TextHandler::Enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(level_); }

namespace {

// Values come from outside (the platform, a login callback, an adapter): a
// control character in one could move the cursor, retitle the window or fake
// a log line, so it is written escaped. Ordinary text is written as it is.
void AppendEscaped(std::string& out, std::string_view s) {
  // HasControl runs first so ordinary text is appended directly, with no escaped copy built.
  if (HasControl(s)) {
    out += EscapeControl(s);
  } else {
    out += s;
  }
}

// The message is our own text and may span lines on purpose; every other
// control in it is escaped as in values.
void AppendMessage(std::string& out, std::string_view msg) {
  // Each segment before a line feed is escaped separately, and the line feed itself is written
  // raw. For example, "two\nlines" becomes "two", a real line feed, then "lines". Once find
  // returns npos, substr takes the rest and the loop ends.
  for (;;) {
    size_t lf = msg.find('\n');
    AppendEscaped(out, msg.substr(0, lf));
    if (lf == std::string_view::npos) return;
    out += '\n';
    msg.remove_prefix(lf + 1);
  }
}

}  // namespace

void AppendTextValue(std::string& out, const log::Value& v) {
  // Dispatches on the value's alternative. A group recurses into each member and is written as
  // "[a=1 b=x y]", with single spaces inside it, unlike the double spaces that separate a record's
  // attributes.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendEscaped(out, x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Error>) {
          // An empty Error tests false and is written as "<nil>" rather than as an empty message.
          if (x) {
            AppendEscaped(out, x.Message());
          } else {
            out += "<nil>";
          }
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += FormatDuration(x);
        } else if constexpr (std::is_same_v<T, log::Group>) {
          out += '[';
          for (size_t i = 0; i < x.attrs.size(); i++) {
            if (i) out += ' ';
            AppendEscaped(out, x.attrs[i].key);
            out += '=';
            AppendTextValue(out, x.attrs[i].value);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, double>) {
          // %g keeps six significant digits, so 0.5 prints as "0.5" and 1234567.0 as
          // "1.23457e+06". Every such form fits in the 32-byte buffer.
          char buf[32];
          std::snprintf(buf, sizeof buf, "%g", x);
          out += buf;
        }
      },
      v.Get());
}

Error TextHandler::Handle(const log::Record& r) {
  std::string line;
  // The level's integer value picks the prefix. Any value not listed, such as 2 in the tests, gets
  // no prefix, and the line starts with the message.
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
  AppendMessage(line, r.message);
  // Every attribute, whether preset or per-record, is preceded by two spaces, so single spaces
  // inside values stay readable.
  auto add = [&](const log::Attr& a) {
    line += "  ";
    AppendEscaped(line, a.key);
    line += '=';
    AppendTextValue(line, a.value);
  };
  // The lock covers pre_ and also the sink call. Records sent through one handler are therefore
  // written whole, one after another.
  std::lock_guard lock(mu_);
  for (const auto& a : pre_) add(a);
  for (const auto& a : r.attrs) add(a);
  line += '\n';
  // No record shows a credential the process holds, whoever put it there.
  return w_(RedactHeld(line));
}

// The new handler shares this one's sink and threshold. pre_ is copied under the lock and the new
// attributes are appended after it, so attributes from earlier With calls always print first.
std::shared_ptr<log::Handler> TextHandler::WithAttrs(std::vector<log::Attr> attrs) {
  std::vector<log::Attr> pre;
  {
    std::lock_guard lock(mu_);
    pre = pre_;
  }
  auto h = std::make_shared<TextHandler>(w_, level_);
  h->pre_ = std::move(pre);
  for (auto& a : attrs) h->pre_.push_back(std::move(a));
  return h;
}

std::shared_ptr<log::Handler> TextHandler::WithGroup(std::string) {
  // Groups are ignored: keys are never qualified.
  std::lock_guard lock(mu_);
  auto h = std::make_shared<TextHandler>(w_, level_);
  h->pre_ = pre_;
  return h;
}

bool MultiHandler::Enabled(Level l) const {
  for (const auto& h : handlers_) {
    if (h->Enabled(l)) return true;
  }
  return false;
}

Error MultiHandler::Handle(const log::Record& r) {
  // Each handler's own threshold is checked again, because the Logger only knew that at least one
  // handler accepts the level. An error stops the loop, so later handlers never see that record.
  for (const auto& h : handlers_) {
    if (!h->Enabled(r.level)) continue;
    if (Error e = h->Handle(r)) return e;
  }
  return Error();
}

std::shared_ptr<log::Handler> MultiHandler::WithAttrs(std::vector<log::Attr> attrs) {
  std::vector<std::shared_ptr<log::Handler>> hs;
  // attrs is passed as an lvalue, so each handler receives its own copy.
  for (const auto& h : handlers_) hs.push_back(h->WithAttrs(attrs));
  return std::make_shared<MultiHandler>(std::move(hs));
}

std::shared_ptr<log::Handler> MultiHandler::WithGroup(std::string name) {
  std::vector<std::shared_ptr<log::Handler>> hs;
  for (const auto& h : handlers_) hs.push_back(h->WithGroup(name));
  return std::make_shared<MultiHandler>(std::move(hs));
}

Result<LoggerBundle> New(log::Sink writer, const std::string& name, Level level,
                         const std::string& format, bool no_debug_log_file) {
  // A command that holds its output (log::HeldOutput) writes its records in
  // batches.
  writer = log::Holdable(std::move(writer));
  std::shared_ptr<log::Handler> console;
  if (format == "json") {
    console = std::make_shared<log::JsonHandler>(writer, level);
  } else if (format == "text") {
    console = std::make_shared<TextHandler>(writer, level);
  } else {
    return Fail(Error::New("invalid log format " + Quote(format)));
  }
  // Without a name or with the file turned off, the bundle's close has nothing to release.
  if (name.empty() || no_debug_log_file) {
    return LoggerBundle{log::Logger(console), [] {}};
  }
  auto path = DefaultLogPath(name);
  if (!path) return Fail(path.error());
  auto w = NewRotatingWriter(*path, kMaxLogBytes);
  if (!w) return Fail(Wrap("open debug log", w.error()));
  std::shared_ptr<RotatingWriter> rw = std::move(*w);
  // The file handler logs at debug whatever the console level is. Both it and close hold rw by
  // shared pointer, so the writer lives as long as either of them.
  auto file = std::make_shared<log::JsonHandler>(
      log::Holdable([rw](std::string_view line) { return rw->Write(line).second; }), Level::kDebug);
  auto multi =
      std::make_shared<MultiHandler>(std::vector<std::shared_ptr<log::Handler>>{console, file});
  // close ignores the error that Close returns.
  return LoggerBundle{log::Logger(multi), [rw] { (void)rw->Close(); }};
}

}  // namespace zelto::logutils
