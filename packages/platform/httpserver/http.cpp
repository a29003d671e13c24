/*
 * Implements the handler-facing HTTP types. Headers keep an ordered list of name/value pairs, and
 * every lookup scans it with an ASCII case-insensitive name match. PercentDecode and ParseQuery
 * turn a raw query into decoded pairs; SetTarget uses both to fill the path, escaped path, raw
 * query and query values in one pass. Request copies share one read-only body string, so
 * WithBodyLimit and WithContext return altered copies and leave the original as it was. Chain
 * nests middleware so the first one listed runs outermost.
 */
#include "httpserver/http.h"

#include <algorithm>

#include "core/encoding.h"

namespace vantrel::httpserver {

namespace {

// Only A-Z are folded, so bytes outside ASCII letters (UTF-8 included) must match exactly; a
// length mismatch fails before the loop.
bool NameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Returns the first match in insertion order: with "Accept: a" then "accept: b", Get("ACCEPT")
// gives "a".
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (NameEquals(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (NameEquals(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return NameEquals(f.first, name); });
}

// Because Del removes the field first, the new value is appended after all other fields rather
// than staying in the old position.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

// Removes every case-insensitive match and keeps the remaining fields in order.
void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return NameEquals(f.first, name); });
}

// "a%2Fb" decodes to "a/b". Decoded bytes are not checked, so "%00" yields a NUL byte.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the '%', so "ab%4" returns nullopt rather than keeping the raw
      // bytes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigitValue(s[i + 1]);
      int lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// For "a=1&&b&c=%zz&d;e=2" the result is ("a","1"), ("b",""): the empty part, the undecodable "c"
// and the part with ';' are skipped. Duplicate keys are kept in order.
QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    // A trailing "&" leaves raw empty, so "a=1&" ends after one pair.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    // Only the first '=' splits, so "x=a=b" gives value "a=b".
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    auto k = PercentDecode(key, true);
    auto v = PercentDecode(value, true);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// target_, raw_query_ and escaped_path_ are set before decoding; on a false return, path_ and
// query_ keep their previous values.
bool Request::SetTarget(std::string_view target) {
  target_ = std::string(target);
  std::string_view rest = target;
  // Absolute form: drop scheme and authority.
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos && !rest.starts_with("/")) {
    rest = rest.substr(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  raw_query_ = q == std::string_view::npos ? std::string{} : std::string(rest.substr(q + 1));
  if (path.empty() && q != std::string_view::npos) path = "/";
  escaped_path_ = std::string(path);
  // '+' stays literal in paths; only queries map it to a space.
  auto decoded = PercentDecode(path, false);
  if (!decoded) return false;
  path_ = std::move(*decoded);
  query_ = ParseQuery(raw_query_);
  return true;
}

// Key match is exact and case-sensitive; the first occurrence wins.
std::string Request::QueryValue(std::string_view name, bool* found) const {
  for (const auto& [k, v] : query_) {
    if (k == name) {
      if (found) *found = true;
      return v;
    }
  }
  if (found) *found = false;
  return {};
}

// A single function-local static that every Request without a body returns a reference to.
const std::string& Request::EmptyBody() {
  static const std::string empty;
  return empty;
}

void Request::SetBody(std::string body) {
  body_ = std::make_shared<const std::string>(std::move(body));
}

// A negative limit counts as 0, so any non-empty body is cut to "" and marked. A copy within the
// limit shares the original body, and a mark already set is carried over.
Request Request::WithBodyLimit(int64_t limit) const {
  Request copy = *this;
  if (limit < 0) limit = 0;
  if (Body().size() > static_cast<uint64_t>(limit)) {
    copy.body_ = std::make_shared<const std::string>(Body().substr(0, static_cast<size_t>(limit)));
    copy.body_too_large_ = true;
  }
  return copy;
}

Request Request::WithContext(vantrel::Context ctx) const {
  Request copy = *this;
  copy.ctx_ = std::move(ctx);
  return copy;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

// Overwrites an existing name in place, so each name has at most one entry.
void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

// With middleware {A, B}, the result is A(B(handler)).
Handler Chain(Handler handler, const std::vector<Middleware>& middleware) {
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) {
    handler = (*it)(std::move(handler));
  }
  return handler;
}

}  // namespace vantrel::httpserver
