// Decoding a large manifest read in pieces, compact against indented: the two layouts hold the same
// record and should cost about the same per byte.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/json.h"
#include "repository/manifest.h"
#include "repository/manifest_json.h"

namespace {

using vantrel::repository::ChunkReference;
using vantrel::repository::Manifest;
using vantrel::repository::ManifestEntry;

// Every entry has two 2 MiB chunk references, and every digest is the same 64-character string, so
// entries differ only in their path and the document grows about linearly with the count.
Manifest sampleManifest(int entries) {
  Manifest m;
  m.ManifestVersion = 1;
  m.BackupID = "bench";
  m.ChainID = "bench";
  m.BackupType = "full";
  m.ConsistencyLevel = "crash_consistent";
  // Entries is optional; emplace makes it present and empty so the loop below can push into it.
  m.Entries.emplace();
  const std::string digest(64, 'a');
  for (int i = 0; i < entries; ++i) {
    ManifestEntry e;
    e.Path = "dir/sub/file-" + std::to_string(i) + ".dat";
    e.EntryType = "file";
    // 4 << 20 is 4 MiB, the total of the two 2 MiB chunks below.
    e.SizeBytes = 4 << 20;
    e.Mode = "0644";
    for (int k = 0; k < 2; ++k) {
      // The shift is done in 64 bits: k = 1 gives offset 2097152, right after the first chunk.
      e.Chunks.push_back(ChunkReference{.ID = vantrel::repository::HexDigest(digest),
                                        .Offset = int64_t{k} << 21,
                                        .Length = 1 << 21,
                                        .StoredLength = (1 << 21) + 1,
                                        .StoredDigest = vantrel::repository::HexDigest(digest)});
    }
    e.ContentHash = vantrel::repository::HexDigest(digest);
    m.Entries->push_back(std::move(e));
  }
  return m;
}

void decodeInPieces(benchmark::State& state, bool indent) {
  const Manifest m = sampleManifest(static_cast<int>(state.range(0)));
  // Encoding happens once, outside the timed loop, so only decoding is measured.
  const std::string text = *vantrel::json::Encode(m, indent);
  for (auto _ : state) {
    // Reset for every iteration so each decode reads the document from its start.
    size_t at = 0;
    Manifest got;
    const bool ok = vantrel::json::detail::DecodeDirectFrom(
        [&](char* buffer, size_t length) -> ptrdiff_t {
          const size_t n = std::min(length, text.size() - at);
          std::memcpy(buffer, text.data() + at, n);
          at += n;
          return static_cast<ptrdiff_t>(n);
        },
        got);
    if (!ok) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(got);
  }
  // Throughput is the document size times the number of decodes, so the compact and indented runs
  // compare per byte.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["document_bytes"] = static_cast<double>(text.size());
}

void BM_ManifestDecodeCompact(benchmark::State& state) { decodeInPieces(state, false); }
void BM_ManifestDecodeIndented(benchmark::State& state) { decodeInPieces(state, true); }

BENCHMARK(BM_ManifestDecodeCompact)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManifestDecodeIndented)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
