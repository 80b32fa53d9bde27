/*
 * Turns log calls into single JSON lines. Logger checks the handler's level and builds a Record.
 * JsonHandler formats time, level, message and attributes, passes the line through RedactHeld, and
 * hands it to its sink. Derived handlers are copies carrying fixed attributes in pre_ and a group
 * path in path_. Holdable sinks divert lines into thread-local storage while a HeldOutput lives on
 * that thread, and write them per sink at FlushHeld or when the outermost hold ends. Sink errors
 * are returned by Handle but dropped by Logger.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/json.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/syserror.h"

namespace zelto::log {

// Levels are numbered in bands of four. A value takes the name of its band plus an offset, so 6
// gives "WARN+2", -2 gives "DEBUG+2" and -6 gives "DEBUG-2".
std::string LevelName(Level l) {
  int v = static_cast<int>(l);
  auto name = [](const char* base, int delta) {
    std::string s = base;
    if (delta != 0) {
      // A negative delta gets its minus sign from to_string, so only positive ones need a "+".
      s += delta > 0 ? "+" : "";
      s += std::to_string(delta);
    }
    return s;
  };
  if (v < 0) return name("DEBUG", v + 4);
  if (v < 4) return name("INFO", v);
  if (v < 8) return name("WARN", v - 4);
  return name("ERROR", v - 8);
}

// Loops until the whole line is written, since write may take only part of it. EINTR is retried
// and any other failure is returned as its errno. The descriptor is not closed here.
Sink FdSink(int fd) {
  return [fd](std::string_view line) -> zelto::Error {
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return zelto::ErrnoError(errno);
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return zelto::Error();
  };
}

Sink StdoutSink() { return FdSink(STDOUT_FILENO); }

// The lines held on one thread, per sink, in the order the sinks were first
// written to. The buffers keep their room between batches.
struct HeldOutput::Pending {
  struct Entry {
    std::shared_ptr<Sink> sink;
    std::string lines;
  };
  std::vector<Entry> entries;
  bool active = false;

  void Append(const std::shared_ptr<Sink>& sink, std::string_view line) {
    for (auto& e : entries) {
      // Entries are matched by shared_ptr identity, so two Holdable sinks wrapping equal functions
      // still hold lines separately.
      if (e.sink == sink) {
        e.lines.append(line);
        return;
      }
    }
    // The first line for a sink adds its entry, which fixes the sink's place in flush order.
    entries.push_back(Entry{sink, std::string(line)});
  }
  void Flush() {
    for (auto& e : entries) {
      if (e.lines.empty()) continue;
      // As with a failing handler, held records that cannot be written are
      // dropped.
      (void)(*e.sink)(e.lines);
      e.lines.clear();
    }
  }
};

namespace {
// One Pending per thread, so lines written on a thread without a hold bypass this state entirely.
thread_local HeldOutput::Pending t_held;
}  // namespace

// Only the first hold on a thread is outer. A nested hold sees active already set and leaves
// flushing to the outer one.
HeldOutput::HeldOutput() : outer_(!t_held.active) { t_held.active = true; }

HeldOutput::~HeldOutput() {
  if (!outer_) return;
  t_held.Flush();
  t_held.active = false;
  // The sinks are not kept alive past the hold.
  t_held.entries.clear();
}

void FlushHeld() {
  if (t_held.active) t_held.Flush();
}

Sink Holdable(Sink sink) {
  // The shared_ptr gives the pending entry an identity to match on and keeps the sink alive until
  // the flush.
  auto inner = std::make_shared<Sink>(std::move(sink));
  return [inner](std::string_view line) -> zelto::Error {
    if (t_held.active) {
      t_held.Append(inner, line);
      // A held line reports success at once; a failure when it is later written is dropped.
      return zelto::Error();
    }
    return (*inner)(line);
  };
}
Sink StderrSink() { return FdSink(STDERR_FILENO); }

namespace {

// NaN and infinities have no JSON number form, so they are written as strings. Otherwise
// precisions 1 through 17 are tried, and the first whose text reads back equal is used: 0.1 gives
// "0.1" rather than its 17-digit form, with buf as the fallback.
void AppendFloat(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) {
    AppendJsonString(out, std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"), false);
    return;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  // Shortest text that reads back the same.
  for (int prec = 1; prec <= 17; prec++) {
    char b[32];
    std::snprintf(b, sizeof b, "%.*g", prec, d);
    if (std::strtod(b, nullptr) == d) {
      out += b;
      return;
    }
  }
  out += buf;
}

// Appends ,"key":value for each attribute; empty groups are left out.
void AppendAttrs(std::string& out, const std::vector<Attr>& attrs) {
  // Each written attribute starts with its own comma, so callers that open an object must skip the
  // first one.
  for (const auto& a : attrs) {
    if (auto* g = std::get_if<Group>(&a.value.Get())) {
      if (g->attrs.empty()) continue;
      if (a.key.empty()) {  // an unnamed group is inlined
        AppendAttrs(out, g->attrs);
        continue;
      }
    }
    out += ',';
    AppendJsonString(out, a.key, false);
    out += ':';
    AppendJsonValue(out, a.value);
  }
}

}  // namespace

void AppendJsonValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, x, false);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, zelto::Error>) {
          if (x) {
            AppendJsonString(out, x.Message(), false);
          } else {
            out += "null";
          }
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += std::to_string(x.count());
        } else if constexpr (std::is_same_v<T, Group>) {
          std::string inner;
          AppendAttrs(inner, x.attrs);
          out += '{';
          // inner begins with the comma of its first attribute, which is skipped at offset 1; an
          // all-empty group writes {}.
          if (!inner.empty()) out.append(inner, 1, std::string::npos);
          out += '}';
        } else if constexpr (std::is_same_v<T, double>) {
          AppendFloat(out, x);
        }
      },
      v.Get());
}

JsonHandler::JsonHandler(Sink sink, Level level) : sink_(std::move(sink)), level_(level) {}

// Compares the numeric levels: a kWarn (4) threshold admits 6 and 8 but not 0.
bool JsonHandler::Enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(level_); }

namespace {
// The attribute list of the group at path inside root, created when missing.
std::vector<Attr>& GroupAt(std::vector<Attr>& root, const std::vector<std::string>& path) {
  std::vector<Attr>* cur = &root;
  for (const auto& name : path) {
    Group* found = nullptr;
    // Only the last attribute is checked. Attributes added under a path always go into its
    // innermost group, which keeps that group last at each level; if anything else was added after
    // it, a fresh group of the same name is started.
    if (!cur->empty() && cur->back().key == name) {
      // Get only gives const access, so the cast is needed to append into the group in place.
      found = const_cast<Group*>(std::get_if<Group>(&cur->back().value.Get()));
    }
    if (!found) {
      // The new group stays empty if nothing is added, and AppendAttrs then leaves it out, as with
      // WithGroup("empty").
      cur->push_back(Attr{name, Group{}});
      found = const_cast<Group*>(std::get_if<Group>(&cur->back().value.Get()));
    }
    cur = &found->attrs;
  }
  return *cur;
}
}  // namespace

// Field order is fixed: time, level and msg first, then the handler's fixed attributes, then the
// record's own.
zelto::Error JsonHandler::Handle(const Record& r) {
  std::string line;
  line.reserve(128 + r.message.size());
  line += "{\"time\":\"";
  line += FormatRfc3339Nano(r.time);
  line += "\",\"level\":";
  AppendJsonString(line, LevelName(r.level), false);
  line += ",\"msg\":";
  AppendJsonString(line, r.message, false);
  if (path_.empty()) {
    AppendAttrs(line, pre_);
    AppendAttrs(line, r.attrs);
  } else {
    // With a group path, the record's attributes belong inside the innermost group. The fixed
    // attributes are copied first so the handler itself is not changed.
    std::vector<Attr> tree = pre_;
    auto& inner = GroupAt(tree, path_);
    inner.insert(inner.end(), r.attrs.begin(), r.attrs.end());
    AppendAttrs(line, tree);
  }
  line += "}\n";
  // No record shows a credential the process holds, whoever put it there.
  return sink_(RedactHeld(line));
}

std::shared_ptr<Handler> JsonHandler::WithAttrs(std::vector<Attr> attrs) {
  // The copy keeps the sink, level, pre_ and path_, so the parent handler is unaffected. New
  // attributes land in the group at the current path.
  auto h = std::make_shared<JsonHandler>(*this);
  auto& inner = GroupAt(h->pre_, h->path_);
  for (auto& a : attrs) inner.push_back(std::move(a));
  return h;
}

std::shared_ptr<Handler> JsonHandler::WithGroup(std::string name) {
  auto h = std::make_shared<JsonHandler>(*this);
  // An empty name is ignored, so later attributes stay at the current level.
  if (!name.empty()) h->path_.push_back(std::move(name));
  return h;
}

// A discarding handler's derivations also discard.
std::shared_ptr<Handler> DiscardHandler::WithAttrs(std::vector<Attr>) {
  return std::make_shared<DiscardHandler>();
}

std::shared_ptr<Handler> DiscardHandler::WithGroup(std::string) {
  return std::make_shared<DiscardHandler>();
}

Logger::Logger() : h_(std::make_shared<DiscardHandler>()) {}

void Logger::Log(Level l, std::string_view msg, std::vector<Attr> attrs) const {
  // The level is checked before the Record is built, so disabled levels cost no copy of the
  // message or timestamp.
  if (!h_->Enabled(l)) return;
  Record r{std::chrono::system_clock::now(), l, std::string(msg), std::move(attrs)};
  // A failing handler never stops the program; the record is dropped.
  (void)h_->Handle(r);
}

Logger DefaultLogger() {
  // Never destroyed: a component may still log while static objects go away at exit.
  static const Logger* l = new Logger(std::make_shared<JsonHandler>(StderrSink(), Level::kInfo));
  return *l;
}

Logger InitLogger(const Logger* logger, std::string_view key, std::string_view value) {
  // Even with no logger the result is derived through With, which on a DiscardHandler yields
  // another discarder.
  Logger base = logger ? *logger : Logger(std::make_shared<DiscardHandler>());
  return base.With({{std::string(key), value}});
}

}  // namespace zelto::log
