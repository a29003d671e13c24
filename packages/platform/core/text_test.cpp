/*
 * Table tests pinning the exact text forms of the text helpers. They cover %q-style quoting,
 * white-space trimming, UTF-8 checking and repair, ASCII and Unicode case handling, and fixed,
 * exponent and shortest float forms.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// Invalid bytes, encoded surrogates and overlong forms all quote byte by byte; a real U+FFFD is
// printable and kept.
TEST(Text, QuoteLikePercentQ) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc def", R"("abc def")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b", 2), R"("\x00\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"\"\\'", R"("\"\\'")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate is invalid
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"üß€😀 ☺", "\"üß€😀 ☺\""},
      {"e\u0301", "\"e\u0301\""},  // combining mark is printable
      {"\u00a0", R"("\u00a0")"},    // no-break space is not
      {"\u0085", R"("\u0085")"},
      {"\u200b", R"("\u200b")"},
      {"\u2028", R"("\u2028")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},  // private use
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
  };
  // The expected text is streamed after the check, so a failure names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Lone continuation bytes and truncated sequences must stop trimming; they must not be read as the
// white space they resemble.
TEST(Text, TrimSpaceRemovesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"\u00a0\t x y \u3000\n", "x y"},
      {"\u0085x\u2029", "x"},
      {"\u2000\u200ax\u202f\u205f", "x"},
      {"\u200bx", "\u200bx"},  // zero width space is not white space
      {" x\xff ", "x\xff"},
      {" \xff", "\xff"},
      {"\xa0x", "\xa0x"},  // a lone continuation byte is not U+00A0
      {"x\xc2", "x\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

// A truncated or surrogate sequence yields one U+FFFD per byte, and an invalid byte counts as one
// rune.
TEST(Text, UTF8Repair) {
  EXPECT_TRUE(IsValidUTF8("plain üß€😀"));
  EXPECT_FALSE(IsValidUTF8("a\xff"));
  EXPECT_FALSE(IsValidUTF8("\xed\xa0\x80"));
  EXPECT_FALSE(IsValidUTF8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_EQ(ToValidUTF8("a\xff" "b"), "a\uFFFDb");
  EXPECT_EQ(ToValidUTF8("\xe2\x82"), "\uFFFD\uFFFD");
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80€"), "\uFFFD\uFFFD\uFFFD€");
  EXPECT_EQ(RuneCount("a€\xff😀"), 4u);
  EXPECT_EQ(DecodeRune("").size, 0u);
  EXPECT_EQ(DecodeRune("😀x").size, 4u);
  std::string out;
  AppendRune(out, 0xD800);
  EXPECT_EQ(out, "\uFFFD");
}

// Simple folding maps the final sigma and the Kelvin sign onto their plain forms, but never
// expands ß into SS.
TEST(Text, CaseMapping) {
  EXPECT_EQ(AsciiToLower("Content-TYPE ÄÖ"), "content-type ÄÖ");
  EXPECT_EQ(AsciiToUpper("x-request-id ä"), "X-REQUEST-ID ä");
  EXPECT_EQ(ToLower("ÄÖÜ Straße ΣΑΣ"), "äöü straße σασ");
  EXPECT_EQ(ToUpper("äöü straße"), "ÄÖÜ STRAßE");  // simple mapping keeps ß
  EXPECT_EQ(ToLower("A\xffZ"), "a\xffz");
  EXPECT_TRUE(EqualFold("Größe", "gRÖßE"));
  EXPECT_TRUE(EqualFold("σ", "ς"));
  EXPECT_TRUE(EqualFold("k", "\u212a"));
  EXPECT_FALSE(EqualFold("straße", "STRASSE"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_TRUE(EqualFold("\xff", "\xff"));
  EXPECT_FALSE(EqualFold("\xff", "\xfe"));
  EXPECT_TRUE(HasPrefix("vantrel", "van"));
  EXPECT_TRUE(HasSuffix("vantrel", "rel"));
}

// 0.5 at precision 0 is an exact tie and rounds to even, giving "0". Precision -1 gives the
// shortest round-trip form, written out in full even for 1e21.
TEST(Text, FormatFloatInTheCLocale) {
  EXPECT_EQ(FormatFloat(66.666, 'f', 1), "66.7");
  EXPECT_EQ(FormatFloat(2.0, 'f', 1), "2.0");
  EXPECT_EQ(FormatFloat(0.5, 'f', 0), "0");
  EXPECT_EQ(FormatFloat(1234567.891, 'f', 2), "1234567.89");
  EXPECT_EQ(FormatFloat(12345.678, 'e', 2), "1.23e+04");
  EXPECT_EQ(FormatFloat(3.0, 'f', -1), "3");
  EXPECT_EQ(FormatFloat(0.1, 'f', -1), "0.1");
  EXPECT_EQ(FormatFloat(1e21, 'f', -1), "1000000000000000000000");
}

}  // namespace
}  // namespace vantrel
