#include "runners/glob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"

namespace vantrel::runners {
namespace {

struct MatchCase {
  std::string pattern;
  std::string name;
  bool match;
};

void expectCases(const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_TRUE(IsValidGlob(c.pattern)) << "pattern " << Quote(c.pattern);
    EXPECT_EQ(GlobMatch(c.pattern, c.name), c.match) << "pattern " << Quote(c.pattern) << " name " << Quote(c.name);
  }
}

TEST(GlobTest, LiteralsAndEscapesMatchOnlyThemselves) {
  expectCases({
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"a/b", "a/b", true},
      {"]", "]", true},
      {"-", "-", true},
      {"^", "^", true},
      {"ä", "ä", true},
      {"ä", "a", false},
      {"\xff", "\xff", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\?", "?", true},
      {"\\?", "a", false},
      {"\\[a]", "[a]", true},
      {"\\[a]", "a", false},
      {"\\\\", "\\", true},
      {"a\\bc", "abc", true},
      {"\\ä", "ä", true},
  });
}

TEST(GlobTest, QuestionMarkTakesOneCharacterButNeverTheSeparator) {
  expectCases({
      {"?", "a", true},
      {"?", "", false},
      {"?", "/", false},
      {"?", "ab", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      // One character, not one byte: "ä" is two bytes.
      {"?", "ä", true},
      {"??", "ä", false},
      {"?b", "äb", true},
      // A byte that starts no valid character counts as one.
      {"?", "\xff", true},
      {"?", "\xc3", true},
      {"a?", "a\xc3", true},
      {"???", "a\xffz", true},
  });
}

TEST(GlobTest, StarTakesAnyRunWithinOneSegment) {
  expectCases({
      {"*", "", true},
      {"*", "abc", true},
      {"*", "a/b", false},
      {"*", "\xc3/", false},
      {"*x", "", false},
      {"a*", "a", true},
      {"a*", "a\xc3", true},
      {"*c", "abc", true},
      {"a*c", "ac", true},
      {"a*c", "ab/c", false},
      {"*.txt", "notes.txt", true},
      {"*.txt", "dir/notes.txt", false},
      {"*/*.txt", "dir/notes.txt", true},
      {"*/*", "a/b", true},
      {"*/*", "a/b/c", false},
      {"*a*b*", "xaybz", true},
      {"*a*b", "ba", false},
      {"*ä", "xyä", true},
      {"*?", "", false},
      {"*?", "a", true},
      // Several stars in a row are one.
      {"**", "abc", true},
      {"**", "a/c", false},
      {"a**b", "axxb", true},
      {"a***", "a/", false},
  });
}

TEST(GlobTest, SetsTakeOneCharacterOfTheirRangesSeparatorIncluded) {
  expectCases({
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[abc]", "", false},
      {"[abc]", "ab", false},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      // Both ends of a range belong to it.
      {"[a-c]", "a", true},
      {"[a-c]", "c", true},
      {"[a-c]", "`", false},
      {"[^a-c]", "c", false},
      {"[ä-ö]", "ö", true},
      {"[c-c]", "c", true},
      {"[a-cx-z]", "y", true},
      {"[a-cx-z]", "m", false},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[^a-c]", "", false},
      {"[a-c]x", "bx", true},
      // Unlike "?" and "*", a set may take the separator.
      {"[/]", "/", true},
      {"x[/]y", "x/y", true},
      {"[^a]", "/", true},
      // Ranges are of characters, not bytes.
      {"[ä]", "ä", true},
      {"[a-ö]", "ä", true},
      {"[a-z]", "ä", false},
      {"[^ä]", "ä", false},
      {"[^ä]?", "äb", false},
      {"[ä]b", "äb", true},
      // A byte that starts no valid character is in no set, so every negated set takes it.
      {"[a]", "\xff", false},
      {"[^a]", "\xff", true},
      {"[^a]", "\xc3", true},
      // Escaped members, and "^" after the negation is a member.
      {"[\\]]", "]", true},
      {"[\\]]", "a", false},
      {"[a\\-]", "-", true},
      {"[a\\-]", "b", false},
      {"[\\^]", "^", true},
      {"[^^]", "a", true},
      {"[^^]", "^", false},
      {"[\\*]", "*", true},
      {"[\\*]", "a", false},
      // A range upside down is valid and takes nothing.
      {"[z-a]", "m", false},
      {"[a]]", "a]", true},
  });
}

TEST(GlobTest, StarsMeetSetsThatTakeTheSeparator) {
  // The set takes the "/" only when the first star takes "a": backtracking over the last star
  // alone would not find it.
  expectCases({
      {"*[^z]*b", "a/b", true},
      {"*[^z]*b", "a/c", false},
      {"*/*b", "x/ab", true},
      {"*b", "a/b", false},
      {"*[/]*", "a/b", true},
      {"*[/]*", "ab", false},
      {"*[/]*[/]*", "a/b/c", true},
      {"*[/]*", "a/b/c", false},
      {"a*[^x]", "ab/", true},
      {"a*[^x]c", "ab/c", true},
      {"a*[^x]*c", "a/b/c", false},
  });
}

TEST(GlobTest, MalformedPatternsAreRefusedAndMatchNothing) {
  for (const std::string pattern : {
           "[",
           "[a",
           "[a-",
           "[]",
           "[^]",
           "[]a]",
           "[-a]",
           "[a-]",
           "[a-c-e]",
           "\\",
           "a\\",
           "[\\",
           "[a\\]",
           "[\xff]",
           "[a-\xff]",
           "*[",
       }) {
    EXPECT_FALSE(IsValidGlob(pattern)) << "pattern " << Quote(pattern);
    for (const std::string& name : {std::string(), pattern, std::string("a"), std::string("[a")}) {
      EXPECT_FALSE(GlobMatch(pattern, name)) << "pattern " << Quote(pattern) << " name " << Quote(name);
    }
  }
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
