// Helpers shared by the fuzz targets: a check that ends the run like a crash (so libFuzzer keeps the
// input), a reader that takes typed pieces off the front of an input, and a piecewise source for
// the streaming decoders.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// A property the code under test must keep. Failing it aborts, which both drivers treat as a crash.
#define FUZZ_CHECK(cond, what)                                                                  \
  do {                                                                                          \
    if (!(cond)) {                                                                              \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s (%s)\n", __FILE__, __LINE__, what, #cond); \
      std::abort();                                                                             \
    }                                                                                           \
  } while (0)

namespace vantrel::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(reinterpret_cast<const char*>(data)), size_(size) {}

  size_t remaining() const { return size_ - pos_; }
  // One byte; 0 once the input is used up.
  uint8_t Byte() { return pos_ < size_ ? static_cast<uint8_t>(data_[pos_++]) : 0; }
  // Little-endian, missing bytes read as 0.
  uint64_t Uint64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(Byte()) << (8 * i);
    return v;
  }
  uint32_t Uint32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return v;
  }
  // Up to n bytes.
  std::string_view Bytes(size_t n) {
    n = std::min(n, remaining());
    std::string_view out(data_ + pos_, n);
    pos_ += n;
    return out;
  }
  // A text ended by a 0 byte (not included) or by the end of the input.
  std::string_view Text() {
    const size_t start = pos_;
    while (pos_ < size_ && data_[pos_] != '\0') ++pos_;
    std::string_view out(data_ + start, pos_ - start);
    if (pos_ < size_) ++pos_;
    return out;
  }
  std::string_view Rest() { return Bytes(remaining()); }

 private:
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Hands a text out in two reads split at a point chosen by the seed, the way a file may be read: a
// streaming decoder must give what it gives for the whole text, wherever the reads fall.
class PieceSource {
 public:
  PieceSource(std::string_view text, uint32_t seed) : text_(text), split_(text.empty() ? 0 : seed % text.size()) {}
  ptrdiff_t operator()(char* buffer, size_t length) {
    if (pos_ >= text_.size() || length == 0) return 0;
    const size_t end = pos_ < split_ ? split_ : text_.size();
    const size_t n = std::min(length, end - pos_);
    std::memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    return static_cast<ptrdiff_t>(n);
  }

 private:
  std::string_view text_;
  size_t split_;
  size_t pos_ = 0;
};

inline uint32_t SeedOf(std::string_view bytes) {
  uint32_t h = 2166136261u;
  for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
  return h;
}

}  // namespace vantrel::fuzz
