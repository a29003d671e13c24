#include "database/values.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "database/errors.h"

namespace vantrel::database {

namespace {

Error ParseError(std::string_view text, std::string_view type) {
  return Errorf("cannot parse \"{}\" as {}", text, type);
}

template <class T>
Status DecodeInt(std::string_view text, T& out, std::string_view type) {
  T v{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return Fail(ParseError(text, type));
  }
  out = v;
  return Ok();
}

// Reads exactly n digits at text[pos].
bool Digits(std::string_view text, size_t& pos, size_t n, int64_t& out) {
  if (pos + n > text.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

}  // namespace

Arg::Arg(double v) {
  if (std::isnan(v)) {
    text_ = "NaN";
  } else if (std::isinf(v)) {
    text_ = v > 0 ? "Infinity" : "-Infinity";
  } else {
    text_ = fmt::format("{}", v);  // shortest form that reads back the same
  }
}

Arg::Arg(const Time& v) {
  using namespace std::chrono;
  // Microseconds are PostgreSQL's precision; cut finer digits off rather than let the server round.
  const sys_seconds secs{seconds(v.Unix())};
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  text_ = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}+00", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                      hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                      v.Nanosecond() / 1000);
}

Arg::Arg(const json::Value& v) {
  json::Writer w;
  w.WriteValue(v);
  auto out = std::move(w).Finish();
  if (!out) {
    error_ = out.error();
    return;
  }
  text_ = std::move(*out);
}

void Arg::SetText(std::string_view v) {
  // libpq passes C strings: a NUL would silently cut the value short.
  if (v.find('\0') != std::string_view::npos) {
    error_ = Error(ErrNulInText);
    return;
  }
  text_ = std::string(v);
}

void Arg::SetArray(const std::vector<Arg>& elems) {
  std::string out = "{";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (elems[i].error_) {
      error_ = elems[i].error_;
      return;
    }
    if (i > 0) out += ',';
    if (!elems[i].text_) {
      out += "NULL";
      continue;
    }
    out += '"';
    for (char c : *elems[i].text_) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  text_ = std::move(out);
}

Status DecodeText(std::string_view text, bool& out) {
  if (text == "t" || text == "true") {
    out = true;
  } else if (text == "f" || text == "false") {
    out = false;
  } else {
    return Fail(ParseError(text, "bool"));
  }
  return Ok();
}

Status DecodeText(std::string_view text, int16_t& out) { return DecodeInt(text, out, "int16"); }
Status DecodeText(std::string_view text, int32_t& out) { return DecodeInt(text, out, "int32"); }
Status DecodeText(std::string_view text, int64_t& out) { return DecodeInt(text, out, "int64"); }

Status DecodeText(std::string_view text, double& out) {
  if (text == "NaN") {
    out = std::nan("");
    return Ok();
  }
  if (text == "Infinity" || text == "-Infinity") {
    out = text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    return Ok();
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return Fail(ParseError(text, "float64"));
  }
  out = v;
  return Ok();
}

Status DecodeText(std::string_view text, std::string& out) {
  out.assign(text);
  return Ok();
}

Status DecodeText(std::string_view text, UUID& out) {
  auto u = UUID::Parse(text);
  if (!u) return Fail(ParseError(text, "uuid"));
  out = *u;
  return Ok();
}

// ISO output as the session prints it: "2024-05-01 10:00:00.123456+00" (the offset may carry
// minutes and seconds; a timestamp without zone is read as UTC).
Status DecodeText(std::string_view text, Time& out) {
  using namespace std::chrono;
  size_t pos = 0;
  size_t year_len = 0;
  while (year_len < text.size() && text[year_len] >= '0' && text[year_len] <= '9') ++year_len;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (year_len < 4 || !Digits(text, pos, year_len, year) || pos >= text.size() || text[pos++] != '-' ||
      !Digits(text, pos, 2, month) || pos >= text.size() || text[pos++] != '-' ||
      !Digits(text, pos, 2, day) || pos >= text.size() || (text[pos] != ' ' && text[pos] != 'T') ||
      !Digits(text, ++pos, 2, hour) || pos >= text.size() || text[pos++] != ':' ||
      !Digits(text, pos, 2, minute) || pos >= text.size() || text[pos++] != ':' ||
      !Digits(text, pos, 2, second)) {
    return Fail(ParseError(text, "timestamptz"));
  }
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return Fail(ParseError(text, "timestamptz"));
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos++] == '-' ? -1 : 1;
    int64_t oh = 0, om = 0, os = 0;
    if (!Digits(text, pos, 2, oh)) return Fail(ParseError(text, "timestamptz"));
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!Digits(text, pos, 2, om)) return Fail(ParseError(text, "timestamptz"));
      if (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (!Digits(text, pos, 2, os)) return Fail(ParseError(text, "timestamptz"));
      }
    }
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  // Anything left ("BC", "infinity") is outside what Time represents here.
  if (pos != text.size()) return Fail(ParseError(text, "timestamptz"));
  const year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 24 || minute > 59 || second > 60) {
    return Fail(ParseError(text, "timestamptz"));
  }
  const int64_t days_since_epoch = sys_days(ymd).time_since_epoch().count();
  const int64_t unix = days_since_epoch * 86400 + hour * 3600 + minute * 60 + second - offset;
  out = Time::FromUnix(unix, nanos);
  return Ok();
}

Status DecodeText(std::string_view text, json::Value& out) {
  auto v = json::Parse(text);
  if (!v) return Fail(Errorf("cannot parse JSON value: {}", v.error()));
  out = std::move(*v);
  return Ok();
}

namespace detail {

Error NullIntoNonOptional() { return Error("cannot scan NULL into a non-optional value"); }

Result<std::vector<std::optional<std::string>>> SplitArray(std::string_view text) {
  // A dimension decoration ("[0:1]={...}") only appears for non-default lower bounds.
  if (auto eq = text.find('='); eq != std::string_view::npos && !text.empty() && text[0] == '[') {
    text.remove_prefix(eq + 1);
  }
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
    return Fail(ParseError(text, "array"));
  }
  std::vector<std::optional<std::string>> out;
  std::string_view body = text.substr(1, text.size() - 2);
  if (body.empty()) return out;
  size_t i = 0;
  while (true) {
    std::string elem;
    bool quoted = false;
    if (i < body.size() && body[i] == '"') {
      quoted = true;
      ++i;
      while (i < body.size() && body[i] != '"') {
        if (body[i] == '\\' && i + 1 < body.size()) ++i;
        elem += body[i++];
      }
      if (i >= body.size()) return Fail(ParseError(text, "array"));
      ++i;  // closing quote
    } else {
      while (i < body.size() && body[i] != ',') {
        if (body[i] == '{' || body[i] == '"') return Fail(ParseError(text, "one-dimensional array"));
        elem += body[i++];
      }
    }
    if (!quoted && elem == "NULL") {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::move(elem));
    }
    if (i == body.size()) break;
    if (body[i] != ',') return Fail(ParseError(text, "array"));
    ++i;
  }
  return out;
}

}  // namespace detail

}  // namespace vantrel::database
