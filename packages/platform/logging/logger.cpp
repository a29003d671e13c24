/*
 * Structured logging: a Logger pairs a shared Handler (output, minimum level, format, clock) with
 * an immutable shared list of derived attributes. With, WithComponent and WithContext copy that
 * list and return a new Logger that shares the same handler. Log checks Enabled, then Write merges
 * derived and call attributes by key and renders one line as JSON or as key=value text. Any value
 * whose key contains a secret fragment is replaced by a marker, and the finished line goes to an
 * Output that serializes writes with a mutex. A correlation ID travels in a Context under a
 * file-local key, and WithContext turns it into an attribute.
 */
#include "logging/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <mutex>
#include <ostream>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace vantrel::logging {

namespace {

// The two correlation-ID functions at the end of the file are the only code here that stores or
// reads Context values under this key.
const ContextKey<std::string> kCorrelationIDKey;

// Each fragment is matched as a substring of the lowercased key, so "DB_Password_Hash" and
// "x-authorization" both match and have their values hidden.
constexpr std::string_view kSecretFragments[] = {
    "password",       "passwort",   "secret",         "token",
    "credential",     "authorization", "api_key",     "apikey",
    "private_key",    "privatekey", "encryption_key", "passphrase",
    "dsn",            "connection_string", "recovery_code",
};

constexpr std::string_view kRedacted = "[REDACTED]";

class FdOutputImpl final : public Output {
 public:
  explicit FdOutputImpl(int fd) : fd_(fd) {}
  // write may write only part of the line, so the loop advances past what was written until
  // nothing is left. EINTR retries, and any other error drops the rest of the line.
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a lost log line must not take the program down
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::mutex mu_;
  int fd_;
};

class StreamOutputImpl final : public Output {
 public:
  explicit StreamOutputImpl(std::ostream& out) : out_(out) {}
  // Flushing after every line keeps output prompt. clear resets the error bits so one failed write
  // does not stop later lines from being attempted.
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    try {
      out_.write(line.data(), static_cast<std::streamsize>(line.size()));
      out_.flush();
      out_.clear();
    } catch (...) {
      // A stream with exceptions enabled must not throw out of a log call.
    }
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

// The text form's time: the core's RFC 3339 text with exactly three fraction digits (truncated).
std::string FormatMillis(Time t) {
  // Example: a nanosecond field of 123456789 gives 123, so ".123" is inserted after the seconds
  // and before the zone suffix.
  std::string out = FormatRFC3339(t);
  // The seconds end at byte 19: the year always has four digits.
  out.insert(19, fmt::format(".{:03d}", t.Nanosecond() / 1000000));
  return out;
}

// NaN and the infinities have no JSON number form, so they get fixed words. Finite values use the
// JSON writer's number text, or 'g' formatting if Finish fails.
std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  json::Writer w;
  w.Double(v);
  auto r = std::move(w).Finish();
  return r ? *r : FormatFloat(v, 'g', -1);
}

// Text form: a value is quoted when it is empty or holds a blank, "=", a double quote or
// anything that the quoting would escape (control and unprintable characters, backslash).
void AppendTextValue(std::string& out, std::string_view raw) {
  // Invalid UTF-8 is repaired first so that the length comparison below sees only escapes that
  // Quote added. Example: "a\b" quotes to 6 bytes, not 3+2, so it is written quoted.
  std::string s = ToValidUTF8(raw);
  std::string q = Quote(s);
  bool quote = s.empty() || q.size() != s.size() + 2 ||
               s.find_first_of(" =\"") != std::string::npos;
  out += quote ? q : s;
}

}  // namespace

// Created once in New and shared by pointer with every logger derived through With, so level,
// format, clock and output never differ between them.
struct Logger::Handler {
  std::shared_ptr<Output> out;
  Level level;
  Format format;
  std::shared_ptr<const Clock> clock;
};

