// Byte codecs: hex, Base64 (standard and URL-safe, padded or not) and Base32 (RFC 4648), and URL
// percent-encoding (RFC 3986).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel {

// The value of one hex digit (either case); -1 for any other character.
int HexDigitValue(char c);
std::string HexEncode(std::string_view bytes);  // lower case
Result<std::string> HexDecode(std::string_view hex);
std::string Base64Encode(std::string_view bytes);          // standard, padded
std::string Base64URLEncodeRaw(std::string_view bytes);    // URL-safe, unpadded
// The Base64 decoders skip line breaks (\r, \n) and do not check the unused low bits.
Result<std::string> Base64Decode(std::string_view text);   // standard, padded
Result<std::string> Base64URLDecodeRaw(std::string_view text);
std::string Base32Encode(std::string_view bytes, bool pad = true);  // upper case
Result<std::string> Base32Decode(std::string_view text);            // padding optional, upper case
// Every byte outside the unreserved characters (letters, digits, "-._~") and `keep` as %XX in
// upper-case hex; a blank as "+" when blankAsPlus (query components).
std::string PercentEncode(std::string_view s, std::string_view keep = "", bool blankAsPlus = false);

}  // namespace vantrel
