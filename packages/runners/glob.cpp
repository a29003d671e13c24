#include "runners/glob.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"

namespace vantrel::runners {
namespace {

struct Range {
  char32_t lo, hi;
};

struct Token {
  enum Kind { kLiteral, kAny, kStar, kClass } kind;
  std::string literal;  // the raw bytes of one character
  bool negated = false;
  std::vector<Range> ranges;
};

// One possibly escaped character of a set; "-" and "]" must be escaped.
std::optional<char32_t> classChar(std::string_view p, size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return std::nullopt;
  }
  DecodedRune r = DecodeRune(p.substr(i));
  if (r.rune == U'\uFFFD' && r.size == 1) return std::nullopt;
  i += r.size;
  if (i >= p.size()) return std::nullopt;  // an unterminated set
  return r.rune;
}

std::optional<std::vector<Token>> compile(std::string_view p) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '*') {
      out.push_back(Token{Token::kStar, {}, false, {}});
      ++i;
    } else if (c == '?') {
      out.push_back(Token{Token::kAny, {}, false, {}});
      ++i;
    } else if (c == '[') {
      ++i;
      Token t{Token::kClass, {}, false, {}};
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      for (;;) {
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        auto lo = classChar(p, i);
        if (!lo) return std::nullopt;
        char32_t hi = *lo;
        if (p[i] == '-') {
          ++i;
          auto h = classChar(p, i);
          if (!h) return std::nullopt;
          hi = *h;
        }
        t.ranges.push_back({*lo, hi});
      }
      out.push_back(std::move(t));
    } else {
      if (c == '\\') {
        ++i;
        if (i >= p.size()) return std::nullopt;
      }
      size_t n = DecodeRune(p.substr(i)).size;
      out.push_back(Token{Token::kLiteral, std::string(p.substr(i, n)), false, {}});
      i += n;
    }
  }
  return out;
}

constexpr size_t kNoMatch = std::string_view::npos;

// Matches tokens that each take one character (no star) at `si`: the position after them, or
// kNoMatch.
size_t matchRun(const Token* t, const Token* end, std::string_view s, size_t si) {
  for (; t != end; ++t) {
    switch (t->kind) {
      case Token::kLiteral:
        if (s.substr(si, t->literal.size()) != t->literal) return kNoMatch;
        si += t->literal.size();
        break;
      case Token::kAny:
        if (si >= s.size() || s[si] == '/') return kNoMatch;
        si += DecodeRune(s.substr(si)).size;
        break;
      case Token::kClass: {
        if (si >= s.size()) return kNoMatch;
        DecodedRune r = DecodeRune(s.substr(si));
        bool in = false;
        for (const auto& range : t->ranges) in = in || (range.lo <= r.rune && r.rune <= range.hi);
        if (in == t->negated) return kNoMatch;
        si += r.size;
        break;
      }
      case Token::kStar:
        return kNoMatch;  // not reached: runs hold no stars
    }
  }
  return si;
}

// The pattern is a run, then (star, run) pairs. A star cannot cross "/" while a run can (a
// literal "/" or a set), so backtracking to the last star alone would miss matches; instead the
// set of positions where the runs matched so far can end is carried from run to run. Memory is
// linear in the name, time at most the product of the lengths, and no recursion.
bool matchTokens(const std::vector<Token>& tokens, std::string_view s) {
  const Token* t = tokens.data();
  const Token* const end = t + tokens.size();
  auto runEnd = [&](const Token* from) {
    while (from != end && from->kind != Token::kStar) ++from;
    return from;
  };
  const Token* stop = runEnd(t);
  const size_t first = matchRun(t, stop, s, 0);
  if (first == kNoMatch) return false;
  if (stop == end) return first == s.size();

  const size_t n = s.size();
  // Both hold ones only between their lowest and highest end; the rest stays clear.
  std::vector<char> ends(n + 1, 0);
  std::vector<char> next(n + 1, 0);
  ends[first] = 1;
  size_t lowest = first;
  size_t highest = first;
  t = stop;
  while (t != end) {
    while (t != end && t->kind == Token::kStar) ++t;  // "**" is one star
    stop = runEnd(t);
    size_t nextLowest = kNoMatch;
    size_t nextHighest = 0;
    bool reachable = false;  // a star from some end can stretch to p
    for (size_t p = lowest; p <= n; ++p) {
      reachable = ends[p] != 0 || (reachable && s[p - 1] != '/');
      if (!reachable) {
        if (p > highest) break;
        continue;
      }
      const size_t e = matchRun(t, stop, s, p);
      if (e == kNoMatch) continue;
      next[e] = 1;
      nextLowest = std::min(nextLowest, e);
      nextHighest = std::max(nextHighest, e);
    }
    std::fill(ends.begin() + static_cast<ptrdiff_t>(lowest), ends.begin() + static_cast<ptrdiff_t>(highest) + 1, 0);
    if (nextLowest == kNoMatch) return false;
    ends.swap(next);
    lowest = nextLowest;
    highest = nextHighest;
    t = stop;
  }
  return ends[n] != 0;
}

}  // namespace

bool IsValidGlob(std::string_view pattern) { return compile(pattern).has_value(); }

bool GlobMatch(std::string_view pattern, std::string_view name) {
  auto tokens = compile(pattern);
  if (!tokens) return false;
  return matchTokens(*tokens, name);
}

}  // namespace vantrel::runners
