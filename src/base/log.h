// The structured logging core: records of a level, a message and key/value
// attributes; handlers that filter and write them; loggers derived with
// fixed attributes.
//
// Thread-safety: loggers and the handlers here may be used from any thread.
// Handlers hand each record to their sink in one write.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zelto::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct Attr;

// A group of attributes, written nested (JSON) or in brackets (text).
struct Group {
  std::vector<Attr> attrs;
};

class Value {
 public:
  using Storage = std::variant<std::string, int64_t, bool, zelto::Error, std::chrono::nanoseconds,
                               Group, double>;
  Value(std::string v);
  Value(std::string_view v);
  Value(const char* v);
  Value(int v);
  Value(long v);
  Value(long long v);
  Value(unsigned v);
  Value(unsigned long v);
  Value(bool v);
  Value(double v);
  Value(zelto::Error v);
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d);
  Value(Group g);

  const Storage& Get() const { return v_; }

 private:
  Storage v_;
};

struct Attr {
  std::string key;
  Value value;
};

// Defined after Attr: building the variant instantiates Group's destructor,
// which needs Attr complete.
inline Value::Value(std::string v) : v_(std::move(v)) {}
inline Value::Value(std::string_view v) : v_(std::string(v)) {}
inline Value::Value(const char* v) : v_(std::string(v)) {}
inline Value::Value(int v) : v_(static_cast<int64_t>(v)) {}
inline Value::Value(long v) : v_(static_cast<int64_t>(v)) {}
inline Value::Value(long long v) : v_(static_cast<int64_t>(v)) {}
inline Value::Value(unsigned v) : v_(static_cast<int64_t>(v)) {}
inline Value::Value(unsigned long v) : v_(static_cast<int64_t>(v)) {}
inline Value::Value(bool v) : v_(v) {}
inline Value::Value(double v) : v_(v) {}
inline Value::Value(zelto::Error v) : v_(std::move(v)) {}
template <typename Rep, typename Period>
inline Value::Value(std::chrono::duration<Rep, Period> d)
    : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
inline Value::Value(Group g) : v_(std::move(g)) {}

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string message;
  std::vector<Attr> attrs;
};

// "DEBUG", "INFO", "WARN", "ERROR", or the nearest lower one with an offset ("INFO+2").
std::string LevelName(Level l);

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level l) const = 0;
  virtual zelto::Error Handle(const Record& r) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string name) = 0;
};

// A sink that receives each formatted line in one call.
using Sink = std::function<zelto::Error(std::string_view)>;

// Sinks on the standard streams (one write(2) per line).
Sink StdoutSink();
Sink StderrSink();
Sink FdSink(int fd);

// Records held back on one thread and written together. While a HeldOutput
// lives on a thread, what that thread hands to a sink made with Holdable
// gathers per sink and goes out in one write at the next FlushHeld() on the
// thread, or when the HeldOutput ends. Whoever holds output calls
// FlushHeld() before waiting on anything outside the process (a peer, the
// network), so that no record waits with it: a batch of work then costs one
// write per wait instead of one per record. Nested holds join the outer one.
class HeldOutput {
 public:
  HeldOutput();
  ~HeldOutput();
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  struct Pending;

 private:
  bool outer_ = false;
};

// Writes what this thread holds, if anything. Cheap when nothing is held.
void FlushHeld();

// A sink whose lines are held while the writing thread holds output.
Sink Holdable(Sink sink);

// The standard JSON form: {"time":..,"level":..,"msg":..,attrs...}.
class JsonHandler : public Handler {
 public:
  JsonHandler(Sink sink, Level level);
  bool Enabled(Level l) const override;
  zelto::Error Handle(const Record& r) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override;
  std::shared_ptr<Handler> WithGroup(std::string name) override;

 private:
  Sink sink_;
  Level level_;
  // Attributes fixed by derivations, groups nested as group attributes, and
  // the path of the group that later attributes go into.
  std::vector<Attr> pre_;
  std::vector<std::string> path_;
};

// Drops everything.
class DiscardHandler : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  zelto::Error Handle(const Record&) override { return zelto::Error(); }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) override;
  std::shared_ptr<Handler> WithGroup(std::string) override;
};

class Logger {
 public:
  Logger();  // discards everything
  explicit Logger(std::shared_ptr<Handler> h) : h_(std::move(h)) {}

  void Log(Level l, std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, std::move(attrs));
  }
  void Info(std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, std::move(attrs));
  }
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, std::move(attrs));
  }
  void Error(std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(Level::kError, msg, std::move(attrs));
  }
  bool Enabled(Level l) const { return h_->Enabled(l); }

  Logger With(std::vector<Attr> attrs) const { return Logger(h_->WithAttrs(std::move(attrs))); }
  Logger WithGroup(std::string name) const { return Logger(h_->WithGroup(std::move(name))); }
  const std::shared_ptr<Handler>& GetHandler() const { return h_; }

 private:
  std::shared_ptr<Handler> h_;
};

// The process-wide default logger: JSON on standard error from INFO up.
Logger DefaultLogger();

// The logger derived with key = value; a discarding one when logger is null.
// How a component tags the logger its caller hands it.
Logger InitLogger(const Logger* logger, std::string_view key, std::string_view value);

// Appends v's JSON form (errors as their message, durations as nanoseconds,
// groups as objects).
void AppendJsonValue(std::string& out, const Value& v);

}  // namespace zelto::log
