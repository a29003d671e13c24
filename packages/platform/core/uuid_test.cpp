/*
 * Tests pin the accepted and refused UUID forms, the version bits of random UUIDs under a replaced
 * random source, the system random source, and the Base64, Base32 and hex codecs against fixed
 * vectors and malformed input.
 */
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/encoding.h"
#include "core/random.h"

namespace vantrel {
namespace {

TEST(UUID, ParseAcceptsTheUsualForms) {
  const char* forms[] = {
      "0e8a4f2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b",
      "0E8A4F2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B",
      "{0e8a4f2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b}",
      "urn:uuid:0e8a4f2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b",
      "URN:UUID:0E8A4F2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B",
      "0e8a4f2c1b3d4e5f8a9b0c1d2e3f4a5b",
  };
  for (const char* f : forms) {
    auto u = UUID::Parse(f);
    ASSERT_TRUE(u) << f;
    EXPECT_EQ(u->String(), "0e8a4f2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
  }
}

// Refused: lengths one off, a misplaced or replaced hyphen, a non-hex digit, an unmatched or round
// bracket, 32 bare digits inside braces or after the urn prefix, a prefix without urn, and a
// leading space.
TEST(UUID, ParseRefusesEverythingElse) {
  const char* bad[] = {
      "",
      "0e8a4f2c-1b3d-4e5f-8a9b-0c1d2e3f4a5",
      "0e8a4f2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b0",
      "0e8a4f2c1-b3d-4e5f-8a9b-0c1d2e3f4a5b",
      "0e8a4f2c-1b3d-4e5f-8a9b-0c1d2e3f4a5g",
      "{0e8a4f2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b",
      "(0e8a4f2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b)",
      "{0e8a4f2c1b3d4e5f8a9b0c1d2e3f4a5b}",
      "urn:uuid:0e8a4f2c1b3d4e5f8a9b0c1d2e3f4a5b",
      "uuid:0e8a4f2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b",
      " 0e8a4f2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b",
      "0e8a4f2c-1b3d-4e5f-8a9b+0c1d2e3f4a5b",
      "0x8a4f2c1b3d4e5f8a9b0c1d2e3f4a5b",
  };
  for (const char* b : bad) {
    auto u = UUID::Parse(b);
    ASSERT_FALSE(u) << b;
    EXPECT_TRUE(u.error().Is(ErrInvalidUUID));
  }
}

TEST(UUID, NewRandomIsVersion4FromTheRandomSource) {
  // With a source of all 0xff bytes only the version and variant nibbles change, to 4 and b; with
  // zeros they read 4 and 8.
  SetRandomSourceForTesting([](void* buf, size_t n) {
    std::memset(buf, 0xff, n);
    return Ok();
  });
  EXPECT_EQ(UUID::MustNewRandom().String(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  SetRandomSourceForTesting([](void* buf, size_t n) {
    std::memset(buf, 0, n);
    return Ok();
  });
  EXPECT_EQ(UUID::NewRandom()->String(), "00000000-0000-4000-8000-000000000000");
  // The source is reset before asserting, so a failed assertion cannot leave the failing source in
  // place for later tests; the source's error reaches the caller unchanged.
  SetRandomSourceForTesting([](void*, size_t) -> Status { return Fail(Error("keine entropie")); });
  auto failed = UUID::NewRandom();
  SetRandomSourceForTesting(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "keine entropie");

  UUID a = UUID::MustNewRandom();
  UUID b = UUID::MustNewRandom();
  EXPECT_NE(a, b);
  // The high nibble of byte 6 is 4 for version 4, and the top two bits of byte 8 are binary 10,
  // value 2, for the variant.
  EXPECT_EQ(a.Bytes()[6] >> 4, 4);
  EXPECT_EQ(a.Bytes()[8] >> 6, 2);
  EXPECT_TRUE(UUID().IsNil());
  EXPECT_FALSE(a.IsNil());
}

TEST(Random, SystemSourceFillsBuffers) {
  auto a = RandomString(32);
  auto b = RandomString(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // A 1 MiB buffer checks that the whole length gets filled: at least one of its last 64 bytes
  // must be non-zero.
  std::string big(1 << 20, '\0');
  ASSERT_TRUE(RandomBytes(big.data(), big.size()));
  EXPECT_NE(big.find_first_not_of('\0', big.size() - 64), std::string::npos);  // the tail got filled too
}

// Each input goes through every codec both ways; Base32 is also encoded without padding by passing
// false, and its decoder takes both forms.
TEST(Encoding, RFC4648Vectors) {
  struct Case {
    const char *in, *b64, *b32, *hex;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "MY======", "66"},
      {"fo", "Zm8=", "MZXQ====", "666f"},
      {"foo", "Zm9v", "MZXW6===", "666f6f"},
      {"foob", "Zm9vYg==", "MZXW6YQ=", "666f6f62"},
      {"fooba", "Zm9vYmE=", "MZXW6YTB", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI======", "666f6f626172"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.b64);
    EXPECT_EQ(*Base64Decode(c.b64), c.in);
    EXPECT_EQ(Base32Encode(c.in), c.b32);
    EXPECT_EQ(*Base32Decode(c.b32), c.in);
    std::string unpadded = c.b32;
    unpadded.erase(unpadded.find_last_not_of('=') + 1);
    EXPECT_EQ(Base32Encode(c.in, false), unpadded);
    EXPECT_EQ(*Base32Decode(unpadded), c.in);
    EXPECT_EQ(HexEncode(c.in), c.hex);
    EXPECT_EQ(*HexDecode(c.hex), c.in);
  }
  // The same bytes encode with + and / in standard Base64 but with - and _ and no padding in the
  // raw URL form; hex decoding also accepts upper case.
  const std::string bin("\xfb\xff\x00\x10", 4);
  EXPECT_EQ(Base64Encode(bin), "+/8AEA==");
  EXPECT_EQ(Base64URLEncodeRaw(bin), "-_8AEA");
  EXPECT_EQ(*Base64URLDecodeRaw("-_8AEA"), bin);
  EXPECT_EQ(*HexDecode("FBFF0010"), bin);
}

// Decoders refuse wrong padding counts, symbols from the other Base64 alphabet, characters outside
// the alphabet and, for Base32, lower case and lengths no byte count produces. Hex errors name
// either the odd length or the first bad byte.
TEST(Encoding, MalformedInputIsRefused) {
  for (const char* s : {"Zg=", "Zg", "Zm9v!", "Zm9=v", "Z===", "-_8A", "Zm9vYg==="}) {
    EXPECT_FALSE(Base64Decode(s)) << s;
  }
  for (const char* s : {"-_8AEA==", "+/8AEA", "Z", "Zm9v*"}) EXPECT_FALSE(Base64URLDecodeRaw(s)) << s;
  for (const char* s : {"M", "MZX", "MZXW6Y", "my======", "MZXW6YT1", "MY=====", "MY=======", "MZXW6Y=="}) {
    EXPECT_FALSE(Base32Decode(s)) << s;
  }
  auto odd = HexDecode("abc");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "encoding/hex: odd length hex string");
  auto bad = HexDecode("zz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "encoding/hex: invalid byte: U+007A 'z'");
}

}  // namespace
}  // namespace vantrel
