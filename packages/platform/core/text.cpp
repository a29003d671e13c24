/*
 * Text helpers built around DecodeRune. Each scanner walks a string_view one UTF-8 sequence at a
 * time and steps by the size it reports. It takes U+FFFD with size 1 as the mark of an invalid
 * byte, since a real U+FFFD decodes with size 3. Quote, ToValidUTF8, TrimSpace, MapRunes,
 * EqualFold and RuneCount all rely on that mark, and AppendRune encodes code points back to bytes.
 * Character classes and case mapping come from ICU. FormatFloat uses std::to_chars, which never
 * consults the process locale.
 */
#include "core/text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>

namespace vantrel {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Checks for a continuation byte within [lo, hi]. The defaults cover every continuation byte;
// DecodeRune narrows the bounds for the second byte only.
bool IsCont(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return c >= lo && c <= hi;
}

// The Unicode White_Space code points; U+200B (zero width space) is deliberately absent, as the
// tests show.
bool IsWhiteSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Applies fn to each code point; invalid bytes are copied unchanged.
template <class F>
std::string MapRunes(std::string_view s, F fn) {
  // Case mapping can change a sequence's length, so the reserve is only a starting size.
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // An invalid byte is copied as it is rather than mapped, so ToLower("A\xffZ") keeps the \xff.
    if (d.rune == 0xFFFD && d.size == 1) {
      out.push_back(s[0]);
    } else {
      AppendRune(out, fn(d.rune));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

// Callers loop while their input is non-empty, so the size-0 result for empty input never stalls
// them; every other result advances at least one byte.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  constexpr DecodedRune kBad{0xFFFD, 1};
  // C0 and C1 are excluded because any two-byte form they start would be overlong.
  if (c >= 0xC2 && c <= 0xDF) {
    if (n < 2 || !IsCont(p[1])) return kBad;
    // Example: C3 BC gives (0x03 << 6) | 0x3C = U+00FC.
    return {static_cast<char32_t>(((c & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 the second byte must be at least A0, or the form is overlong; after ED it must be
    // at most 9F, or it would encode a surrogate (U+D800..U+DFFF).
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (n < 3 || !IsCont(p[1], lo, hi) || !IsCont(p[2])) return kBad;
    return {static_cast<char32_t>(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After F0 the second byte must be at least 90, against overlong forms; after F4 it must be at
    // most 8F, which keeps the result at or below U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (n < 4 || !IsCont(p[1], lo, hi) || !IsCont(p[2]) || !IsCont(p[3])) return kBad;
    return {static_cast<char32_t>(((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                  (p[3] & 0x3F)),
            4};
  }
  // Stray continuation bytes, F5..FF and truncated sequences all land here as one invalid byte.
  return kBad;
}

// The two clamps run first, so the last branch only sees U+10000..U+10FFFF and always writes
// exactly four bytes.
void AppendRune(std::string& out, char32_t r) {
  if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;
  if (r > 0x10FFFF) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // Example: U+00FC gives 0xC0 | 3 = C3, then 0x80 | 0x3C = BC.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Only letters, marks, numbers, punctuation and symbols pass. Separators other than U+0020,
// controls, format characters, private use and unassigned code points all fail, which is why Quote
// escapes U+00A0, U+FEFF and U+E000.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION: case U_START_PUNCTUATION: case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION: case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // The first byte is kept before the prefix is dropped, because an invalid byte is printed from
    // it.
    unsigned char b0 = static_cast<unsigned char>(s[0]);
    s.remove_prefix(d.size);
    char32_t r = d.rune;
    // An invalid byte prints as \xNN of the raw byte (e.g. \xff), never as U+FFFD.
    if (r == 0xFFFD && d.size == 1) {
      out += "\\x";
      out.push_back(kLowerHex[b0 >> 4]);
      out.push_back(kLowerHex[b0 & 0xF]);
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out.push_back(kLowerHex[r >> 4]);
          out.push_back(kLowerHex[r & 0xF]);
        } else if (r < 0x10000) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
        } else {
          out += "\\U";
          for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
        }
    }
  }
  out.push_back('"');
  return out;
}

bool IsValidUTF8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == 0xFFFD && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

// Valid sequences are copied byte for byte. Each invalid byte becomes its own U+FFFD, so a
// truncated "\xe2\x82" yields two.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == 0xFFFD && d.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

// Returns a view into s, so the caller must keep that storage alive. Trimming stops at the first
// invalid byte from either side.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.size == 1 && d.rune == 0xFFFD) break;
    if (!IsWhiteSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Find the start of the last sequence (at most 4 bytes back).
    size_t start = s.size() - 1;
    size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    DecodedRune d = DecodeRune(s.substr(start));
    // The decoded sequence must end exactly at the end of s. For " \xa0" the walk lands on the
    // space, whose size of 1 falls short, so nothing is trimmed.
    if (start + d.size != s.size() || (d.size == 1 && d.rune == 0xFFFD)) break;
    if (!IsWhiteSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

// Bytes 0x80 and above are never touched, so multi-byte UTF-8 passes through unchanged.
std::string AsciiToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ToLower(std::string_view s) {
  // u_tolower and u_toupper map one code point to one, so ß has no upper form here and stays ß.
  return MapRunes(s, [](char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); });
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t r) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))); });
}

// ASCII pairs are compared byte by byte; other pairs match if the code points are equal or fold to
// the same code point. The Kelvin sign U+212A matches "k" through this second path.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    unsigned char ca = static_cast<unsigned char>(a[0]);
    unsigned char cb = static_cast<unsigned char>(b[0]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + 32);
      if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + 32);
      if (ca != cb) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    DecodedRune da = DecodeRune(a);
    DecodedRune db = DecodeRune(b);
    bool bad_a = da.size == 1 && da.rune == 0xFFFD;
    bool bad_b = db.size == 1 && db.rune == 0xFFFD;
    if (bad_a || bad_b) {
      // Invalid bytes only match the same byte.
      if (!(bad_a && bad_b) || a[0] != b[0]) return false;
    } else if (da.rune != db.rune &&
               u_foldCase(static_cast<UChar32>(da.rune), U_FOLD_CASE_DEFAULT) !=
                   u_foldCase(static_cast<UChar32>(db.rune), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    a.remove_prefix(da.size);
    b.remove_prefix(db.size);
  }
  // Both strings must run out together, so "a" does not match "ab".
  return a.empty() && b.empty();
}

// Invalid bytes count as one character each, through RuneCount.
bool NameWithinLimit(std::string_view name) { return RuneCount(TrimSpace(name)) <= kMaximumNameLength; }

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// NaN and the infinities are spelled out by hand because to_chars would write "nan" and "inf".
std::string FormatFloat(double v, char format, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::chars_format fmt;
  switch (format) {
    case 'e': case 'E': fmt = std::chars_format::scientific; break;
    case 'g': case 'G': fmt = std::chars_format::general; break;
    // Any format letter other than e, E, g or G gives the fixed form.
    default: fmt = std::chars_format::fixed; break;
  }
  // Enough for any fixed form of a double (309 digits plus a long fraction).
  char buf[1200];
  std::to_chars_result res;
  if (precision < 0) {
    res = std::to_chars(buf, buf + sizeof buf, v, fmt);
  } else {
    // The precision is capped at 700 so the fixed form still fits in buf.
    res = std::to_chars(buf, buf + sizeof buf, v, fmt, std::min(precision, 700));
  }
  // On failure the result is an empty string.
  if (res.ec != std::errc()) return {};
  std::string out(buf, res.ptr);
  // to_chars always writes a lower-case 'e', so the upper-case formats only change that letter.
  if (format == 'E' || format == 'G') {
    for (char& c : out) {
      if (c == 'e') c = 'E';
    }
  }
  return out;
}

}  // namespace vantrel
