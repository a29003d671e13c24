/*
 * Implements the JSON layer: a Value tree whose numbers keep their literal text, a recursive
 * Parser that builds Values or only validates and skips them, a Writer that emits compact or
 * indented text, and typed Decode functions that attach structured DecodeError payloads. Parse and
 * ParseFirst run the Parser over a whole buffer. Cursor instead runs Parser primitives over a
 * window filled piece by piece from a reader callback, retrying any value that ran into the
 * window's end. The Writer tracks open containers on a stack, keeps the first error it meets and
 * reports it from Finish. Decode functions leave their output untouched on null and, under strict
 * options, also refuse NUL bytes and invalid UTF-8.
 */
#include "core/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/text.h"

namespace vantrel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The shortest text that reads back as v; exponent form only below 1e-6 or from 1e21.
std::string FormatNumber(double v) {
  // These words are not JSON: Writer::Double and Writer::RawNumber turn them into an error plus a
  // null.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const double abs = std::fabs(v);
  // Zero is excluded so that it prints as "0". For example, 1e-7 and 1e21 take the exponent form,
  // while 0.000001 and 123.5 stay fixed.
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[400];
  // to_chars with a format but no precision gives the shortest text that reads back exactly. Fixed
  // form below 1e21 needs at most a few dozen characters, well within the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (exp) {
    // "1e-07" -> "1e-7"
    size_t n = out.size();
    // Only a two-digit negative exponent with a leading zero is trimmed; a positive exponent such
    // as "1e+21" keeps its sign.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  }
  return out;
}

// A JSON number literal: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberLiteral(std::string_view s) {
  // Walks the grammar once with a single index. For example, "01" fails because after a leading 0
  // only '.', an exponent or the end may follow.
  size_t i = 0;
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

// Assumes s is already a valid number literal and only checks that it has no fraction or exponent,
// so "-0" counts and "1.0" does not.
bool IsPlainInteger(std::string_view s) {
  return s.find_first_of(".eE") == std::string_view::npos;
}

// Payload for a syntax-level failure: only the kind, the field and the byte offset are set.
Error MakeDecodeError(std::string text, DecodeErrorKind kind, std::string field, int64_t offset) {
  return Error(std::move(text))
      .WithPayload(DecodeError{.kind = kind, .field = std::move(field), .offset = offset, .key_path = {}, .expected = {},
                               .out_of_range = false, .minimum = {}, .maximum = {}});
}

Error MakeDecodeError(std::string text, DecodeError payload) { return Error(std::move(text)).WithPayload(std::move(payload)); }

// What a field of the given type takes, in the words a caller is shown.
std::string ExpectedWord(std::string_view type) {
  if (type == "string") return "text";
  if (type == "bool") return "boolean";
  if (type == "float64") return "number";
  if (type == "array") return "list";
  if (type == "object") return "object";
  if (type == "Time") return "time";
  if (type == "UUID") return "uuid";
  if (type.starts_with("int") || type.starts_with("uint") || type.ends_with("integer")) return "integer";
  return AsciiToLower(type);
}

// Payload for a field-level failure, taking the path and key path from the options. The offset is
// left at 0, and expected stays empty when no type is given.
DecodeError FieldFailure(DecodeErrorKind kind, const DecodeOptions& opts, std::string_view type) {
  return DecodeError{.kind = kind, .field = opts.path, .offset = 0, .key_path = opts.keyPath,
                     .expected = type.empty() ? std::string() : ExpectedWord(type), .out_of_range = false,
                     .minimum = {}, .maximum = {}};
}

// ---- parser ----

// The character as the syntax errors show it: 'x', '\n', '"', '\''.
std::string QuoteChar(unsigned char c) {
  // The two quote characters are spelled out directly. Any other byte goes through AppendRune and
  // Quote, whose first and last characters are replaced by apostrophes.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  AppendRune(rune, c);
  std::string q = Quote(rune);
  std::string out(1, '\'');
  out.append(q, 1, q.size() - 2);
  out.push_back('\'');
  return out;
}

// Recursive-descent parser over a borrowed view, so the text must outlive it. pos is public so
// that Cursor can start it mid-window. A false return means failure; the failing paths that go
// through FailAt, FailEnd or CheckDepth also set error.
class Parser {
 public:
  explicit Parser(std::string_view s, InvalidText invalid = InvalidText::kReplace)
      : s_(s), keepInvalid_(invalid == InvalidText::kKeep) {}

  std::optional<Error> error;
  size_t pos = 0;

  // Skips whitespace as a side effect, so pos then points at the first significant byte.
  bool AtEnd() {
    SkipSpace();
    return pos >= s_.size();
  }
  // Only the four JSON whitespace bytes are skipped; any other control byte is left for the
  // grammar to refuse.
  void SkipSpace() {
    while (pos < s_.size() && (s_[pos] == ' ' || s_[pos] == '\t' || s_[pos] == '\n' || s_[pos] == '\r')) ++pos;
  }
  bool FailAt(std::string_view context) {
    // Running out of input counts as an unexpected end, not a syntax error, so the two kinds stay
    // distinct.
    if (pos >= s_.size()) return FailEnd();
    error = MakeDecodeError(
        fmt::format("invalid character {} {}", QuoteChar(static_cast<unsigned char>(s_[pos])), context),
        DecodeErrorKind::kSyntax, {}, static_cast<int64_t>(pos));
    return false;
  }
  bool FailEnd() {
    // The offset of an unexpected end is the full length of the input.
    error = MakeDecodeError("unexpected end of JSON input", DecodeErrorKind::kUnexpectedEnd, {},
                            static_cast<int64_t>(s_.size()));
    return false;
  }

