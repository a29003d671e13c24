// A 16-byte UUID value. The zero value is the nil UUID.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vantrel {

inline const Sentinel ErrInvalidUUID{"invalid UUID"};

class UUID {
 public:
  UUID() = default;
  explicit UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random (version 4) UUID from the CSPRNG.
  static Result<UUID> NewRandom();
  // Like NewRandom, but aborts the process when the system's random source fails.
  static UUID MustNewRandom();
  // Accepts the hyphenated 36-character form, the same in braces or after "urn:uuid:", and 32
  // bare hex digits, in either letter case.
  static Result<UUID> Parse(std::string_view text);
  // The texts that Parse accepts, parsed, in their order; the others are left out.
  static std::vector<UUID> ParseEach(const std::vector<std::string>& texts);

  // Lower case with hyphens.
  std::string String() const;
  bool IsNil() const;
  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace vantrel

template <>
struct std::hash<vantrel::UUID> {
  size_t operator()(const vantrel::UUID& u) const noexcept {
    size_t h = 0;
    for (uint8_t b : u.Bytes()) h = h * 131 + b;
    return h;
  }
};

template <>
struct fmt::formatter<vantrel::UUID> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vantrel::UUID& u, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(u.String(), ctx);
  }
};
