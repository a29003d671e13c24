#include "crypto/password.h"

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "core/random.h"
#include "testing/shell_output.h"

namespace vantrel::crypto {
namespace {

using vantrel::testing::ShellOutput;

// `echo -n pw | argon2 saltsalt -id -t 3 -m 16 -p 4 -e`: the parameters HashPassword writes.
constexpr std::string_view kCliHashDefault =
    "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$or58/Mfx3zF03DfPNlErCIPWnMdFtw9tpHSF3mqLqcs";
// `echo -n pw | argon2 saltsaltsaltsalt -id -t 2 -m 12 -p 1 -l 24 -e`: other parameters.
constexpr std::string_view kCliHash =
    "$argon2id$v=19$m=4096,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$Dd/hdMJ3Hds3pzfcX4YpQ0gQkzf6xkmV";

TEST(PasswordTest, HashHasTheFixedFormAndVerifies) {
  auto a = HashPassword("correct horse");
  auto b = HashPassword("correct horse");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // fresh salt
  EXPECT_EQ(a->size(), 97u);
  EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=65536,t=3,p=4$")) << *a;
  EXPECT_TRUE(VerifyPassword("correct horse", *a));
  EXPECT_TRUE(VerifyPassword("correct horse", *b));
  auto wrong = VerifyPassword("correct horsf", *a);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrPasswordMismatch));

  auto empty = HashPassword("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "das passwort darf nicht leer sein");
}

TEST(PasswordTest, AgreesWithTheArgon2Tool) {
  // The tool's hashes, with their own parameters and a 24-byte hash, verify here.
  EXPECT_EQ(ShellOutput("echo -n pw | argon2 saltsalt -id -t 3 -m 16 -p 4 -e"), kCliHashDefault);
  EXPECT_TRUE(VerifyPassword("pw", kCliHashDefault));
  EXPECT_TRUE(VerifyPassword("pw", kCliHash));
  EXPECT_TRUE(VerifyPassword("px", kCliHash).error().Is(ErrPasswordMismatch));

  // Ours, with a salt the tool can take on its command line, is the tool's text byte for byte.
  SetRandomSourceForTesting([](void* buf, size_t n) {
    std::memset(buf, 'k', n);
    return Ok();
  });
  auto ours = HashPassword("pw");
  SetRandomSourceForTesting(nullptr);
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, ShellOutput("echo -n pw | argon2 kkkkkkkkkkkkkkkk -id -t 3 -m 16 -p 4 -e"));
}

TEST(PasswordTest, UnreadableOrUnboundedStoredHashesAreInvalid) {
  const std::string salt = "c2FsdHNhbHRzYWx0c2FsdA";  // 16 bytes
  const std::string key = "Dd/hdMJ3Hds3pzfcX4YpQ0gQkzf6xkmV";
  auto with = [&](std::string params) { return "$argon2id$v=19$" + params + "$" + salt + "$" + key; };
  const std::vector<std::string> cases = {
      "$argon2i$v=19$m=4096,t=2,p=1$" + salt + "$" + key,
      "$argon2id$v=16$m=4096,t=2,p=1$" + salt + "$" + key,
      "$argon2id$v=19$m=4096,t=2,p=1$" + salt,                    // five fields
      with("m=4096,t=2,p=1") + "$",                               // seven fields
      "argon2id$v=19$m=4096,t=2,p=1$" + salt + "$" + key + "$",  // no leading "$"
      "$argon2id$v=19$m=4096,t=2,p=1$!!!!$" + key,
      "$argon2id$v=19$m=4096,t=2,p=1$" + salt + "$" + key + "=",  // padded
      "$argon2id$v=19$m=4096,t=2,p=1$" + salt + "$",              // empty hash
      with("m=4096,t=2,p=256"),
      with("m=4096,t=2"),
      with("m=4096,t=2,p=1x"),
      with("m=-1,t=2,p=1"),
      // Parameters Argon2 cannot derive, or that would exhaust memory or time.
      with("m=4096,t=0,p=1"),
      with("m=4096,t=2,p=0"),
      with("m=8,t=2,p=4"),
      with("m=65537,t=1,p=1"),
      with("m=4294967295,t=1,p=1"),
      with("m=4096,t=4294967295,p=1"),
      "$argon2id$v=19$m=4096,t=2,p=1$c2FsdA$" + key,                    // 4-byte salt
      "$argon2id$v=19$m=4096,t=2,p=1$" + salt + "$AAAA",                // 3-byte hash
      "$argon2id$v=19$m=4096,t=2,p=1$" + salt + "$" + std::string(400, 'A'),  // 300-byte hash
  };
  for (const auto& text : cases) {
    auto st = VerifyPassword("pw", text);
    ASSERT_FALSE(st) << text;
    EXPECT_TRUE(st.error().Is(ErrInvalidPasswordHash)) << text << ": " << st.error().Message();
  }
}

TEST(PasswordTest, ConcurrentVerificationsShareFewSlots) {
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<int> ok(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        ok[i] = VerifyPassword("pw", kCliHashDefault).has_value();
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(ok[i]) << i;
  EXPECT_GE(internal::Argon2PeakConcurrency(), 1);
  EXPECT_LE(internal::Argon2PeakConcurrency(), kMaxConcurrentArgon2);
}

}  // namespace
}  // namespace vantrel::crypto
