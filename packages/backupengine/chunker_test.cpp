/*
 * Tests the chunker against fixed streams and unusual readers. PiecewiseReader and FailingReader
 * vary how bytes arrive, and CutAll drives a chunker to its end, checking that indexes count from
 * zero and offsets follow the lengths. The golden tests pin the gear table and exact boundaries;
 * the others check buffer sizing, bounds on chunk length, independence from read sizes, clamped
 * settings and error wrapping.
 */
#include "backupengine/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "backupengine/test_support.h"
#include "core/text.h"
#include "crypto/hash.h"
#include "repository/chunk.h"

namespace vantrel::backupengine {
namespace {

using enginetest::PseudoRandom;

// Delivers a string in reads of at most `step` bytes; the last bytes come with the end signal
// when `endWithLastBytes` is set.
class PiecewiseReader final : public ratelimit::Reader {
 public:
  PiecewiseReader(std::string data, size_t step = SIZE_MAX, bool endWithLastBytes = false)
      : data_(std::move(data)), step_(step), endWithLast_(endWithLastBytes) {}
  ratelimit::ReadResult Read(char* buffer, size_t length) override {
    // The minimum keeps a read within the caller's length, the step and what is left; once
    // everything is delivered n is 0.
    size_t n = std::min({length, step_, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    // With endWithLast the end signal rides on the read that delivers the last bytes; otherwise it
    // comes only on a later read of 0 bytes, so both ways a chunker can meet the end are covered.
    if (pos_ == data_.size() && (n == 0 || endWithLast_)) return {n, Error(ratelimit::ErrEndOfInput)};
    return {n, std::nullopt};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t step_;
  bool endWithLast_;
};

struct Cut {
  int64_t offset;
  int64_t length;
  bool operator==(const Cut&) const = default;
};

std::vector<Cut> CutAll(ratelimit::Reader& reader, const ChunkerOptions& options, std::string* joined = nullptr) {
  Chunker chunker(&reader, options);
  std::vector<Cut> cuts;
  int64_t expectedOffset = 0;
  for (;;) {
    auto next = chunker.Next();
    EXPECT_TRUE(next) << next.error().Message();
    if (!next || !*next) break;
    EXPECT_EQ((*next)->Index, static_cast<int64_t>(cuts.size()));
    EXPECT_EQ((*next)->Offset, expectedOffset);
    expectedOffset += static_cast<int64_t>((*next)->Data.size());
    if (joined) joined->append((*next)->Data);
    cuts.push_back({(*next)->Offset, static_cast<int64_t>((*next)->Data.size())});
  }
  // One call after the end must still succeed with nothing.
  auto again = chunker.Next();
  EXPECT_TRUE(again && !*again);
  return cuts;
}

std::vector<Cut> CutString(const std::string& data, const ChunkerOptions& options, size_t step = SIZE_MAX) {
  PiecewiseReader reader(data, step);
  return CutAll(reader, options);
}

TEST(GearTableTest, IsTheSplitMix64SequenceFromItsSecondOutput) {
  // Published SplitMix64 outputs from state 0: 0xe220a8397b1dcdaf, 0x6e789e6aa1b965f4, ...
  const uint64_t* gear = GearTable();
  EXPECT_EQ(gear[0], 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(gear[1], 0x06c45d188009454fULL);
  EXPECT_EQ(gear[2], 0xf88bb8a8724c81ecULL);
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    // Low byte first for each entry, so the digest does not depend on the machine's byte order.
    for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<char>(gear[i] >> (8 * b)));
  }
  EXPECT_EQ(crypto::Sha256Hex(bytes), "d29093e6712e90f0bc37a7f04c5354412a53527b1c94cba195bdba6a7158a4d1");
}

// The boundaries are part of the repository format: a change here breaks deduplication between
// programs and against every existing repository.
TEST(ChunkerGoldenTest, DefaultBoundariesOfAFixedStream) {
  const std::string data = PseudoRandom(16 << 20);
  std::string joined;
  // Reads of 65536 bytes against a 4 MiB buffer make each fill take many reads; joined must equal
  // the input, so no byte is lost or repeated.
  PiecewiseReader reader(data, 65536);
  auto cuts = CutAll(reader, ChunkerOptions{}, &joined);
  EXPECT_EQ(joined, data);
  std::string text;
  for (const auto& c : cuts) text += std::to_string(c.length) + ",";
  // The eight lengths add up to exactly 16777216 bytes; the last is whatever remains at the end of
  // the stream.
  EXPECT_EQ(text, "1088076,1628904,3538536,2400310,1318465,364027,3900936,2537962,");
}

TEST(ChunkerGoldenTest, SmallSettingsBoundariesOfAFixedStream) {
  const std::string data = PseudoRandom(1 << 20, 7);
  auto cuts = CutString(data, ChunkerOptions{.MinimumSize = 512, .MaximumSize = 8192, .BoundaryMask = 0x3ff});
  std::string text;
  for (const auto& c : cuts) text += std::to_string(c.length) + ",";
  // Only the count and a digest of the length list are pinned, keeping 670 lengths out of the
  // source.
  EXPECT_EQ(cuts.size(), 670u);
  EXPECT_EQ(crypto::Sha256Hex(text), "bee5f300e6e349c67fe270772ed2955faaf63cead581d487e1078748b50c3629");
}

TEST(ChunkerTest, EmptyObjectEndsAtOnce) {
  PiecewiseReader reader("");
  Chunker chunker(&reader, ChunkerOptions{});
  for (int i = 0; i < 2; ++i) {
    auto next = chunker.Next();
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);
  }
}

TEST(ChunkerTest, BufferAndCutsFollowTheDeclaredSize) {
  const std::string data = PseudoRandom(3 << 20);
  struct Case {
    const char* name;
    size_t size;
    int64_t declared;
    int64_t bufferSize;
  } cases[] = {
      {"small, undeclared", 262144, 0, kDefaultMaximumChunkSize},
      {"small, declared", 1000, 1000, 1000},
      {"declared below the true size", 700000, 200000, 200000},
      {"declared between minimum and maximum", 3000000, 3000000, 3000000},
  };
  // Cases: 262144 undeclared is one chunk, since no cut is searched at or below the minimum; 1000
  // declared gives a 1000-byte buffer; 200000 declared for a 700000-byte object gives chunks of
  // 200000 each; 3000000 declared keeps the buffer at 3000000.
  for (const auto& c : cases) {
    PiecewiseReader reader(data.substr(0, c.size), 4096);
    Chunker chunker(&reader, ChunkerOptions{.ExpectedSize = c.declared});
    EXPECT_EQ(chunker.BufferSize(), c.bufferSize) << c.name;
    PiecewiseReader again(data.substr(0, c.size), 4096);
    auto cuts = CutAll(again, ChunkerOptions{.ExpectedSize = c.declared});
    int64_t total = 0;
    for (const auto& cut : cuts) {
      EXPECT_LE(cut.length, c.bufferSize) << c.name;
      total += cut.length;
    }
    EXPECT_EQ(total, static_cast<int64_t>(c.size)) << c.name;
    if (c.size <= 262144) {
      EXPECT_EQ(cuts.size(), 1u) << c.name;
    }
    // Declared at or below the default minimum, the buffer is never larger than the minimum, so
    // every chunk but the last fills it exactly.
    if (c.declared > 0 && c.declared <= kDefaultMinimumChunkSize) {
      for (size_t i = 0; i + 1 < cuts.size(); ++i) EXPECT_EQ(cuts[i].length, c.declared) << c.name;
    }
  }
}

TEST(ChunkerTest, DefaultChunksStayWithinMinimumAndMaximum) {
  // 24 MiB of random data and then 9 MiB of zeros, more than two maximum chunks, so at least one
  // chunk lies wholly inside the zeros.
  const std::string data = PseudoRandom(24 << 20, 3) + std::string(9 << 20, '\0');
  auto cuts = CutString(data, ChunkerOptions{.ExpectedSize = static_cast<int64_t>(data.size())});
  ASSERT_GT(cuts.size(), 5u);
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    EXPECT_GE(cuts[i].length, kDefaultMinimumChunkSize + 1);
    EXPECT_LE(cuts[i].length, kDefaultMaximumChunkSize);
  }
  // A run of zero bytes never meets the default mask: it is cut at the maximum.
  EXPECT_EQ(cuts[cuts.size() - 2].length, kDefaultMaximumChunkSize);
}

TEST(ChunkerTest, ReadSizesDoNotMoveBoundaries) {
  const std::string data = PseudoRandom(200000, 11);
  const ChunkerOptions options{.MinimumSize = 2048, .MaximumSize = 65536, .BoundaryMask = 0x1fff};
  auto whole = CutString(data, options);
  ASSERT_GT(whole.size(), 3u);
  // Steps of 1 and 7 bytes force many partial reads per fill; the cuts must match those of a
  // single whole read.
  for (size_t step : {1u, 7u, 4096u, 100000u}) EXPECT_EQ(CutString(data, options, step), whole) << step;
  PiecewiseReader lastWithEnd(data, 3000, true);
  EXPECT_EQ(CutAll(lastWithEnd, options), whole);
}

TEST(ChunkerTest, MaximumBelowMinimumIsRaised) {
  // Maximum raised to 1000: 4500 bytes split into four chunks of 1000 and a remainder of 500.
  auto cuts = CutString(PseudoRandom(4500), ChunkerOptions{.MinimumSize = 1000, .MaximumSize = 500});
  ASSERT_EQ(cuts.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(cuts[i].length, 1000);
  EXPECT_EQ(cuts[4].length, 500);
}

class FailingReader final : public ratelimit::Reader {
 public:
  // The first call yields 10 bytes, every later call 5 bytes together with an EIO error that Next
  // must pass on wrapped.
  ratelimit::ReadResult Read(char* buffer, size_t length) override {
    if (calls_++ == 0) {
      std::memset(buffer, 'a', std::min<size_t>(length, 10));
      return {10, std::nullopt};
    }
    std::memset(buffer, 'b', std::min<size_t>(length, 5));
    return {5, Error::FromErrno(EIO, "read")};
  }

 private:
  int calls_ = 0;
};

// A restore refuses chunks longer than the format holds, so no setting cuts one.
TEST(ChunkerTest, SettingsStayWithinTheFormatsLongestChunk) {
  const ChunkerOptions huge{.MinimumSize = int64_t{1} << 30, .MaximumSize = int64_t{2} << 30};
  EXPECT_EQ(Chunker::BufferSizeFor(huge), repository::kMaximumChunkLength);
  PiecewiseReader reader("");
  // Next is never called, so the buffer only has to exist for the constructor, which settles the
  // limits read below.
  char unused = 0;
  Chunker c(&reader, huge, &unused);
  EXPECT_EQ(c.MaximumSize(), repository::kMaximumChunkLength);
  EXPECT_EQ(c.MinimumSize(), repository::kMaximumChunkLength);
}

TEST(ChunkerTest, ReadFailureIsWrapped) {
  FailingReader reader;
  Chunker chunker(&reader, ChunkerOptions{});
  auto next = chunker.Next();
  ASSERT_FALSE(next);
  // The reader's errno survives the wrap, and its message follows the fixed prefix.
  EXPECT_TRUE(next.error().Errno() == EIO);
  EXPECT_TRUE(HasPrefix(next.error().Message(), "die quelle konnte nicht gelesen werden: read"))
      << next.error().Message();
}

}  // namespace
}  // namespace vantrel::backupengine
