/*
 * Tests Validate against fixed expected codes for all three hashes and against codes from the
 * oathtool command run through the shell. It also covers input normalisation, the skew window,
 * reuse, option limits and the enrolment link. Each check passes a code to Validate and expects
 * the matched step back, so a code is confirmed by its step and never read out directly. The
 * shell-based tests need that command installed.
 */
#include "totp/totp.h"

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "testing/shell_output.h"

namespace vantrel::totp {
namespace {

// The 20-byte SHA-1 seed; the SHA-256 and SHA-512 seeds repeat the same digits to 32 and 64 bytes.
const std::string kSha1Seed = "12345678901234567890";

// A trailing newline in the output does no harm, since Validate trims the typed code.
std::string Oathtool(const std::string& args) { return vantrel::testing::ShellOutput("oathtool " + args); }

Options Opts(std::string algorithm, int digits, Duration period, int skew) {
  return Options{std::move(algorithm), digits, period, skew};
}

TEST(TotpTest, Rfc6238Vectors) {
  struct Case {
    int64_t time;
    std::string sha1, sha256, sha512;
  };
  const std::vector<Case> cases = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  const std::string seed256 = "12345678901234567890123456789012";
  const std::string seed512 = "1234567890123456789012345678901234567890123456789012345678901234";
  for (const auto& c : cases) {
    for (auto [alg, seed, code] : {std::tuple{"SHA1", kSha1Seed, c.sha1}, std::tuple{"SHA256", seed256, c.sha256},
                                   std::tuple{"SHA512", seed512, c.sha512}}) {
      // Skew 0 and lastUsedStep 0 accept only the exact step: time 59 gives step 1, and time
      // 20000000000 gives 666666666.
      auto step = Validate(Base32Encode(seed, false), code, Time::FromUnix(c.time), 0, Opts(alg, 8, 30s, 0));
      ASSERT_TRUE(step) << alg << " " << c.time << ": " << step.error().Message();
      EXPECT_EQ(*step, c.time / 30);
    }
  }
}

TEST(TotpTest, AgreesWithOathtool) {
  auto secret = GenerateSecret();
  ASSERT_TRUE(secret);
  ASSERT_EQ(secret->size(), 32u);
  // Only the uppercase Base32 alphabet may appear: no padding and no lowercase.
  EXPECT_EQ(secret->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << *secret;

  struct Case {
    std::string algorithm;
    int digits;
    int period;
    int64_t time;
  };
  // Digit counts of 6 to 8 and periods of 30, 60 and 1 second each change the expected step.
  const std::vector<Case> cases = {{"SHA1", 6, 30, 1700000000}, {"SHA256", 7, 30, 1700000029},
                                   {"SHA512", 8, 60, 1700000030}, {"SHA1", 8, 1, 4102444800}};
  for (const auto& c : cases) {
    std::string code = Oathtool(fmt::format("--totp={} -b -d {} -s {}s -N @{} {}", c.algorithm, c.digits, c.period,
                                            c.time, *secret));
    auto step = Validate(*secret, code, Time::FromUnix(c.time), 0,
                         Opts(c.algorithm, c.digits, std::chrono::seconds(c.period), 0));
    ASSERT_TRUE(step) << c.algorithm << " " << code << ": " << step.error().Message();
    EXPECT_EQ(*step, c.time / c.period);
  }
}

TEST(TotpTest, SecretAndCodeAreNormalised) {
  const std::string secret = Base32Encode(kSha1Seed, false);  // GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ
  const Time t = Time::FromUnix(59);
  const Options o = Opts("SHA1", 8, 30s, 0);
  // Lowercase, inner spaces and surrounding tabs and newlines must all yield the same key.
  for (std::string s : {std::string("gezdgnbvgy3tqojqgezdgnbvgy3tqojq"), std::string("GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ"),
                        "\t " + secret + "\n"}) {
    EXPECT_TRUE(Validate(s, "94287082", t, 0, o)) << s;
  }
  for (std::string code : {" 94287082\n", "942 87082"}) EXPECT_TRUE(Validate(secret, code, t, 0, o)) << code;

  struct Case {
    std::string secret, code, algorithm, message;
  };
  // The digits 0, 1, 8 and 9 lie outside the Base32 alphabet; the padded secret fails on its '='.
  const std::vector<Case> cases = {
      {"", "94287082", "SHA1", "das secret ist leer"},
      {"  \t", "94287082", "SHA1", "das secret ist leer"},
      {"GEZDGNBVGY3TQOJ0", "94287082", "SHA1", "das secret ist kein gültiges base32"},
      {"GEZDGNBVGY3TQOJ1", "94287082", "SHA1", "das secret ist kein gültiges base32"},
      {"GEZDGNBVGY3TQOJ8", "94287082", "SHA1", "das secret ist kein gültiges base32"},
      {"GEZDGNBVGY3TQOJ9", "94287082", "SHA1", "das secret ist kein gültiges base32"},
      {"GEZDGNBVGY======", "94287082", "SHA1", "das secret ist kein gültiges base32"},
      {secret, "9428708", "sha1", "der code ist ungültig"},  // length first, before any MAC
      {secret, "942870822", "SHA1", "der code ist ungültig"},
      {secret, "94287082", "sha1", "unbekannter algorithmus \"sha1\""},
      {secret, "9428708x", "SHA1", "der code ist ungültig"},
  };
  // The seven-digit code fails with ErrInvalidCode although its algorithm is the unknown 'sha1',
  // showing that the length check runs before the algorithm is looked up.
  for (const auto& c : cases) {
    auto r = Validate(c.secret, c.code, t, 0, Opts(c.algorithm, 8, 30s, 0));
    ASSERT_FALSE(r) << c.secret << " " << c.code;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

// The 1-digit code of a step, found by trying every digit.
char DigitAt(const std::string& secret, int64_t step) {
  // A one-digit code is a remainder mod 10, so with skew 0 exactly one digit matches and '?' is
  // never returned.
  for (char d = '0'; d <= '9'; ++d) {
    if (Validate(secret, std::string(1, d), Time::FromUnix(step * 30), 0, Opts("SHA1", 1, 30s, 0))) return d;
  }
  return '?';
}

TEST(TotpTest, WindowAndReuse) {
  const std::string secret = Base32Encode(kSha1Seed, false);
  // Step 37037036 at 1111111109; its neighbours' 8-digit codes, checked at step 37037036.
  const int64_t current = 1111111109 / 30;
  auto code = [&](int64_t step) {
    return Oathtool(fmt::format("--totp -b -d 8 -N @{} {}", step * 30, secret));
  };
  const Time now = Time::FromUnix(1111111109);
  const Options o = Opts("SHA1", 8, 30s, 1);
  for (int64_t step : {current - 1, current, current + 1}) {
    auto r = Validate(secret, code(step), now, 0, o);
    ASSERT_TRUE(r) << step;
    EXPECT_EQ(*r, step);
  }
  // Two steps away lies outside skew 1.
  for (int64_t step : {current - 2, current + 2}) {
    EXPECT_TRUE(Validate(secret, code(step), now, 0, o).error().Is(ErrInvalidCode)) << step;
  }
  // Reuse: a match not after the last used step is refused; the next step's code still works.
  EXPECT_TRUE(Validate(secret, code(current), now, current, o).error().Is(ErrCodeAlreadyUsed));
  // An earlier step inside the window matches but is not after lastUsedStep, so it is refused the
  // same way.
  EXPECT_TRUE(Validate(secret, code(current - 1), now, current, o).error().Is(ErrCodeAlreadyUsed));
  EXPECT_EQ(*Validate(secret, code(current + 1), now, current, o), current + 1);

  // Where the current and the next step share a code, the later step is returned.
  int64_t step = 1000;
  while (DigitAt(secret, step) != DigitAt(secret, step + 1)) ++step;
  // The loop stops at the first step whose one-digit code equals the next step's. At that step
  // with skew 1 both steps match, and the higher one, step + 1, is returned.
  auto r = Validate(secret, std::string(1, DigitAt(secret, step)), Time::FromUnix(step * 30), 0,
                    Opts("SHA1", 1, 30s, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, step + 1);
}

TEST(TotpTest, UnusableOptionsAreRefused) {
  const std::string secret = Base32Encode(kSha1Seed, false);
  const Time t = Time::FromUnix(59);
  struct Case {
    int digits;
    Duration period;
    std::string code, message;
  };
  // Most codes have the length their digit count asks for, so the failure comes from the option
  // check, which runs before the code length or any MAC.
  const std::vector<Case> cases = {
      {0, 30s, "", "die anzahl der ziffern muss zwischen 1 und 9 liegen, nicht 0"},
      {-1, 30s, "", "die anzahl der ziffern muss zwischen 1 und 9 liegen, nicht -1"},
      {10, 30s, "1094287082", "die anzahl der ziffern muss zwischen 1 und 9 liegen, nicht 10"},
      {6, 0s, "287082", "die periode muss mindestens eine sekunde betragen, nicht 0s"},
      {6, 999ms, "287082", "die periode muss mindestens eine sekunde betragen, nicht 999ms"},
      {6, -30s, "287082", "die periode muss mindestens eine sekunde betragen, nicht -30s"},
  };
  for (const auto& c : cases) {
    auto r = Validate(secret, c.code, t, 0, Opts("SHA1", c.digits, c.period, 1));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // Nine digits is the largest that fits; the HOTP value of step 1 is 1094287082.
  EXPECT_EQ(*Validate(secret, "094287082", t, 0, Opts("SHA1", 9, 30s, 0)), 1);
}

TEST(TotpTest, ProvisioningURI) {
  const std::string secret(32, 'A');
  EXPECT_EQ(ProvisioningURI(secret, "admin", "Vantrel", Options{}),
            "otpauth://totp/Vantrel:admin?algorithm=SHA1&digits=6&issuer=Vantrel&period=30&secret=" + secret);
  // The label keeps '&', '/', '@' and ';' but writes spaces as %20 and 'ü' as its UTF-8 bytes; the
  // issuer parameter uses '+' and %26 instead.
  EXPECT_EQ(ProvisioningURI("AB", "max müller/ops@x;y", "Vantrel & Co", Opts("SHA512", 8, 60s, 1)),
            "otpauth://totp/Vantrel%20&%20Co:max%20m%C3%BCller/ops@x;y"
            "?algorithm=SHA512&digits=8&issuer=Vantrel+%26+Co&period=60&secret=AB");
}

}  // namespace
}  // namespace vantrel::totp
