// Structured logging: one root logger per program, derived loggers per component and request.
//
// A Logger is an immutable value, cheap to copy (two shared pointers) and safe to use from any
// thread. Deriving (With, WithComponent, WithContext) leaves the original unchanged; derived
// attributes come, in the order added, before the attributes of each call. A line carries each key
// once: an attribute whose key is already there (a second WithComponent, a call attribute named
// like a derived one) replaces the earlier value in the earlier place. Each line is rendered
// whole and handed to the output in one write under the output's lock, so lines of concurrent
// calls never interleave. Nothing is buffered beyond one line; a failed write is ignored.
//
// Every attribute whose key looks like a secret (IsSecretFieldName) is written as "[REDACTED]".
// Invalid UTF-8 in messages, keys and values is written as U+FFFD; logging never throws.
//
//   auto log = logging::New(std::cout, "vantrel-api", cfg.Logging.Level, cfg.Logging.Format);
//   auto jobs = log.WithComponent("jobs");
//   jobs.Info("auftrag gestartet", {logging::Str("auftrag", id), logging::Int("anzahl", 3)});
//   jobs.WithContext(ctx).Error("request fehlgeschlagen", {logging::Err(err)});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"

namespace vantrel::logging {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
enum class Format { kJSON, kText };

// "debug", "warn", "error" (trimmed, any letter case) give their level; anything else gives INFO.
Level ParseLevel(std::string_view text);
// "text" in any letter case gives the text form; anything else JSON.
Format ParseFormat(std::string_view text);
// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// One key and a typed value. Build with the helpers below.
class Attr {
 public:
  using Value = std::variant<std::string, int64_t, uint64_t, bool, double, Duration, Time>;
  Attr(std::string key, Value value) : key_(std::move(key)), value_(std::move(value)) {}
  const std::string& key() const { return key_; }
  const Value& value() const { return value_; }

 private:
  std::string key_;
  Value value_;
};

inline Attr Str(std::string_view key, std::string_view value) {
  return Attr(std::string(key), std::string(value));
}
inline Attr Int(std::string_view key, int64_t value) { return Attr(std::string(key), value); }
inline Attr Uint(std::string_view key, uint64_t value) { return Attr(std::string(key), value); }
inline Attr Bool(std::string_view key, bool value) { return Attr(std::string(key), value); }
inline Attr Float(std::string_view key, double value) { return Attr(std::string(key), value); }
// JSON: integer nanoseconds; text: the duration text ("30s").
inline Attr Dur(std::string_view key, Duration value) { return Attr(std::string(key), value); }
// JSON: RFC 3339 with nanoseconds; text: RFC 3339 with milliseconds; both in the time's offset.
inline Attr Timestamp(std::string_view key, Time value) { return Attr(std::string(key), value); }
// The error's whole text, under "error" or the given key (such as "grund").
inline Attr Err(const vantrel::Error& err) { return Attr("error", err.Message()); }
inline Attr Err(std::string_view key, const vantrel::Error& err) {
  return Attr(std::string(key), err.Message());
}

// Where lines go. Implementations write one line per call, whole, under their own lock.
class Output {
 public:
  virtual ~Output() = default;
  // `line` ends with "\n".
  virtual void WriteLine(std::string_view line) = 0;
};

// Writes each line with write(2) to fd (looping over short writes). The fd is not closed.
std::shared_ptr<Output> FdOutput(int fd);
// Writes each line to the stream and flushes it. The stream must outlive every logger using it.
std::shared_ptr<Output> StreamOutput(std::ostream& out);

class Logger {
 public:
  // A logger that writes nothing (for components built without one, and tests).
  Logger() = default;

  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(std::vector<Attr> attrs) const;
  // Sets "component" (replacing the one this logger has).
  Logger WithComponent(std::string_view name) const;
  // Adds "correlation_id" when ctx holds a non-empty one; otherwise returns this logger unchanged.
  Logger WithContext(const Context& ctx) const;

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  struct Handler;  // implementation detail

 private:
  friend Logger New(std::shared_ptr<Output>, std::string_view, std::string_view, std::string_view,
                    std::shared_ptr<const Clock>);
  Logger(std::shared_ptr<const Handler> handler, std::shared_ptr<const std::vector<Attr>> attrs)
      : handler_(std::move(handler)), attrs_(std::move(attrs)) {}
  void Write(Level level, std::string_view msg, const Attr* first, size_t count) const;

  std::shared_ptr<const Handler> handler_;
  std::shared_ptr<const std::vector<Attr>> attrs_;
};

// The root logger of a program: level and format texts as configured (see ParseLevel,
// ParseFormat), "service" set to the program name. Cannot fail. The clock stamps "time"
// (the system clock when null); the time is written in the local time zone.
Logger New(std::shared_ptr<Output> out, std::string_view service, std::string_view level,
           std::string_view format, std::shared_ptr<const Clock> clock = nullptr);
// Convenience for std::cout / std::cerr / a test stream (see StreamOutput).
Logger New(std::ostream& out, std::string_view service, std::string_view level,
           std::string_view format, std::shared_ptr<const Clock> clock = nullptr);

// The correlation id of a request lives in its Context under a key private to this package.
Context ContextWithCorrelationID(const Context& ctx, std::string id);
// The id when ctx holds a non-empty one.
std::optional<std::string> CorrelationIDFromContext(const Context& ctx);

// True when the lower-cased key contains a secret-like word (password, token, dsn, ...).
bool IsSecretFieldName(std::string_view key);

}  // namespace vantrel::logging