  // Depth grows only on entering an array or object, so scalars never trip the depth limit.
  bool ParseValue(Value& out, int depth) {
    SkipSpace();
    if (pos >= s_.size()) return FailEnd();
    char c = s_[pos];
    switch (c) {
      case '{':
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"': {
        std::string str;
        if (!ParseString(str)) return false;
        out = Value(std::move(str));
        return true;
      }
      case 't':
        if (!ParseLiteral("true")) return false;
        out = Value(true);
        return true;
      case 'f':
        if (!ParseLiteral("false")) return false;
        out = Value(false);
        return true;
      case 'n':
        if (!ParseLiteral("null")) return false;
        out = Value();
        return true;
      default:
        // A leading '+' or '.' falls through to the syntax error.
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
        return FailAt("looking for beginning of value");
    }
  }

  // Precondition: the caller has already matched the literal's first byte at pos. For example,
  // "trux" fails at 'x' with "in literal true (expecting 'e')". Bytes after the literal are left
  // to the caller, so "truex" fails later, after the value.
  bool ParseLiteral(std::string_view lit) {
    for (size_t i = 1; i < lit.size(); ++i) {
      ++pos;
      if (pos >= s_.size()) return FailEnd();
      if (s_[pos] != lit[i]) {
        return FailAt(fmt::format("in literal {} (expecting {})", lit, QuoteChar(static_cast<unsigned char>(lit[i]))));
      }
    }
    ++pos;
    return true;
  }

  bool Digit() const { return pos < s_.size() && s_[pos] >= '0' && s_[pos] <= '9'; }

  // The literal's text is stored unconverted, so "1.50" or a 30-digit integer keeps its exact form
  // until a typed accessor reads it.
  bool ParseNumber(Value& out) {
    std::string_view literal;
    if (!ParseNumberSpan(literal)) return false;
    out = Value::NumberLiteral(std::string(literal));
    return true;
  }

  // Skips one value, validating it as ParseValue would.
  bool SkipValue(int depth) {
    SkipSpace();
    if (pos >= s_.size()) return FailEnd();
    switch (s_[pos]) {
      case '{': {
        // Checking depth the same way as ParseArray and ParseObject means a document cannot be
        // skipped deeper than it could be parsed.
        if (!CheckDepth(depth + 1)) return false;
        ++pos;
        SkipSpace();
        if (pos < s_.size() && s_[pos] == '}') {
          ++pos;
          return true;
        }
        for (;;) {
          SkipSpace();
          if (pos >= s_.size() || s_[pos] != '"') return false;
          if (!ParseString(scratch_)) return false;
          SkipSpace();
          if (pos >= s_.size() || s_[pos] != ':') return false;
          ++pos;
          if (!SkipValue(depth + 1)) return false;
          SkipSpace();
          if (pos < s_.size() && s_[pos] == ',') {
            ++pos;
            continue;
          }
          if (pos < s_.size() && s_[pos] == '}') {
            ++pos;
            return true;
          }
          return false;
        }
      }
      case '[': {
        if (!CheckDepth(depth + 1)) return false;
        ++pos;
        SkipSpace();
        if (pos < s_.size() && s_[pos] == ']') {
          ++pos;
          return true;
        }
        for (;;) {
          if (!SkipValue(depth + 1)) return false;
          SkipSpace();
          if (pos < s_.size() && s_[pos] == ',') {
            ++pos;
            continue;
          }
          if (pos < s_.size() && s_[pos] == ']') {
            ++pos;
            return true;
          }
          return false;
        }
      }
      case '"':
        return ParseString(scratch_);
      case 't':
        return ParseLiteral("true");
      case 'f':
        return ParseLiteral("false");
      case 'n':
        return ParseLiteral("null");
      default: {
        std::string_view literal;
        return (s_[pos] == '-' || (s_[pos] >= '0' && s_[pos] <= '9')) && ParseNumberSpan(literal);
      }
    }
  }

  // Precondition: s_[pos] is '-' or a digit, which each caller checks first. Leaves pos just after
  // the literal, and literal views s_, so it is valid only while that text is. For example, "-" at
  // the end is an unexpected end, "1.x" fails after the decimal point, and "012" stops after the
  // 0.
  bool ParseNumberSpan(std::string_view& literal) {
    const size_t start = pos;
    if (s_[pos] == '-') {
      ++pos;
      if (pos >= s_.size()) return FailEnd();
      if (!Digit()) return FailAt("in numeric literal");
    }
    if (s_[pos] == '0') {
      ++pos;
    } else {
      while (Digit()) ++pos;
    }
    if (pos < s_.size() && s_[pos] == '.') {
      ++pos;
      if (pos >= s_.size()) return FailEnd();
      if (!Digit()) return FailAt("after decimal point in numeric literal");
      while (Digit()) ++pos;
    }
    if (pos < s_.size() && (s_[pos] == 'e' || s_[pos] == 'E')) {
      ++pos;
      if (pos < s_.size() && (s_[pos] == '+' || s_[pos] == '-')) ++pos;
      if (pos >= s_.size()) return FailEnd();
      if (!Digit()) return FailAt("in exponent of numeric literal");
      while (Digit()) ++pos;
    }
    literal = s_.substr(start, pos - start);
    return true;
  }

  // Four hex digits at p, or -1.
  int32_t Hex4(size_t p) const {
    if (p + 4 > s_.size()) return -1;
    int32_t v = 0;
    for (size_t i = p; i < p + 4; ++i) {
      char c = s_[i];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // Precondition: pos is at the opening quote. Decoded text is appended to out, which is not
  // cleared first, and pos ends just past the closing quote.
  bool ParseString(std::string& out) {
    ++pos;  // opening quote
    while (true) {
      if (pos >= s_.size()) return FailEnd();
      unsigned char c = static_cast<unsigned char>(s_[pos]);
      if (c == '"') {
        ++pos;
        return true;
      }
      // Raw control bytes are not allowed inside a string; they must be escaped.
      if (c < 0x20) return FailAt("in string literal");
      if (c == '\\') {
        ++pos;
        if (pos >= s_.size()) return FailEnd();
        char e = s_[pos];
        switch (e) {
          case '"': case '\\': case '/': out.push_back(e); ++pos; continue;
          case 'b': out.push_back('\b'); ++pos; continue;
          case 'f': out.push_back('\f'); ++pos; continue;
          case 'n': out.push_back('\n'); ++pos; continue;
          case 'r': out.push_back('\r'); ++pos; continue;
          case 't': out.push_back('\t'); ++pos; continue;
          case 'u': break;
          default: return FailAt("in string escape code");
        }
        // \uXXXX: check the digits one by one for the right error position.
        for (size_t i = 1; i <= 4; ++i) {
          if (pos + i >= s_.size()) {
            pos = s_.size();
            return FailEnd();
          }
          char h = s_[pos + i];
          if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) {
            pos += i;
            return FailAt("in \\u hexadecimal character escape");
          }
        }
        // All four digits were checked above, so Hex4 cannot return -1 here.
        char32_t r = static_cast<char32_t>(Hex4(pos + 1));
        pos += 5;
        if (r >= 0xD800 && r <= 0xDFFF) {
          // A valid pair is consumed whole; anything else leaves U+FFFD (or the lone surrogate's
          // own three bytes) and parses on.
          if (r < 0xDC00 && pos + 6 <= s_.size() && s_[pos] == '\\' && s_[pos + 1] == 'u') {
            int32_t r2 = Hex4(pos + 2);
            // When the next escape is not a low surrogate, pos stays on it, so it is decoded as
            // its own escape on the next round.
            if (r2 >= 0xDC00 && r2 <= 0xDFFF) {
              AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + static_cast<char32_t>(r2 - 0xDC00));
              pos += 6;
              continue;
            }
          }
          // Keeps the lone surrogate as its own three-byte sequence, which is not valid UTF-8. For
          // example, 0xD800 becomes ED A0 80.
          if (keepInvalid_) {
            out.push_back(static_cast<char>(0xE0 | (r >> 12)));
            out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
            continue;
          }
          r = 0xFFFD;
        }
        AppendRune(out, r);
        continue;
      }
      // Fast path: a run of ASCII that needs no handling is copied in one append.
      if (c < 0x80) {
        // Copy a run of plain ASCII at once.
        size_t end = pos + 1;
        while (end < s_.size()) {
          unsigned char d = static_cast<unsigned char>(s_[end]);
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          ++end;
        }
        out.append(s_.substr(pos, end - pos));
        pos = end;
        continue;
      }
      DecodedRune d = DecodeRune(s_.substr(pos));
      // A size-1 U+FFFD marks a byte that starts no valid sequence. A real U+FFFD in the input
      // takes three bytes, so it is copied through unchanged.
      if (d.rune == 0xFFFD && d.size == 1) {
        if (keepInvalid_) {
          out.push_back(s_[pos]);
        } else {
          out += "\xEF\xBF\xBD";
        }
      } else {
        out.append(s_.substr(pos, d.size));
      }
      pos += d.size;
    }
  }

  // Offsets a depth failure at the opening bracket.
  bool CheckDepth(int depth) {
    if (depth > kMaxDepth) {
      error = MakeDecodeError("exceeded max depth", DecodeErrorKind::kSyntax, {}, static_cast<int64_t>(pos));
      return false;
    }
    return true;
  }

  // The caller has already added one to depth, and elements are parsed at that same depth. A
  // trailing comma, as in "[1,]", fails in ParseValue when it looks for the beginning of a value.
  bool ParseArray(Value& out, int depth) {
    if (!CheckDepth(depth)) return false;
    ++pos;
    Value::Array arr;
    SkipSpace();
    if (pos >= s_.size()) return FailEnd();
    if (s_[pos] == ']') {
      ++pos;
      out = Value(std::move(arr));
      return true;
    }
    while (true) {
      Value item;
      if (!ParseValue(item, depth)) return false;
      arr.push_back(std::move(item));
      SkipSpace();
      if (pos >= s_.size()) return FailEnd();
      if (s_[pos] == ',') {
        ++pos;
        continue;
      }
      if (s_[pos] == ']') {
        ++pos;
        out = Value(std::move(arr));
        return true;
      }
      return FailAt("after array element");
    }
  }

  // Duplicate keys are all kept in order as separate entries; Find and Set search from the back,
  // so the last one wins. "{\"a\":1,}" fails when it looks for the next key string.
  bool ParseObject(Value& out, int depth) {
    if (!CheckDepth(depth)) return false;
    ++pos;
    Value::Object obj;
    SkipSpace();
    if (pos >= s_.size()) return FailEnd();
    if (s_[pos] == '}') {
      ++pos;
      out = Value(std::move(obj));
      return true;
    }
    while (true) {
      SkipSpace();
      if (pos >= s_.size()) return FailEnd();
      if (s_[pos] != '"') return FailAt("looking for beginning of object key string");
      std::string key;
      if (!ParseString(key)) return false;
      SkipSpace();
      if (pos >= s_.size()) return FailEnd();
      if (s_[pos] != ':') return FailAt("after object key");
      ++pos;
      Value item;
      if (!ParseValue(item, depth)) return false;
      obj.emplace_back(std::move(key), std::move(item));
      SkipSpace();
      if (pos >= s_.size()) return FailEnd();
      if (s_[pos] == ',') {
        ++pos;
        continue;
      }
      if (s_[pos] == '}') {
        ++pos;
        out = Value(std::move(obj));
        return true;
      }
      return FailAt("after object key:value pair");
    }
  }

  std::string_view s_;
  bool keepInvalid_;
  std::string scratch_;
};

