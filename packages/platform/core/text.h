// The exact text forms the system prints: %q quoting, Unicode-aware trimming, UTF-8 repair and
// C-locale number formatting. (Durations live in core/time.h.)
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// Double-quoted with backslash escapes: \a \b \f \n \r \t \v \\ \"; \xNN for bytes of invalid
// UTF-8; \uNNNN or \UNNNNNNNN for unprintable characters; printable Unicode kept as it is.
std::string Quote(std::string_view s);

bool IsValidUTF8(std::string_view s);
// Every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD, one per byte (as the
// JSON encoder does; overlong forms and encoded surrogates are invalid).
std::string ToValidUTF8(std::string_view s);

// The first UTF-8 sequence of s: its code point and length. Invalid input gives U+FFFD with length
// 1; empty input gives U+FFFD with length 0.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s);
// Appends r as UTF-8 (surrogates and values beyond U+10FFFF as U+FFFD).
void AppendRune(std::string& out, char32_t r);
// Printable as the quoting rules see it: letters, marks, numbers, punctuation, symbols, U+0020.
bool IsPrint(char32_t r);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// ASCII-only case mapping (identifiers, header names).
std::string AsciiToLower(std::string_view s);
std::string AsciiToUpper(std::string_view s);
// Unicode simple case mapping of every code point (invalid bytes kept).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// Number of Unicode code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);

// The longest name a person may give anything the system stores (a job, repository, policy,
// channel, role, cluster, agent), in characters after trimming; the database's indexes on names
// take far more bytes than this many characters can fill.
inline constexpr size_t kMaximumNameLength = 200;
// Whether name, trimmed, has at most kMaximumNameLength characters.
bool NameWithinLimit(std::string_view name);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// printf-style float forms in the C locale, independent of the process locale: FormatFloat(v,
// 'f', 1) gives "%.1f"; precision -1 gives the shortest form that reads back the same.
std::string FormatFloat(double v, char format, int precision);

}  // namespace vantrel