// Case and surrounding blanks are ignored, e.g. " WARN " gives kWarn. Empty or unknown text,
// including "warning", falls back to info.
Level ParseLevel(std::string_view text) {
  std::string l = ToLower(TrimSpace(text));
  if (l == "debug") return Level::kDebug;
  if (l == "warn") return Level::kWarn;
  if (l == "error") return Level::kError;
  return Level::kInfo;
}

// Any text other than "text" in any case, empty included, selects JSON.
Format ParseFormat(std::string_view text) {
  return EqualFold(text, "text") ? Format::kText : Format::kJSON;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only for a value outside the four enumerators.
  return "INFO";
}

bool IsSecretFieldName(std::string_view key) {
  std::string lower = ToLower(key);
  for (std::string_view f : kSecretFragments) {
    if (lower.find(f) != std::string::npos) return true;
  }
  return false;
}

std::shared_ptr<Output> FdOutput(int fd) { return std::make_shared<FdOutputImpl>(fd); }
std::shared_ptr<Output> StreamOutput(std::ostream& out) {
  return std::make_shared<StreamOutputImpl>(out);
}

Logger New(std::shared_ptr<Output> out, std::string_view service, std::string_view level,
           std::string_view format, std::shared_ptr<const Clock> clock) {
  auto h = std::make_shared<Logger::Handler>();
  h->out = std::move(out);
  h->level = ParseLevel(level);
  h->format = ParseFormat(format);
  // A null clock falls back to the system clock.
  h->clock = clock ? std::move(clock) : SystemClock();
  // Every logger built here starts with "service" as its first derived attribute.
  auto attrs = std::make_shared<const std::vector<Attr>>(std::vector<Attr>{Str("service", service)});
  return Logger(std::move(h), std::move(attrs));
}

Logger New(std::ostream& out, std::string_view service, std::string_view level,
           std::string_view format, std::shared_ptr<const Clock> clock) {
  return New(StreamOutput(out), service, level, format, std::move(clock));
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  return With(std::vector<Attr>(attrs));
}

Logger Logger::With(std::vector<Attr> attrs) const {
  // An empty list returns this logger, sharing the same attribute list.
  if (attrs.empty()) return *this;
  std::vector<Attr> all;
  if (attrs_) {
    all.reserve(attrs_->size() + attrs.size());
    all = *attrs_;
  }
  // A key already derived takes the new value in its old place: a line carries each key once,
  // so a component logger handed to another component names the one it logs for.
  for (auto& a : attrs) {
    auto same = std::find_if(all.begin(), all.end(), [&](const Attr& b) { return b.key() == a.key(); });
    if (same != all.end()) {
      *same = std::move(a);
    } else {
      all.push_back(std::move(a));
    }
  }
  return Logger(handler_, std::make_shared<const std::vector<Attr>>(std::move(all)));
}

Logger Logger::WithComponent(std::string_view name) const { return With({Str("component", name)}); }

Logger Logger::WithContext(const Context& ctx) const {
  // An empty ID counts as absent, so no attribute is added.
  auto id = CorrelationIDFromContext(ctx);
  if (!id) return *this;
  return With({Str("correlation_id", *id)});
}

bool Logger::Enabled(Level level) const {
  // A null handler disables every level, which is what keeps Write from dereferencing it. The
  // comparison uses enumerator values, so Level must be declared in rising severity.
  return handler_ && static_cast<int>(level) >= static_cast<int>(handler_->level);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  Write(level, msg, attrs.begin(), attrs.size());
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!Enabled(level)) return;
  Write(level, msg, attrs.data(), attrs.size());
}