// The subject of a decode message: "value" at the top level, "field <path>" below it.
std::string Where(const DecodeOptions& opts) {
  return opts.path.empty() ? "value" : "field " + opts.path;
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kNumber: return "number";
    case Value::Kind::kString: return "string";
    case Value::Kind::kArray: return "array";
    case Value::Kind::kObject: return "object";
  }
  return "value";
}

// Only the exact standard bounds get a sized name; for example, min -5 and max 5 give "integer".
std::string SignedTypeName(int64_t min, int64_t max) {
  if (min == INT8_MIN && max == INT8_MAX) return "int8";
  if (min == INT16_MIN && max == INT16_MAX) return "int16";
  if (min == INT32_MIN && max == INT32_MAX) return "int32";
  if (min == INT64_MIN && max == INT64_MAX) return "int64";
  return "integer";
}

// Only the exact maximum of a standard width gets a sized name; any other maximum gives "unsigned
// integer".
std::string UnsignedTypeName(uint64_t max) {
  if (max == UINT8_MAX) return "uint8";
  if (max == UINT16_MAX) return "uint16";
  if (max == UINT32_MAX) return "uint32";
  if (max == UINT64_MAX) return "uint64";
  return "unsigned integer";
}

}  // namespace

// ---- Value ----

Value::Value(double v) : v_(Number{FormatNumber(v)}) {}

