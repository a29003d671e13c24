/*
 * Tests that sentinel identity, errno and payloads survive wrapping through Errorf and Wrap, and
 * that the early-return macros pass both values and errors through.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vantrel {
namespace {

// Two sentinels with the same text, which show that identity goes by address and not by text.
inline const Sentinel ErrAlpha{"gleicher text"};
inline const Sentinel ErrBeta{"gleicher text"};

struct HttpStatus {
  int code;
};

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(Errorf("{} ist ungerade", v));
  return v / 2;
}

// Quarter(6) halves once to 3 and fails on the second call, so its error text is Half(3)'s,
// unchanged. The second macro assigns to the variable the first one declared.
Result<int> Quarter(int v) {
  VANTREL_ASSIGN_OR_RETURN(int half, Half(v));
  VANTREL_ASSIGN_OR_RETURN(half, Half(half));
  return half;
}

Status CheckQuarter(int v) {
  VANTREL_TRY(Quarter(v));
  return Ok();
}

TEST(Error, IsFindsSentinelsThroughWrapping) {
  Error inner = Errorf("{}: dem manifest fehlt die prüfsumme", ErrAlpha);
  Error outer = Errorf("das manifest konnte nicht gelesen werden: {}", inner);
  Error wrapped = Wrap(outer, "vorgang");
  EXPECT_EQ(wrapped.Message(),
            "vorgang: das manifest konnte nicht gelesen werden: gleicher text: dem manifest fehlt die prüfsumme");
  EXPECT_TRUE(wrapped.Is(ErrAlpha));
  EXPECT_FALSE(wrapped.Is(ErrBeta));  // same text, different identity
  EXPECT_FALSE(Error("gleicher text").Is(ErrAlpha));
  Error marked = Error("anders").Mark(ErrBeta);
  EXPECT_EQ(marked.Message(), "anders");
  EXPECT_TRUE(marked.Is(ErrBeta));
  EXPECT_EQ(fmt::format("{}", wrapped), wrapped.Message());
}

TEST(Error, ErrnoAndPayloadSurviveWrapping) {
  Error e = Error::FromErrno(ENOENT, "open x");
  // The expected texts rely on the C library's strerror wording.
  EXPECT_EQ(e.Message(), "open x: das Betriebssystem meldet: No such file or directory");
  EXPECT_EQ(Error::FromErrno(EACCES, "").Message(), "das Betriebssystem meldet: Permission denied");
  Error wrapped = Errorf("lesen fehlgeschlagen: {}", e.WithPayload(HttpStatus{404}));
  EXPECT_EQ(wrapped.Errno(), ENOENT);
  ASSERT_NE(wrapped.As<HttpStatus>(), nullptr);
  EXPECT_EQ(wrapped.As<HttpStatus>()->code, 404);
  EXPECT_EQ(Error("x").As<HttpStatus>(), nullptr);
  EXPECT_EQ(Error("x").Errno(), 0);
}

TEST(Error, EarlyReturnMacros) {
  EXPECT_EQ(*Quarter(8), 2);
  auto bad = Quarter(6);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "3 ist ungerade");
  EXPECT_TRUE(CheckQuarter(4));
  // CheckQuarter(2) fails because Half(1) reports an odd number, and VANTREL_TRY returns that
  // error as the Status.
  EXPECT_FALSE(CheckQuarter(2));
}

}  // namespace
}  // namespace vantrel
