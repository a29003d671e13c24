/*
 * Builds, parses and prints 16-byte UUIDs. NewRandom fills bytes from the random source and stamps
 * the version and variant bits; Parse strips the accepted wrappers down to the 36-character
 * hyphenated layout or 32 bare digits before reading hex pairs, and String writes the hyphenated
 * layout back in lower case.
 */
#include "core/uuid.h"

#include <cstdio>
#include <cstdlib>

#include "core/encoding.h"
#include "core/random.h"
#include "core/text.h"

namespace vantrel {

Result<UUID> UUID::NewRandom() {
  std::array<uint8_t, 16> b{};
  VANTREL_TRY(RandomBytes(b.data(), b.size()));
  // Masking keeps the low nibble and the low six bits, so 0xff bytes become 0x4f and 0xbf, and
  // zero bytes become 0x40 and 0x80.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return UUID(b);
}

UUID UUID::MustNewRandom() {
  auto u = NewRandom();
  if (!u) {
    std::fprintf(stderr, "fatal: no random UUID: %s\n", u.error().Message().c_str());
    std::abort();
  }
  return *u;
}

// Texts that fail to parse are dropped without an error, so the result can be shorter than the
// input.
std::vector<UUID> UUID::ParseEach(const std::vector<std::string>& texts) {
  std::vector<UUID> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    if (auto id = Parse(text)) out.push_back(*id);
  }
  return out;
}

Result<UUID> UUID::Parse(std::string_view text) {
  std::string_view s = text;
  // Prefix and braces are removed only at the exact lengths 45 and 38, so wrapped texts must hold
  // the hyphenated form.
  if (s.size() == 36 + 9 && AsciiToLower(s.substr(0, 9)) == "urn:uuid:") {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  std::array<uint8_t, 16> b{};
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return Fail(ErrInvalidUUID);
    // Start positions of the 16 hex pairs, skipping the hyphens at 8, 13, 18 and 23.
    static constexpr int kOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 16; ++i) {
      int hi = HexDigitValue(s[kOffsets[i]]);
      int lo = HexDigitValue(s[kOffsets[i] + 1]);
      if (hi < 0 || lo < 0) return Fail(ErrInvalidUUID);
      b[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return UUID(b);
  }
  // The pointer check admits 32 bare digits only when nothing was stripped from the text.
  if (s.size() == 32 && s.data() == text.data()) {
    for (int i = 0; i < 16; ++i) {
      int hi = HexDigitValue(s[2 * i]);
      int lo = HexDigitValue(s[2 * i + 1]);
      if (hi < 0 || lo < 0) return Fail(ErrInvalidUUID);
      b[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return UUID(b);
  }
  return Fail(ErrInvalidUUID);
}

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0xF]);
  }
  return out;
}

bool UUID::IsNil() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace vantrel