// Searches from the back so that, with duplicate keys, the last entry is the one found, the same
// entry WriteValue emits. Any non-object gives nullptr.
const Value* Value::Find(std::string_view key) const {
  if (kind() != Kind::kObject) return nullptr;
  const auto& obj = AsObject();
  for (auto it = obj.rbegin(); it != obj.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

// A null Value becomes an empty object first. For any other non-object, std::get throws
// std::bad_variant_access. Only the last matching entry is replaced; earlier duplicates stay.
Value& Value::Set(std::string key, Value value) {
  if (IsNull()) v_ = Object{};
  auto& obj = std::get<Object>(v_);
  for (auto it = obj.rbegin(); it != obj.rend(); ++it) {
    if (it->first == key) {
      it->second = std::move(value);
      return it->second;
    }
  }
  obj.emplace_back(std::move(key), std::move(value));
  return obj.back().second;
}

// Refuses any literal with a fraction or exponent, even "1.0" or "1e3". from_chars reports
// overflow, so "9223372036854775808" gives nullopt.
std::optional<int64_t> Value::AsInt64() const {
  if (kind() != Kind::kNumber) return std::nullopt;
  const std::string& t = NumberText();
  if (!IsPlainInteger(t)) return std::nullopt;
  int64_t v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// Accepts any number literal whose value from_chars can represent; a literal such as "1e400"
// overflows and gives nullopt.
std::optional<double> Value::AsDouble() const {
  if (kind() != Kind::kNumber) return std::nullopt;
  const std::string& t = NumberText();
  double v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// ---- writing ----

namespace {

// Bytes that a JSON string takes over as they are: printable ASCII except the escaped ones.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = true;
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) t[b] = false;
  return t;
}();

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  size_t start = 0;
  const size_t n = s.size();
  while (i < n) {
    while (i < n && kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
    if (i >= n) break;
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == 0xFFFD && d.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

Writer::Writer(bool indent) : indent_(indent) {}

// In indented mode, each newline is followed by two spaces per open container; in compact mode
// nothing is written.
void Writer::Newline() {
  if (!indent_) return;
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

// A value right after a key takes no comma or newline, because Key already wrote them. A top-level
// value takes none either.
void Writer::BeforeValue() {
  MaybeFlush();
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  // The comma separates this value from the previous one in the same container; count is bumped so
  // that the next value gets one.
  if (top.count > 0) out_.push_back(',');
  ++top.count;
  Newline();
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back(Level{true, 0});
}

// The closing brace goes on its own line only when the object had entries, so an empty object
// stays "{}". A call with nothing open is ignored.
void Writer::EndObject() {
  if (stack_.empty()) return;
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any) Newline();
  out_.push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back(Level{false, 0});
}

void Writer::EndArray() {
  if (stack_.empty()) return;
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any) Newline();
  out_.push_back(']');
}

// Key takes the comma and newline itself and sets after_key_, so the value that follows adds
// neither. Indented, {"a":1} comes out as {, then a line with two spaces and "a": 1, then }.
void Writer::Key(std::string_view key) {
  MaybeFlush();
  if (!stack_.empty()) {
    Level& top = stack_.back();
    if (top.count > 0) out_.push_back(',');
    ++top.count;
  }
  Newline();
  AppendQuoted(out_, key);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Writer::Int(int64_t v) {
  BeforeValue();
  // 24 bytes hold the 20 digits of the widest 64-bit value plus a sign.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Double(double v) {
  BeforeValue();
  // The error is recorded, but null is still written so the text stays well-formed; Finish then
  // returns the error instead.
  if (std::isnan(v) || std::isinf(v)) {
    Fail(Error(fmt::format("json: unsupported value: {}", FormatNumber(v))));
    out_ += "null";
    return;
  }
  out_ += FormatNumber(v);
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::RawNumber(std::string_view literal) {
  BeforeValue();
  // Number text is validated because a Value built from a double may hold "NaN", "+Inf" or "-Inf",
  // and a raw literal may hold anything.
  if (!IsNumberLiteral(literal)) {
    if (literal == "NaN" || literal == "+Inf" || literal == "-Inf") {
      Fail(Error(fmt::format("json: unsupported value: {}", literal)));
    } else {
      Fail(Error(fmt::format("json: invalid number literal {}", Quote(literal))));
    }
    out_ += "null";
    return;
  }
  out_ += literal;
}

void Writer::WriteValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: Null(); return;
    case Value::Kind::kBool: Bool(v.AsBool()); return;
    case Value::Kind::kNumber: RawNumber(v.NumberText()); return;
    case Value::Kind::kString: String(v.AsString()); return;
    case Value::Kind::kArray:
      BeginArray();
      for (const auto& e : v.AsArray()) WriteValue(e);
      EndArray();
      return;
    case Value::Kind::kObject: {
      // Keys are emitted in sorted order. With duplicates, the later entry overwrites the earlier
      // one in the map, so only the last one is written.
      std::map<std::string_view, const Value*> sorted;
      for (const auto& [k, e] : v.AsObject()) sorted[k] = &e;
      BeginObject();
      for (const auto& [k, e] : sorted) {
        Key(k);
        WriteValue(*e);
      }
      EndObject();
      return;
    }
  }
}

// Only the first error is kept; later failures leave it unchanged.
void Writer::Fail(Error err) {
  if (!error_) error_ = std::move(err);
}

// An error wins over any output. With a sink, the rest of the text goes to the sink and the result
// is empty; otherwise the buffered text is moved out.
Result<std::string> Writer::Finish() && {
  if (error_) return ::vantrel::Fail(*error_);
  if (sink_) {
    if (!out_.empty()) sink_(out_);
    return std::string();
  }
  return std::move(out_);
}

// ---- parsing ----

Result<Value> Parse(std::string_view text) {
  Parser p(text);
  // Empty or whitespace-only input gets the kEmpty kind, not a syntax error.
  if (p.AtEnd()) {
    return Fail(MakeDecodeError("unexpected end of JSON input", DecodeErrorKind::kEmpty, {}, 0));
  }
  Value v;
  if (!p.ParseValue(v, 0)) return Fail(*p.error);
  p.SkipSpace();
  // Anything but whitespace after the value is refused. For example, "1 2" fails with "invalid
  // character '2' after top-level value".
  if (p.pos < text.size()) {
    p.FailAt("after top-level value");
    return Fail(*p.error);
  }
  return v;
}

// Parses one value from the front and leaves whatever follows. *consumed is set to the end of the
// input when it holds only whitespace, and otherwise to where parsing stopped, whether it
// succeeded or not.
Result<Value> ParseFirst(std::string_view text, size_t* consumed, InvalidText invalid) {
  Parser p(text, invalid);
  if (p.AtEnd()) {
    if (consumed) *consumed = text.size();
    return Fail(MakeDecodeError("EOF", DecodeErrorKind::kEmpty, {}, 0));
  }
  Value v;
  if (!p.ParseValue(v, 0)) {
    if (consumed) *consumed = p.pos;
    return Fail(*p.error);
  }
  if (consumed) *consumed = p.pos;
  return v;
}

// ---- direct decoding ----

namespace detail {

// The first keep bytes are dropped, and the bytes after them move to the front; moved_ counts
// those moved bytes, and pos_ is lowered by the same amount. Reads go in pieces of at least 1 MiB
// until atLeast new bytes have arrived or the reader returns zero or less, which marks the end.
// The buffer grows uninitialised and is trimmed to what was read. The return value tells whether
// any byte arrived.
bool Cursor::readMore(size_t keep, size_t atLeast) {
  if (eof_) return false;
  constexpr size_t kPiece = 1 << 20;
  moved_ += window_.size() - keep;
  window_.erase(0, keep);
  pos_ -= keep;
  const size_t held = window_.size();
  size_t got = 0;
  do {
    const size_t room = std::max(kPiece, atLeast - got);
    window_.resize_and_overwrite(held + got + room, [](char*, size_t n) { return n; });
    const ptrdiff_t n = more_(window_.data() + held + got, room);
    window_.resize(held + got + static_cast<size_t>(std::max<ptrdiff_t>(n, 0)));
    if (n <= 0) {
      eof_ = true;
      break;
    }
    got += static_cast<size_t>(n);
  } while (got < atLeast);
  // text_ is reset because growing the buffer may have moved it in memory.
  text_ = window_;
  mostHeld_ = std::max(mostHeld_, window_.size());
  return got > 0;
}

// The primitives run a Parser positioned at the cursor; the Parser's error, when any, is dropped:
// the caller falls back to the tree path, which reports it.
template <class Run>
bool Cursor::whole(Run run, bool finalAtEnd) {
  // Runs one primitive from pos_. A run that reached the window's end may have seen only part of
  // its value, so more input is read and the value parsed again from its start. With finalAtEnd
  // set, a success that ends exactly at the window's end is trusted, as a closing quote or a full
  // literal ends its value. A number ending there may go on: "12" may become "1234".
  for (;;) {
    Parser p(text_);
    p.pos = pos_;
    const bool ok = run(p);
    const bool cut = p.pos >= text_.size() && !(ok && finalAtEnd);
    // Once the input is exhausted, whatever the run produced, success or failure, is final.
    if (!cut || eof_) {
      pos_ = p.pos;
      return ok;
    }
    // At least as much again as the cut value holds, so reading a long one again from its start
    // costs no more than its length in all.
    const size_t cutLength = text_.size() - pos_;
    reparsed_ += cutLength;
    // Nothing more may come, yet the window has moved (and may lie elsewhere in memory), so the
    // value is read again where it now lies; at the end of the input that is the last round.
    readMore(pos_, std::max<size_t>(1, cutLength));
  }
}

bool Cursor::String(std::string& out) {
  // out is cleared on each attempt because ParseString appends. No SkipSpace and no quote check
  // happen here, so the caller must already stand on the opening quote.
  return whole(
      [&](Parser& p) {
        out.clear();
        return p.ParseString(out);
      },
      true);
}

bool Cursor::Number(std::string_view& literal) {
  SkipSpace();
  // The first byte is checked here because ParseNumberSpan requires it. The literal it returns
  // views text_ and is valid only until the next readMore.
  if (pos_ >= text_.size() || !(text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9'))) return false;
  return whole([&](Parser& p) { return p.ParseNumberSpan(literal); }, false);
}

bool Cursor::Literal(std::string_view literal) {
  SkipSpace();
  // The first byte is matched here, and ParseLiteral checks the rest.
  if (pos_ >= text_.size() || text_[pos_] != literal[0]) return false;
  return whole([&](Parser& p) { return p.ParseLiteral(literal); }, true);
}

bool Cursor::Skip(int depth) {
  SkipSpace();
  return whole([&](Parser& p) { return p.SkipValue(depth); }, false);
}

// out is assigned only by a successful ParseValue, so a retried run starts from a clean attempt.
bool Cursor::Tree(Value& out, int depth) {
  SkipSpace();
  return whole([&](Parser& p) { return p.ParseValue(out, depth); }, false);
}

// Same acceptance rule as DecodeInt, reduced to true or false; false sends the caller to the tree
// path, which builds the error.
bool DirectInt(std::string_view t, int64_t& out, int64_t min, int64_t max) {
  if (!IsPlainInteger(t)) return false;
  int64_t v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size() || v < min || v > max) return false;
  out = v;
  return true;
}

bool DirectUint(std::string_view t, uint64_t& out, uint64_t max) {
  // Any leading '-' is refused, even in "-0", matching DecodeUint.
  if (t.empty() || t[0] == '-' || !IsPlainInteger(t)) return false;
  uint64_t v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size() || v > max) return false;
  out = v;
  return true;
}

bool DirectDouble(std::string_view t, double& out) {
  double v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return false;
  out = v;
  return true;
}

bool DirectTime(std::string_view text, Time& out) {
  auto t = ParseRFC3339(text);
  if (!t) return false;
  out = *t;
  return true;
}

bool DirectUUID(std::string_view text, UUID& out) {
  auto u = UUID::Parse(text);
  if (!u) return false;
  out = *u;
  return true;
}

}  // namespace detail

// ---- decoding ----

Error TypeError(const DecodeOptions& opts, std::string_view expected, const Value& got) {
  // For example: "json: cannot unmarshal number 1.5 into field size of type int64". Numbers show
  // their literal; other kinds show only their kind.
  std::string what(KindName(got));
  if (got.kind() == Value::Kind::kNumber) what += " " + got.NumberText();
  return MakeDecodeError(fmt::format("json: cannot unmarshal {} into {} of type {}", what, Where(opts), expected),
                         FieldFailure(DecodeErrorKind::kType, opts, expected));
}

// A number of the right kind that lies beyond the field's bounds.
Error RangeError(const DecodeOptions& opts, std::string_view type, const Value& got, std::string minimum,
                 std::string maximum) {
  // Keeps TypeError's message but marks the payload out of range and adds the bounds. If the
  // options declare either bound, both bounds are taken from the options instead of the type's
  // limits.
  Error err = TypeError(opts, type, got);
  DecodeError payload = FieldFailure(DecodeErrorKind::kType, opts, type);
  payload.out_of_range = true;
  const bool declared = !opts.minimum.empty() || !opts.maximum.empty();
  payload.minimum = declared ? opts.minimum : std::move(minimum);
  payload.maximum = declared ? opts.maximum : std::move(maximum);
  return MakeDecodeError(err.Message(), std::move(payload));
}

Error UnknownFieldError(const DecodeOptions& opts, std::string_view key) {
  DecodeError payload = FieldFailure(DecodeErrorKind::kUnknownField, opts, {});
  // The field and key paths extend the current ones with the unknown key, joined by a dot, or
  // consist of the key alone at the top level.
  payload.field = opts.path.empty() ? std::string(key) : opts.path + "." + std::string(key);
  payload.key_path = opts.keyPath.empty() ? std::string(key) : opts.keyPath + "." + std::string(key);
  return MakeDecodeError(fmt::format("json: unknown field {}", Quote(key)), std::move(payload));
}

Error NulTextError(const DecodeOptions& opts) {
  return MakeDecodeError(fmt::format("json: NUL character in text of {}", Where(opts)),
                         FieldFailure(DecodeErrorKind::kNulText, opts, {}));
}

Error NameTooLongError(const DecodeOptions& opts) {
  // The caller decides that the name is too long; this only reports kMaximumNameLength as the
  // maximum.
  DecodeError payload = FieldFailure(DecodeErrorKind::kTooLong, opts, "string");
  payload.maximum = std::to_string(kMaximumNameLength);
  return MakeDecodeError(fmt::format("json: {} is longer than {} characters", Where(opts), kMaximumNameLength),
                         std::move(payload));
}

Error InvalidUTF8Error(const DecodeOptions& opts) {
  return MakeDecodeError(fmt::format("json: invalid UTF-8 in text of {}", Where(opts)),
                         FieldFailure(DecodeErrorKind::kInvalidUTF8, opts, {}));
}

// Applies only under strict options. NUL is checked first, unless allowed, and then UTF-8
// validity.
std::optional<Error> TextRefusal(const DecodeOptions& opts, std::string_view text) {
  if (!opts.strict) return std::nullopt;
  if (!opts.allowNulText && text.find('\0') != std::string_view::npos) return NulTextError(opts);
  if (!IsValidUTF8(text)) return InvalidUTF8Error(opts);
  return std::nullopt;
}

// Walks the whole tree in order, checking object keys as well as strings, and returns the first
// refusal found.
std::optional<Error> ValueTextRefusal(const DecodeOptions& opts, const Value& v) {
  if (!opts.strict) return std::nullopt;
  switch (v.kind()) {
    case Value::Kind::kString:
      return TextRefusal(opts, v.AsString());
    case Value::Kind::kArray:
      for (const auto& e : v.AsArray()) {
        if (auto refused = ValueTextRefusal(opts, e)) return refused;
      }
      return std::nullopt;
    case Value::Kind::kObject:
      for (const auto& [k, e] : v.AsObject()) {
        if (auto refused = TextRefusal(opts, k)) return refused;
        if (auto refused = ValueTextRefusal(opts, e)) return refused;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Unlike ValueTextRefusal, this ignores the options and only looks for a NUL byte in any string or
// key.
bool ContainsNulText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      return v.AsString().find('\0') != std::string::npos;
    case Value::Kind::kArray:
      for (const auto& e : v.AsArray()) {
        if (ContainsNulText(e)) return true;
      }
      return false;
    case Value::Kind::kObject:
      for (const auto& [k, e] : v.AsObject()) {
        if (k.find('\0') != std::string::npos || ContainsNulText(e)) return true;
      }
      return false;
    default:
      return false;
  }
}

bool KeyMatches(std::string_view field_name, std::string_view key) {
  // An exact match is tried first, before the folded comparison.
  return field_name == key || EqualFold(field_name, key);
}

void EncodeTime(Writer& w, const Time& t) {
  auto text = FormatRFC3339Nano(t);
  // A time that cannot be formatted records the error and writes null, so the output stays
  // well-formed.
  if (!text) {
    w.Fail(text.error());
    w.Null();
    return;
  }
  w.String(*text);
}

Status DecodeTime(const Value& j, Time& out, const DecodeOptions& opts) {
  // Null leaves out unchanged, as in every Decode function here.
  if (j.IsNull()) return Ok();
  if (j.kind() != Value::Kind::kString) return Fail(TypeError(opts, "Time", j));
  auto t = ParseRFC3339(j.AsString());
  if (!t) {
    return Fail(MakeDecodeError(fmt::format("json: {}: {}", Where(opts), t.error().Message()),
                                FieldFailure(DecodeErrorKind::kType, opts, "Time")));
  }
  // Request bodies only: stored files keep whatever instant they were written with.
  if (opts.strict && !InInputRange(*t)) {
    DecodeError payload = FieldFailure(DecodeErrorKind::kType, opts, "Time");
    payload.out_of_range = true;
    // The bounds are stored as quoted JSON strings, matching how a time appears in the input.
    payload.minimum = "\"" + *FormatRFC3339Nano(MinimumInputTime()) + "\"";
    payload.maximum = "\"" + *FormatRFC3339Nano(MaximumInputTime()) + "\"";
    return Fail(MakeDecodeError(fmt::format("json: {}: time outside of the years 1 to 9999", Where(opts)),
                                std::move(payload)).Mark(ErrTimeOutOfRange));
  }
  out = *t;
  return Ok();
}

Status DecodeString(const Value& j, std::string& out, const DecodeOptions& opts) {
  if (j.IsNull()) return Ok();
  if (j.kind() != Value::Kind::kString) return Fail(TypeError(opts, "string", j));
  if (auto refused = TextRefusal(opts, j.AsString())) return Fail(std::move(*refused));
  out = j.AsString();
  return Ok();
}

Status DecodeBool(const Value& j, bool& out, const DecodeOptions& opts) {
  if (j.IsNull()) return Ok();
  if (j.kind() != Value::Kind::kBool) return Fail(TypeError(opts, "bool", j));
  out = j.AsBool();
  return Ok();
}

Status DecodeInt(const Value& j, int64_t& out, int64_t min, int64_t max, const DecodeOptions& opts) {
  if (j.IsNull()) return Ok();
  auto v = j.AsInt64();
  if (!v || *v < min || *v > max) {
    // An integer literal that does not fit, such as 300 for min -128 and max 127, is a range error
    // with the bounds "-128" and "127". A fraction, an exponent or a non-number is a plain type
    // error.
    if (j.kind() == Value::Kind::kNumber && IsPlainInteger(j.NumberText())) {
      return Fail(RangeError(opts, SignedTypeName(min, max), j, std::to_string(min), std::to_string(max)));
    }
    return Fail(TypeError(opts, SignedTypeName(min, max), j));
  }
  out = *v;
  return Ok();
}

Status DecodeUint(const Value& j, uint64_t& out, uint64_t max, const DecodeOptions& opts) {
  if (j.IsNull()) return Ok();
  if (j.kind() == Value::Kind::kNumber) {
    const std::string& t = j.NumberText();
    uint64_t v = 0;
    if (!t.empty() && t[0] != '-' && IsPlainInteger(t)) {
      auto res = std::from_chars(t.data(), t.data() + t.size(), v);
      if (res.ec == std::errc() && res.ptr == t.data() + t.size() && v <= max) {
        out = v;
        return Ok();
      }
    }
    // A negative or oversized integer literal is a range error from 0 to max; for example, "-1"
    // reaches this line. A fraction or exponent falls through to the type error.
    if (IsPlainInteger(t)) return Fail(RangeError(opts, UnsignedTypeName(max), j, "0", std::to_string(max)));
  }
  return Fail(TypeError(opts, UnsignedTypeName(max), j));
}

Status DecodeDouble(const Value& j, double& out, const DecodeOptions& opts) {
  if (j.IsNull()) return Ok();
  // Any number literal that from_chars can read is accepted; strings holding numbers are not.
  auto v = j.AsDouble();
  if (!v) return Fail(TypeError(opts, "float64", j));
  out = *v;
  return Ok();
}

Status DecodeUUID(const Value& j, UUID& out, const DecodeOptions& opts) {
  if (j.IsNull()) return Ok();
  if (j.kind() != Value::Kind::kString) return Fail(TypeError(opts, "UUID", j));
  auto u = UUID::Parse(j.AsString());
  if (!u) {
    // A malformed UUID string keeps the parser's message and is marked ErrInvalidUUID so that
    // callers can tell it apart.
    return Fail(MakeDecodeError(fmt::format("json: {}: {}", Where(opts), u.error().Message()),
                                FieldFailure(DecodeErrorKind::kType, opts, "UUID"))
                    .Mark(ErrInvalidUUID));
  }
  out = *u;
  return Ok();
}

}  // namespace vantrel::json
