// Content-defined chunker: cuts the byte stream of one object into chunks whose boundaries depend on
// the content, so equal stretches of data give equal chunks in every backup and are stored once.
// Both programs must cut identically (they share repositories): the gear table and the boundary
// rule below are part of the repository format, and chunker_test pins the boundaries.
//
// A Chunker serves one object and belongs to the one task that reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "ratelimit/reader.h"

namespace vantrel::backupengine {

inline constexpr int64_t kDefaultMinimumChunkSize = 262144;
inline constexpr int64_t kDefaultMaximumChunkSize = 4194304;
inline constexpr uint64_t kDefaultBoundaryMask = 0xfffff;

struct ChunkerOptions {
  int64_t MinimumSize = 0;     // <= 0: 262144
  int64_t MaximumSize = 0;     // <= 0: 4194304; raised to the minimum when smaller; at most 64 MiB
  uint64_t BoundaryMask = 0;   // 0: 0xfffff
  int64_t ExpectedSize = 0;    // declared object size; bounds the buffer
};

struct Chunk {
  int64_t Index = 0;
  int64_t Offset = 0;
  // A view into the chunker's buffer, valid until the next call of Next.
  std::string_view Data;
};

// The 256 gear values: entry i is the (i+1)-th SplitMix64 output from the state
// 0x9e3779b97f4a7c15 (the 2nd to 257th outputs from state 0).
const uint64_t* GearTable();

class Chunker {
 public:
  Chunker(ratelimit::Reader* reader, const ChunkerOptions& options);
  // The same over a buffer of the caller of at least BufferSizeFor(options) bytes, which must
  // outlive the chunker (buffers reused from object to object).
  Chunker(ratelimit::Reader* reader, const ChunkerOptions& options, char* buffer);
  Chunker(const Chunker&) = delete;
  Chunker& operator=(const Chunker&) = delete;

  // The next chunk; nullopt at the end of input (and on every later call); a read error as
  // "die quelle konnte nicht gelesen werden: %w".
  Result<std::optional<Chunk>> Next();

  int64_t BufferSize() const { return bufferSize_; }
  // The buffer size a chunker with these options allocates.
  static int64_t BufferSizeFor(const ChunkerOptions& options);
  int64_t MinimumSize() const { return minimum_; }
  int64_t MaximumSize() const { return maximum_; }

 private:
  Status fillBuffer();
  int64_t findCut() const;

  ratelimit::Reader* reader_;
  std::unique_ptr<char[]> owned_;
  char* buffer_ = nullptr;
  int64_t bufferSize_ = 0;
  int64_t buffered_ = 0;
  int64_t streamOffset_ = 0;
  int64_t chunkCount_ = 0;
  bool endOfInput_ = false;
  int64_t pending_ = 0;
  int64_t minimum_ = 0;
  int64_t maximum_ = 0;
  uint64_t mask_ = 0;
};

}  // namespace vantrel::backupengine
