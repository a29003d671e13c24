/*
 * Hex, Base64 in two alphabets and Base32 are encoded straight into a reserved string. Every
 * Base64 and Base32 decoder first checks length and padding, then hands the remaining characters
 * to one shared bit unpacker, Unpack. The reverse tables are built once per decoder, as
 * function-local statics, from the same alphabets the encoders use, so both directions agree. A
 * decoding failure names the input position of the first bad character, or of the point where the
 * length or padding goes wrong.
 */
#include "core/encoding.h"

#include <array>
#include <cstdint>
#include <expected>

namespace vantrel {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStd64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStd32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Each alphabet byte maps to its index and every other byte to -1, which Unpack reads as outside
// the alphabet.
std::array<int8_t, 256> ReverseTable(const char* alphabet, size_t n) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < n; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

// The first n characters of text as bits values of `table`, packed into bytes; unused trailing
// bits are dropped. On failure, the position of the first character outside the alphabet.
template <int Bits>
std::expected<std::string, size_t> Unpack(std::string_view text, size_t n, const std::array<int8_t, 256>& table) {
  std::string out;
  out.reserve(n * Bits / 8 + 1);
  uint64_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::unexpected(i);
    // Old bits are shifted out of the 64-bit accumulator; only the low pending bits are read, so
    // no masking is needed.
    acc = acc << Bits | static_cast<uint64_t>(v);
    bits += Bits;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  return out;
}

std::string Encode64(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Each whole 3-byte group becomes four characters. A 1-byte tail yields two characters plus
  // "==", and a 2-byte tail three characters plus "="; the pads are added only when pad is set.
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t{p[i]} << 16;
  if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
  out.push_back(alphabet[v >> 18 & 63]);
  out.push_back(alphabet[v >> 12 & 63]);
  if (rest == 2) {
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.push_back('=');
  } else if (pad) {
    out += "==";
  }
  return out;
}

// Decoding as the usual library does it: line breaks ignored, the padding as given by `padded`,
// unused trailing bits not checked.
Result<std::string> Decode64(std::string_view input, const std::array<int8_t, 256>& table,
                             bool padded) {
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\r' && c != '\n') text.push_back(c);
  }
  auto bad = [&](size_t pos) {
    return Fail(Error(fmt::format("illegal base64 data at input byte {}", pos)));
  };
  size_t n = text.size();
  // Padded input must be a multiple of four. At most two trailing '=' are stripped, and n % 4 +
  // pads == 4 demands that they finish the last group exactly. "QUI=" leaves n 3 with pads 1 and
  // passes; a third '=' stays in the text and fails in Unpack as outside the alphabet.
  if (padded) {
    if (n % 4 != 0) return bad(n - n % 4);
    size_t pads = 0;
    while (pads < 2 && n > pads && text[n - 1 - pads] == '=') ++pads;
    n -= pads;
    if (pads > 0 && n % 4 + pads != 4) return bad(n);
  } else if (n % 4 == 1) {
    return bad(n - 1);
  }
  auto out = Unpack<6>(text, n, table);
  if (!out) return bad(out.error());
  return std::move(*out);
}

Error InvalidHexByte(unsigned char c) {
  // Printable ASCII is also shown as itself: 'g' gives "U+0067 'g'".
  if (c >= 0x20 && c < 0x7F) return Error(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", c, static_cast<char>(c)));
  return Error(fmt::format("encoding/hex: invalid byte: U+{:04X}", c));
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  // Pairs are decoded first, so an invalid digit is reported even in an odd-length string; the odd
  // length is reported only when every full pair is valid.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = HexDigitValue(hex[i]);
    int lo = HexDigitValue(hex[i + 1]);
    if (hi < 0) return Fail(InvalidHexByte(static_cast<unsigned char>(hex[i])));
    if (lo < 0) return Fail(InvalidHexByte(static_cast<unsigned char>(hex[i + 1])));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (hex.size() % 2 != 0) return Fail(Error("encoding/hex: odd length hex string"));
  return out;
}

std::string Base64Encode(std::string_view bytes) { return Encode64(bytes, kStd64, true); }
std::string Base64URLEncodeRaw(std::string_view bytes) { return Encode64(bytes, kURL64, false); }

Result<std::string> Base64Decode(std::string_view text) {
  static const auto table = ReverseTable(kStd64, 64);
  return Decode64(text, table, true);
}

Result<std::string> Base64URLDecodeRaw(std::string_view text) {
  static const auto table = ReverseTable(kURL64, 64);
  return Decode64(text, table, false);
}

std::string Base32Encode(std::string_view bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  uint64_t acc = 0;
  int bits = 0;
  // Each byte adds 8 bits, and every full 5 bits become a character; the last 1 to 4 bits are
  // shifted left to fill a final character. One to five bytes give 2, 4, 5, 7 or 8 characters, the
  // group tails Base32Decode accepts.
  for (char c : bytes) {
    acc = acc << 8 | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kStd32[acc >> bits & 31]);
    }
  }
  if (bits > 0) out.push_back(kStd32[acc << (5 - bits) & 31]);
  if (pad) {
    while (out.size() % 8 != 0) out.push_back('=');
  }
  return out;
}

Result<std::string> Base32Decode(std::string_view text) {
  static const auto table = ReverseTable(kStd32, 32);
  auto bad = [](size_t pos) {
    return Fail(Error(fmt::format("illegal base32 data at input byte {}", pos)));
  };
  // Trailing '=' of any count are stripped; when there are any, the whole text must be a multiple
  // of eight.
  size_t n = text.size();
  while (n > 0 && text[n - 1] == '=') --n;
  size_t pads = text.size() - n;
  if (pads > 0 && text.size() % 8 != 0) return bad(text.size());
  // Valid lengths of the last group: 2, 4, 5, 7 or 8 characters.
  size_t tail = n % 8;
  if (tail == 1 || tail == 3 || tail == 6) return bad(n);
  // Six pads is the most a valid group needs, which is the case of a single encoded byte.
  if (pads > 6) return bad(n);
  auto out = Unpack<5>(text, n, table);
  if (!out) return bad(out.error());
  return std::move(*out);
}

std::string PercentEncode(std::string_view s, std::string_view keep, bool blankAsPlus) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // A byte in keep stays as it is even when it is a blank, because keep is checked before
  // blankAsPlus. With keep "/", the text "a b/" gives "a%20b/", or "a+b/" with blankAsPlus.
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && blankAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0x0f];
    }
  }
  return out;
}

}  // namespace vantrel
