// Opening stored chunks: decryption, unframing, decompression and the identifier check, through
// the transformers a restore uses (with and without a data key, either interpretation expected).
// Input: a selector byte, the recorded plaintext length (8 bytes), the chunk identifier (32 raw
// bytes) and the stored bytes. The stored bytes are also taken as a plaintext that must come back
// unchanged through every writing transformer.
#include <cstdint>
#include <memory>
#include <string>

#include "core/encoding.h"
#include "crypto/hash.h"
#include "fuzz/fuzz_support.h"
#include "repository/chunk.h"
#include "repository/repository.h"

namespace vantrel::repository {
namespace {

// The data key of the seed corpus's encrypted chunks (seed_corpus.cpp uses the same).
const std::string kFuzzDataKey(kDataKeyLength, 'D');

struct Transformers {
  std::unique_ptr<ChunkTransformer> readers[3];
  std::unique_ptr<ChunkTransformer> writers[4];
  Transformers() {
    auto must = [](Result<std::unique_ptr<ChunkTransformer>> t) {
      if (!t) std::abort();
      return std::move(*t);
    };
    readers[0] = must(NewRestoreTransformer("", false));
    readers[1] = must(NewRestoreTransformer(kFuzzDataKey, true));
    readers[2] = must(NewRestoreTransformer(kFuzzDataKey, false));
    writers[0] = must(NewChunkTransformer("off", ""));
    writers[1] = must(NewChunkTransformer("fast", ""));
    writers[2] = must(NewChunkTransformer("balanced", kFuzzDataKey));
    writers[3] = must(NewChunkTransformer("maximum", kFuzzDataKey));
  }
};

const Transformers& transformers() {
  static const Transformers t;
  return t;
}

void openStored(const ChunkTransformer& reader, std::string_view stored, std::string_view id, int64_t length) {
  std::string framed;
  std::string plain;
  auto opened = reader.RestoreChunkInto(stored, id, length, framed, plain);
  auto whole = reader.RestoreChunk(stored, id, length);
  FUZZ_CHECK(opened.has_value() == whole.has_value(), "both restore calls agree on failure");
  if (!opened) {
    FUZZ_CHECK(opened.error().Is(ErrBlockCorrupted), "damage reads as a corrupted block");
    return;
  }
  if (opened->Matches) {
    FUZZ_CHECK(static_cast<int64_t>(opened->Plaintext.size()) <= length, "never more than the recorded length");
    FUZZ_CHECK(crypto::Sha256Hex(opened->Plaintext) == id, "a matching plaintext has the identifier as digest");
    FUZZ_CHECK(*whole == opened->Plaintext, "both restore calls give the same plaintext");
  } else {
    FUZZ_CHECK(crypto::Sha256Hex(*whole) == opened->ActualID, "the reported digest is the plaintext's");
    FUZZ_CHECK(opened->ActualID != id, "a mismatch is reported only for another digest");
  }
  if (auto r = reader.Restore(stored)) FUZZ_CHECK(static_cast<int64_t>(r->size()) <= kMaximumChunkLength, "bounded");
}

}  // namespace
}  // namespace vantrel::repository

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  using namespace vantrel::repository;
  fuzz::Input in(data, size);
  const uint8_t which = in.Byte();
  const auto length = static_cast<int64_t>(in.Uint64());
  const std::string id = HexEncode(in.Bytes(32));
  const std::string_view stored = in.Rest();
  const Transformers& t = transformers();

  openStored(*t.readers[which % 3], stored, id, length);

  // Written by any transformer, a plaintext comes back through the restore path.
  const ChunkTransformer& writer = *t.writers[(which >> 2) % 4];
  const std::string plainID = crypto::Sha256Hex(stored);
  auto written = writer.Transform(stored);
  const ChunkTransformer& reader = *t.readers[writer.IsEncrypting() ? 1 : 0];
  auto back = reader.RestoreChunk(written.Stored, plainID, static_cast<int64_t>(stored.size()));
  FUZZ_CHECK(back.has_value() && *back == stored, "a transformed chunk restores to its plaintext");
  FUZZ_CHECK(computeChunkIdentifier(stored) == plainID, "the chunk identifier is the SHA-256 of the plaintext");
  return 0;
}
