/*
 * Parses an operator-written key list into a map from version name to raw key bytes. It walks the
 * comma-separated entries, trims each one, splits it at the first colon, Base64-decodes the key
 * and checks that it is exactly 32 bytes. The first bad entry returns its error, and a list that
 * yields no key at all is refused.
 */
#include "crypto/key_set.h"

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/text.h"

namespace vantrel::crypto {

namespace {
constexpr size_t kKeyBytes = 32;
}

Result<KeysByVersion> ParseKeySet(std::string_view text) {
  if (TrimSpace(text).empty()) return Fail(Error("die schlüsselliste ist leer"));
  KeysByVersion keys;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // With no comma left, the rest of the text is the last entry; for "v1:A,v2:B" the parts are
    // "v1:A" and then, from start 5, "v2:B".
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!TrimSpace(part).empty()) {
      // The first colon splits the entry, so a version name can never contain ':'.
      const size_t colon = part.find(':');
      if (colon == std::string_view::npos) {
        return Fail(Error("ein eintrag der schlüsselliste hat nicht die form version:base64schlüssel"));
      }
      const std::string version(TrimSpace(part.substr(0, colon)));
      if (version.empty()) return Fail(Error("ein eintrag der schlüsselliste hat keine version"));
      const std::string_view encoded = TrimSpace(part.substr(colon + 1));
      auto key = Base64Decode(encoded);
      if (!key) {
        return Fail(Error(fmt::format("der schlüssel der version {} ist kein gültiges base64", Quote(version))));
      }
      if (key->size() != kKeyBytes) {
        return Fail(Error(fmt::format("der schlüssel der version {} hat {} byte, erforderlich sind {}", Quote(version),
                                      key->size(), kKeyBytes)));
      }
      // Plain assignment lets a later entry overwrite an earlier one with the same version.
      keys[version] = std::move(*key);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Needed because text such as " , ," passes the blank check at the top yet holds only empty
  // entries.
  if (keys.empty()) return Fail(Error("die schlüsselliste enthält keinen gültigen schlüssel"));
  return keys;
}

}  // namespace vantrel::crypto
