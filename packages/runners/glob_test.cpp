// The matcher is checked against the straightforward one it replaced (memoised recursion over a
// table of pattern by name), kept here only as the reference for its results.
#include "runners/glob.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/text.h"

namespace vantrel::runners {
namespace {

namespace reference {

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

class Matcher {
 public:
  Matcher(const std::vector<Token>& tokens, std::string_view s)
      : t_(tokens), s_(s), memo_((tokens.size() + 1) * (s.size() + 1), 0) {}

  bool match(size_t ti, size_t si) {
    char& m = memo_[ti * (s_.size() + 1) + si];
    if (m != 0) return m == 1;
    bool r = compute(ti, si);
    m = r ? 1 : 2;
    return r;
  }

 private:
  bool compute(size_t ti, size_t si) {
    if (ti == t_.size()) return si == s_.size();
    const Token& t = t_[ti];
    switch (t.kind) {
      case Token::kStar: {
        for (size_t k = si;; ++k) {
          if (match(ti + 1, k)) return true;
          if (k == s_.size() || s_[k] == '/') return false;
        }
      }
      case Token::kLiteral:
        return s_.substr(si, t.literal.size()) == t.literal && match(ti + 1, si + t.literal.size());
      case Token::kAny: {
        if (si >= s_.size() || s_[si] == '/') return false;
        return match(ti + 1, si + DecodeRune(s_.substr(si)).size);
      }
      case Token::kClass: {
        if (si >= s_.size()) return false;
        DecodedRune r = DecodeRune(s_.substr(si));
        bool in = false;
        for (const auto& range : t.ranges) in = in || (range.lo <= r.rune && r.rune <= range.hi);
        if (in == t.negated) return false;
        return match(ti + 1, si + r.size);
      }
    }
    return false;
  }

  const std::vector<Token>& t_;
  std::string_view s_;
  std::vector<char> memo_;
};


bool GlobMatch(std::string_view pattern, std::string_view name) {
  auto tokens = compile(pattern);
  if (!tokens) return false;
  return Matcher(*tokens, name).match(0, 0);
}

}  // namespace reference

// Short texts over an alphabet where every syntax element and "/" are frequent, so that stars,
// sets, escapes and separators meet in every combination.
std::string randomText(std::mt19937& rng, const std::vector<std::string>& alphabet, size_t maxLength) {
  std::uniform_int_distribution<size_t> length(0, maxLength);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (size_t n = length(rng); n > 0; --n) out += alphabet[pick(rng)];
  return out;
}

TEST(GlobTest, AgreesWithTheReferenceOnRandomPatternsAndNames) {
  std::mt19937 rng(20261214);
  const std::vector<std::string> patternAlphabet = {"a", "b", "/", "*", "*", "**", "?", "[", "]", "^", "-",
                                                    "\\", "\\*", "[a-b]", "[^a]", "[^/]", "[/]", "\xc3\xa4",
                                                    "\xff", "[\\]]", "[a\\-]"};
  const std::vector<std::string> nameAlphabet = {"a", "b", "/", "-", "]", "*", "\\", "\xc3\xa4", "\xff", "\xc3"};
  int valid = 0;
  int matched = 0;
  for (int i = 0; i < 200000; ++i) {
    const std::string pattern = randomText(rng, patternAlphabet, 7);
    const std::string name = randomText(rng, nameAlphabet, 9);
    const bool want = reference::GlobMatch(pattern, name);
    ASSERT_EQ(GlobMatch(pattern, name), want) << "pattern " << Quote(pattern) << " name " << Quote(name);
    valid += IsValidGlob(pattern) ? 1 : 0;
    matched += want ? 1 : 0;
  }
  // The sample must exercise both outcomes, or the comparison proves little.
  EXPECT_GT(valid, 50000);
  EXPECT_GT(matched, 5000);
}

TEST(GlobTest, MatchesWhereAStarMustStopBeforeASeparatorThatASetTakes) {
  // The set takes the "/" only when the first star takes "a": backtracking over the last star
  // alone would not find it.
  EXPECT_TRUE(GlobMatch("*[^z]*b", "a/b"));
  EXPECT_TRUE(GlobMatch("*/*b", "x/ab"));
  EXPECT_FALSE(GlobMatch("*b", "a/b"));
  EXPECT_TRUE(GlobMatch("**", "abc"));
  EXPECT_FALSE(GlobMatch("**", "a/c"));
}

TEST(GlobTest, LongPatternsAndNamesNeedNeitherDeepRecursionNorAQuadraticTable) {
  // 120,000 characters each: the table of the former matcher took gigabytes and its recursion
  // overflowed the stack.
  std::string name;
  std::string pattern;
  for (int i = 0; i < 12000; ++i) {
    name += "abcdefghi/";
    pattern += "abcd?*i/";
  }
  EXPECT_TRUE(GlobMatch(pattern, name));
  EXPECT_FALSE(GlobMatch(pattern + "x", name));
  EXPECT_TRUE(GlobMatch(std::string(120000, '?'), std::string(120000, 'a')));
  EXPECT_FALSE(GlobMatch(std::string(60000, '*') + "b", std::string(120000, 'a')));
}

}  // namespace
}  // namespace vantrel::runners
