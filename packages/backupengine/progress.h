// Progress of a backup (or of one restored object): lock-free counters updated by every worker,
// and a callback throttled to one call per interval plus the final call. The callback runs outside
// any lock and may run on several threads at once; it must tolerate that.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>

#include "core/time.h"

namespace vantrel::backupengine {

struct Progress {
  int64_t BytesProcessed = 0;
  int64_t BytesWritten = 0;
  int64_t BytesDeduplicated = 0;
  int64_t ChunksWritten = 0;
  int64_t ChunksDeduplicated = 0;
  int64_t BytesReused = 0;
  int64_t ChunksReused = 0;
  int64_t ChunksIncompressible = 0;
  double ElapsedSeconds = 0;
  double ThroughputBytesPerSecond = 0;
};

using ProgressCallback = std::function<void(Progress)>;

inline constexpr Duration kDefaultProgressInterval = std::chrono::milliseconds(500);

class ProgressReporter {
 public:
  // An interval below one nanosecond means 500 ms. A null clock is the system clock.
  ProgressReporter(ProgressCallback callback, Duration interval, std::shared_ptr<const Clock> clock = nullptr);
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  void recordWrittenChunk(int64_t plaintextLength, int64_t storedLength);
  void recordDeduplicatedChunk(int64_t plaintextLength);
  void recordReusedChunk(int64_t plaintextLength);
  void recordIncompressibleChunk();
  void maybeReport();
  Progress Snapshot() const;
  Progress ReportFinal();

 private:
  std::atomic<int64_t> bytesProcessed_{0};
  std::atomic<int64_t> bytesWritten_{0};
  std::atomic<int64_t> bytesDeduplicated_{0};
  std::atomic<int64_t> chunksWritten_{0};
  std::atomic<int64_t> chunksDeduplicated_{0};
  std::atomic<int64_t> bytesReused_{0};
  std::atomic<int64_t> chunksReused_{0};
  std::atomic<int64_t> chunksIncompressible_{0};
  std::shared_ptr<const Clock> clock_;
  std::chrono::steady_clock::time_point startTime_;
  ProgressCallback callback_;
  Duration callbackInterval_;
  std::mutex callbackMutex_;
  std::chrono::steady_clock::time_point lastCallbackTime_;
};

}  // namespace vantrel::backupengine
