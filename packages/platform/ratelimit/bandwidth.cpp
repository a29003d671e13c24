#include "ratelimit/bandwidth.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/text.h"
#include "ratelimit/limiter.h"

namespace vantrel::ratelimit {

namespace {

struct Unit {
  std::string_view name;
  int64_t factor;
};
constexpr Unit kUnits[] = {{"gbit", 125000000}, {"mbit", 125000}, {"kbit", 125},
                           {"gb", 1073741824},  {"mb", 1048576},  {"kb", 1024}, {"b", 1}};

std::string trimSpaceAndLower(std::string_view text) {
  std::string out;
  for (char c : TrimSpace(text)) {
    if (c == ' ') continue;
    out += c;
  }
  return AsciiToLower(out);
}

bool cutSuffix(std::string_view s, std::string_view suffix, std::string_view& rest) {
  if (!HasSuffix(s, suffix)) return false;
  rest = s.substr(0, s.size() - suffix.size());
  return true;
}

// A finite, non-negative decimal number; a decimal comma is read as a point.
bool parseFloatValue(std::string_view text, double& out) {
  std::string s(TrimSpace(text));
  if (auto comma = s.find(','); comma != std::string::npos) s[comma] = '.';
  if (s.empty()) return false;
  // Only the digits, sign, point and exponent of a decimal number; strtod alone would also take
  // "inf", "nan" and hexadecimal forms.
  for (char c : s) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return false;
    }
  }
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  if (!std::isfinite(v) || v < 0) return false;
  out = v;
  return true;
}

// The product cut toward zero, or false when it does not fit a signed 64-bit integer.
bool toBytesPerSecond(double value, int64_t factor, int64_t& out) {
  const double product = value * static_cast<double>(factor);
  // 2^63 is the first value beyond the range; every double below it converts exactly.
  if (!std::isfinite(product) || product >= 9223372036854775808.0) return false;
  out = static_cast<int64_t>(product);
  return true;
}

Error beyondRange(std::string_view text) {
  return Errorf("{}: {} übersteigt den darstellbaren bereich", ErrInvalidBandwidthLimit, Quote(text));
}

}  // namespace

Result<int64_t> ParseBandwidthLimit(std::string_view text) {
  const std::string s = trimSpaceAndLower(text);
  if (s.empty() || s == "0" || s == "unbegrenzt") return int64_t{0};
  for (const Unit& unit : kUnits) {
    const std::string spellings[] = {std::string(unit.name) + "/s", std::string(unit.name) + "ps",
                                     std::string(unit.name)};
    for (const std::string& spelling : spellings) {
      std::string_view rest;
      if (!cutSuffix(s, spelling, rest)) continue;
      double v = 0;
      if (!parseFloatValue(rest, v)) {
        return Fail(Errorf("{}: {} enthält keine gültige zahl", ErrInvalidBandwidthLimit, Quote(text)));
      }
      int64_t out = 0;
      if (!toBytesPerSecond(v, unit.factor, out)) return Fail(beyondRange(text));
      return out;
    }
  }
  double v = 0;
  if (!parseFloatValue(s, v)) {
    return Fail(Errorf("{}: {} ist keine bandbreitenangabe (erwartet etwa 50MB oder 400Mbit)",
                       ErrInvalidBandwidthLimit, Quote(text)));
  }
  int64_t out = 0;
  if (!toBytesPerSecond(v, 1, out)) return Fail(beyondRange(text));
  return out;
}

}  // namespace vantrel::ratelimit
