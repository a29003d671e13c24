// The JSON codec of the records of "backupengine/progress.h": their keys, in order, and which are
// left out when empty, spelled only here. Include it where those records are encoded or decoded;
// without it such a use does not compile.
#pragma once

#include <tuple>

#include "backupengine/progress.h"
#include "core/json.h"

namespace vantrel::backupengine {

inline auto JsonFields(const Progress*) {
  using T = Progress;
  return std::make_tuple(json::Field("bytes_processed", &T::BytesProcessed),
                         json::Field("bytes_written", &T::BytesWritten),
                         json::Field("bytes_deduplicated", &T::BytesDeduplicated),
                         json::Field("chunks_written", &T::ChunksWritten),
                         json::Field("chunks_deduplicated", &T::ChunksDeduplicated),
                         json::Field("bytes_reused", &T::BytesReused), json::Field("chunks_reused", &T::ChunksReused),
                         json::Field("chunks_incompressible", &T::ChunksIncompressible),
                         json::Field("elapsed_seconds", &T::ElapsedSeconds),
                         json::Field("throughput_bytes_per_second", &T::ThroughputBytesPerSecond));
}

}  // namespace vantrel::backupengine