void Logger::Write(Level level, std::string_view msg, const Attr* first, size_t count) const {
  // Precondition: handler_ is non-null, guaranteed because both Log overloads check Enabled first.
  const Handler& h = *handler_;
  // The derived attributes, then the call's; a call attribute whose key came before replaces
  // that value in its place, so no key appears twice on a line.
  std::vector<const Attr*> attrs;
  attrs.reserve((attrs_ ? attrs_->size() : 0) + count);
  if (attrs_) {
    for (const Attr& a : *attrs_) attrs.push_back(&a);
  }
  for (size_t i = 0; i < count; ++i) {
    const Attr& a = first[i];
    // Example: derived [service, correlation_id=a] and call {correlation_id=b, n=1} render as
    // service, correlation_id=b, n=1.
    auto same = std::find_if(attrs.begin(), attrs.end(), [&](const Attr* b) { return b->key() == a.key(); });
    if (same != attrs.end()) {
      *same = &a;
    } else {
      attrs.push_back(&a);
    }
  }
  Time now = InLocalZone(h.clock->Now());
  std::string line;
  line.reserve(256);

  if (h.format == Format::kJSON) {
    line += "{\"time\":";
    json::AppendQuoted(line, FormatRFC3339NanoLoose(now));
    line += ",\"level\":";
    json::AppendQuoted(line, LevelName(level));
    line += ",\"msg\":";
    json::AppendQuoted(line, msg);
    auto emit = [&](const Attr& a) {
      line += ',';
      json::AppendQuoted(line, a.key());
      line += ':';
      // The check looks only at the key, so values of every type, numbers and bools included, are
      // hidden.
      if (IsSecretFieldName(a.key())) {
        json::AppendQuoted(line, kRedacted);
        return;
      }
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
              json::AppendQuoted(line, v);
            } else if constexpr (std::is_same_v<T, bool>) {
              line += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
              line += std::to_string(v);
            } else if constexpr (std::is_same_v<T, double>) {
              // Non-finite values become strings such as "NaN" or "+Inf", since bare words would
              // not be valid JSON.
              if (std::isfinite(v)) {
                line += FloatText(v);
              } else {
                json::AppendQuoted(line, FloatText(v));
              }
            } else if constexpr (std::is_same_v<T, Duration>) {
              // JSON writes the raw tick count of the duration, while text uses FormatDuration.
              line += std::to_string(v.count());
            } else if constexpr (std::is_same_v<T, Time>) {
              json::AppendQuoted(line, FormatRFC3339NanoLoose(v));
            }
          },
          a.value());
    };
    for (const Attr* a : attrs) emit(*a);
    line += "}\n";
  } else {
    line += "time=";
    line += FormatMillis(now);
    line += " level=";
    line += LevelName(level);
    line += " msg=";
    AppendTextValue(line, msg);
    auto emit = [&](const Attr& a) {
      line += ' ';
      // Keys pass through the same quoting rule as values, so a key containing a blank is written
      // quoted.
      AppendTextValue(line, a.key());
      line += '=';
      if (IsSecretFieldName(a.key())) {
        // The marker has no blank, "=" or quote, so it needs no quoting.
        line += kRedacted;
        return;
      }
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
              AppendTextValue(line, v);
            } else if constexpr (std::is_same_v<T, bool>) {
              line += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
              line += std::to_string(v);
            } else if constexpr (std::is_same_v<T, double>) {
              line += FloatText(v);
            } else if constexpr (std::is_same_v<T, Duration>) {
              line += FormatDuration(v);
            } else if constexpr (std::is_same_v<T, Time>) {
              line += FormatMillis(v);
            }
          },
          a.value());
    };
    for (const Attr* a : attrs) emit(*a);
    line += '\n';
  }
  // The whole line is built before this single call, so the output's mutex keeps each line
  // contiguous.
  h.out->WriteLine(line);
}

Context ContextWithCorrelationID(const Context& ctx, std::string id) {
  // An empty ID can be stored but reads back as absent.
  return ctx.WithValue(kCorrelationIDKey, std::move(id));
}

std::optional<std::string> CorrelationIDFromContext(const Context& ctx) {
  const std::string* id = ctx.Value(kCorrelationIDKey);
  if (id == nullptr || id->empty()) return std::nullopt;
  return *id;
}

}  // namespace vantrel::logging
