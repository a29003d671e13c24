/*
 * Implements the compact digest text. The constructor sorts each text into one of three kinds:
 * empty, a 32-byte digest, or an owned heap copy. Every other member switches on that kind. Copy
 * and move both go through assignment, so the union's active member and its heap string are
 * released in one place only.
 */
#include "repository/digest.h"
#include "repository/digest_json.h"

#include <cstring>

namespace vantrel::repository {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is another text: it would not encode back to the same bytes
}

}  // namespace

HexDigest::HexDigest(std::string_view text) {
  if (text.empty()) return;
  // Only exactly 64 characters, all lower-case hex, become a digest; a shorter, longer or partly
  // non-hex text falls through and is kept verbatim.
  if (text.size() == 64) {
    uint8_t bytes[32];
    bool digest = true;
    for (size_t i = 0; i < 32 && digest; ++i) {
      const int hi = nibble(text[2 * i]);
      const int lo = nibble(text[2 * i + 1]);
      digest = hi >= 0 && lo >= 0;
      bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (digest) {
      std::memcpy(bytes_, bytes, sizeof bytes_);
      kind_ = Kind::Digest;
      return;
    }
  }
  // A non-digest text lives on the heap so the union stays 32 bytes; this object owns it until
  // release.
  other_ = new std::string(text);
  kind_ = Kind::Other;
}

// Starting as Empty makes the assignment's release a no-op on the not yet initialised union.
HexDigest::HexDigest(const HexDigest& other) : kind_(Kind::Empty) { *this = other; }

HexDigest::HexDigest(HexDigest&& other) noexcept : kind_(Kind::Empty) { *this = std::move(other); }

HexDigest& HexDigest::operator=(const HexDigest& other) {
  if (this == &other) return *this;
  release();
  if (other.kind_ == Kind::Digest) std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  if (other.kind_ == Kind::Other) other_ = new std::string(*other.other_);
  kind_ = other.kind_;
  return *this;
}

HexDigest& HexDigest::operator=(HexDigest&& other) noexcept {
  if (this == &other) return *this;
  release();
  if (other.kind_ == Kind::Digest) std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  // The heap string changes owner, and marking the source Empty keeps its destructor from deleting
  // it.
  if (other.kind_ == Kind::Other) other_ = other.other_;
  kind_ = other.kind_;
  other.kind_ = Kind::Empty;
  return *this;
}

void HexDigest::release() {
  if (kind_ == Kind::Other) delete other_;
  kind_ = Kind::Empty;
}

std::string_view HexDigest::View(char* out) const {
  switch (kind_) {
    case Kind::Empty:
      return {};
    case Kind::Other:
      return *other_;
    case Kind::Digest:
      break;
  }
  // Each byte yields its high nibble and then its low one, so 0x3f becomes "3f".
  for (size_t i = 0; i < 32; ++i) {
    out[2 * i] = kHex[bytes_[i] >> 4];
    out[2 * i + 1] = kHex[bytes_[i] & 0xF];
  }
  return {out, 64};
}

std::string HexDigest::Text() const {
  char buffer[64];
  return std::string(View(buffer));
}

bool operator==(const HexDigest& a, const HexDigest& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case HexDigest::Kind::Empty:
      return true;
    case HexDigest::Kind::Digest:
      return std::memcmp(a.bytes_, b.bytes_, sizeof a.bytes_) == 0;
    case HexDigest::Kind::Other:
      return *a.other_ == *b.other_;
  }
  return false;
}

bool operator<(const HexDigest& a, const HexDigest& b) {
  if (a.kind_ != b.kind_) return a.kind_ < b.kind_;
  switch (a.kind_) {
    case HexDigest::Kind::Empty:
      return false;
    case HexDigest::Kind::Digest:
      // Lower-case hex keeps the order of the bytes.
      return std::memcmp(a.bytes_, b.bytes_, sizeof a.bytes_) < 0;
    case HexDigest::Kind::Other:
      return *a.other_ < *b.other_;
  }
  return false;
}

size_t HexDigest::Hash() const {
  switch (kind_) {
    case Kind::Empty:
      return 0;
    case Kind::Digest: {
      // Only the first sizeof(size_t) bytes feed the hash; equal digests still hash alike because
      // equality compares all 32.
      size_t h = 0;  // a digest's bytes are spread evenly already
      std::memcpy(&h, bytes_, sizeof h);
      return h;
    }
    case Kind::Other:
      return std::hash<std::string>{}(*other_);
  }
  return 0;
}

void JsonEncode(json::Writer& w, const HexDigest& d) {
  char buffer[64];
  w.String(d.View(buffer));
}

Status JsonDecode(const json::Value& j, HexDigest& d, const json::DecodeOptions& opts) {
  // A JSON null leaves the target as it was rather than clearing it.
  if (j.IsNull()) return Ok();  // as for any text
  std::string text;
  VANTREL_TRY(json::DecodeString(j, text, opts));
  d = HexDigest(text);
  return Ok();
}

// Every text is accepted, since anything that is not a digest is kept as Other, so the result is
// always true.
bool JsonDecodeText(std::string_view text, HexDigest& d) {
  d = HexDigest(text);
  return true;
}

}  // namespace vantrel::repository
