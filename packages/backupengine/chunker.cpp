/*
 * Cuts one object's stream inside a single buffer: Next drops the previous chunk by moving the
 * unconsumed tail to the front, fillBuffer tops the buffer up from the reader, and findCut runs a
 * gear rolling hash from the minimum to the first position whose masked hash is zero, or stops at
 * the maximum. Each chunk views the buffer until the next call.
 */
#include "backupengine/chunker.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "repository/chunk.h"

namespace vantrel::backupengine {
namespace {

// The state advances before each output, so entry 0 is the output after one step.
std::array<uint64_t, 256> buildGearTable() {
  std::array<uint64_t, 256> table{};
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (auto& entry : table) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    entry = z ^ (z >> 31);
  }
  return table;
}

const std::array<uint64_t, 256> kGear = buildGearTable();

}  // namespace

const uint64_t* GearTable() { return kGear.data(); }

namespace {

struct Limits {
  int64_t minimum;
  int64_t maximum;
};

// A restore refuses a chunk longer than the format holds, so no setting cuts one.
Limits limitsFor(const ChunkerOptions& options) {
  int64_t maximum = options.MaximumSize > 0 ? options.MaximumSize : kDefaultMaximumChunkSize;
  int64_t minimum = options.MinimumSize > 0 ? options.MinimumSize : kDefaultMinimumChunkSize;
  // Example: minimum 1000 and maximum 500 give 1000 for both; the later clamp to the format's
  // longest chunk can then pull the minimum down with it.
  if (maximum < minimum) maximum = minimum;
  maximum = std::min(maximum, repository::kMaximumChunkLength);
  minimum = std::min(minimum, maximum);
  return {minimum, maximum};
}

}  // namespace

int64_t Chunker::BufferSizeFor(const ChunkerOptions& options) {
  const int64_t maximum = limitsFor(options).maximum;
  // Chunks never outgrow the buffer, so a declared 200000 under the default minimum cuts every
  // chunk at 200000 bytes, wherever the hash would have cut.
  return (options.ExpectedSize > 0 && options.ExpectedSize < maximum) ? options.ExpectedSize : maximum;
}

Chunker::Chunker(ratelimit::Reader* reader, const ChunkerOptions& options, char* buffer)
    : reader_(reader), buffer_(buffer) {
  const Limits limits = limitsFor(options);
  maximum_ = limits.maximum;
  minimum_ = limits.minimum;
  bufferSize_ = BufferSizeFor(options);
  mask_ = options.BoundaryMask != 0 ? options.BoundaryMask : kDefaultBoundaryMask;
}

Chunker::Chunker(ratelimit::Reader* reader, const ChunkerOptions& options) : Chunker(reader, options, nullptr) {
  owned_ = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(bufferSize_));
  buffer_ = owned_.get();
}

Status Chunker::fillBuffer() {
  while (!endOfInput_ && buffered_ < bufferSize_) {
    ratelimit::ReadResult r =
        reader_->Read(buffer_ + buffered_, static_cast<size_t>(bufferSize_ - buffered_));
    // Bytes that come with an error, the end signal included, are counted first and clamped to the
    // room left, so a stream's last bytes are kept.
    buffered_ += static_cast<int64_t>(std::min<size_t>(r.Bytes, static_cast<size_t>(bufferSize_ - buffered_)));
    if (r.Err) {
      if (r.Err->Is(ratelimit::ErrEndOfInput)) {
        endOfInput_ = true;
        break;
      }
      return Fail(Errorf("die quelle konnte nicht gelesen werden: {}", *r.Err));
    }
  }
  return Ok();
}

int64_t Chunker::findCut() const {
  if (buffered_ <= minimum_) return buffered_;
  const int64_t limit = std::min(maximum_, buffered_);
  const auto* data = reinterpret_cast<const unsigned char*>(buffer_);
  const uint64_t mask = mask_;
  uint64_t h = 0;
  // The shortest cut found is minimum plus one bytes; the hash shifts left and its additions carry
  // only upward, so the default mask's low 20 bits depend only on the last 20 bytes.
  for (int64_t p = minimum_; p < limit; ++p) {
    h = (h << 1) + kGear[data[p]];
    if ((h & mask) == 0) return p + 1;
  }
  return limit;
}

Result<std::optional<Chunk>> Chunker::Next() {
  if (pending_ > 0) {
    std::memmove(buffer_, buffer_ + pending_, static_cast<size_t>(buffered_ - pending_));
    buffered_ -= pending_;
    pending_ = 0;
  }
  VANTREL_TRY(fillBuffer());
  // After the end is seen nothing more is read, so an empty buffer returns nullopt again on every
  // later call.
  if (buffered_ == 0) return std::optional<Chunk>();
  const int64_t cut = findCut();
  Chunk chunk{chunkCount_, streamOffset_, std::string_view(buffer_, static_cast<size_t>(cut))};
  pending_ = cut;
  streamOffset_ += cut;
  ++chunkCount_;
  return std::optional<Chunk>(chunk);
}

}  // namespace vantrel::backupengine
