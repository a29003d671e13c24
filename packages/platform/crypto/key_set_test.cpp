/*
 * Tests ParseKeySet: skipping blanks and empty entries, replacement by a later entry with the same
 * version, and the exact error message for each kind of refused list. The keys are Base64 of 32
 * repeated letters, so a decoded key can be compared with a plain string.
 */
#include "crypto/key_set.h"

#include <gtest/gtest.h>

#include "core/encoding.h"

namespace vantrel::crypto {
namespace {

const std::string kKey1 = Base64Encode(std::string(32, 'a'));
const std::string kKey2 = Base64Encode(std::string(32, 'b'));

TEST(ParseKeySetTest, EntriesBlanksAndReplacement) {
  // The trailing ",," adds two empty entries, which must be skipped rather than refused.
  auto keys = ParseKeySet(" v1 : " + kKey1 + " ,,");
  ASSERT_TRUE(keys.has_value()) << keys.error().Message();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->at("v1"), std::string(32, 'a'));

  // The third entry reuses v1 with kKey2, so the map keeps two versions and v1 holds the 'b' key.
  keys = ParseKeySet("v1:" + kKey1 + ",v2:" + kKey2 + ",v1:" + kKey2);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->size(), 2u);
  EXPECT_EQ(keys->at("v1"), std::string(32, 'b'));
}

TEST(ParseKeySetTest, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"  ", "die schlüsselliste ist leer"},
      {" , ,", "die schlüsselliste enthält keinen gültigen schlüssel"},
      {"v1" + kKey1, "ein eintrag der schlüsselliste hat nicht die form version:base64schlüssel"},
      {" :" + kKey1, "ein eintrag der schlüsselliste hat keine version"},
      {"v1:***", "der schlüssel der version \"v1\" ist kein gültiges base64"},
      {"v1:" + Base64Encode(std::string(16, 'x')), "der schlüssel der version \"v1\" hat 16 byte, erforderlich sind 32"},
      {"v1:" + kKey1 + ",v2", "ein eintrag der schlüsselliste hat nicht die form version:base64schlüssel"},
  };
  for (const auto& [text, message] : cases) {
    auto keys = ParseKeySet(text);
    ASSERT_FALSE(keys.has_value()) << text;
    EXPECT_EQ(keys.error().Message(), message) << text;
  }
}

}  // namespace
}  // namespace vantrel::crypto
