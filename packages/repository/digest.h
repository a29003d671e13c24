// A SHA-256 as the repository's records write it: 64 lower-case hex characters. Held as its 32
// bytes, which lets a large manifest stay in memory beside the tree it describes. Any other text
// (empty, or whatever a damaged or foreign record holds) is kept as it is, so a record encodes back
// to the same bytes and its content hash still proves it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"

namespace vantrel::repository {

class HexDigest {
 public:
  HexDigest() = default;
  // Implicit: records are built from texts.
  HexDigest(std::string_view text);  // NOLINT(google-explicit-constructor)
  HexDigest(const std::string& text) : HexDigest(std::string_view(text)) {}  // NOLINT
  HexDigest(const char* text) : HexDigest(std::string_view(text)) {}         // NOLINT
  HexDigest(const HexDigest& other);
  HexDigest(HexDigest&& other) noexcept;
  HexDigest& operator=(const HexDigest& other);
  HexDigest& operator=(HexDigest&& other) noexcept;
  ~HexDigest() { release(); }

  bool empty() const { return kind_ == Kind::Empty; }
  // True when it holds 64 lower-case hex characters.
  bool IsDigest() const { return kind_ == Kind::Digest; }
  // The text it stands for.
  std::string Text() const;
  // Writes the text into `out` (at least 64 bytes) when it is a digest and returns it; any other
  // text is returned as it is held. Valid until the digest changes.
  std::string_view View(char* out) const;

  friend bool operator==(const HexDigest& a, const HexDigest& b);
  friend bool operator==(const HexDigest& a, std::string_view b) { return a == HexDigest(b); }
  friend bool operator==(const HexDigest& a, const std::string& b) { return a == HexDigest(b); }
  friend bool operator==(const HexDigest& a, const char* b) { return a == HexDigest(b); }
  // The empty text first, then digests in the order of their texts, then other texts.
  friend bool operator<(const HexDigest& a, const HexDigest& b);
  friend std::ostream& operator<<(std::ostream& os, const HexDigest& d) { return os << d.Text(); }
  size_t Hash() const;

 private:
  enum class Kind : uint8_t { Empty, Digest, Other };
  void release();

  union {
    uint8_t bytes_[32];
    std::string* other_;
  };
  Kind kind_ = Kind::Empty;
};


}  // namespace vantrel::repository

template <>
struct std::hash<vantrel::repository::HexDigest> {
  size_t operator()(const vantrel::repository::HexDigest& d) const { return d.Hash(); }
};

template <>
struct fmt::formatter<vantrel::repository::HexDigest> : fmt::formatter<std::string_view> {
  auto format(const vantrel::repository::HexDigest& d, format_context& ctx) const {
    char buffer[64];
    return fmt::formatter<std::string_view>::format(d.View(buffer), ctx);
  }
};
