/*
 * Keeps a backup's or restore's byte and chunk counts in relaxed atomic counters that any worker
 * may bump, and turns them into Progress snapshots. Every recording call except
 * recordIncompressibleChunk then calls maybeReport, which lets at most one caller per interval
 * reach the callback. ReportFinal calls it once more, whatever the interval.
 */
#include "backupengine/progress.h"

namespace vantrel::backupengine {

// lastCallbackTime_ starts at startTime_, so the first throttled callback comes one full interval
// after construction.
ProgressReporter::ProgressReporter(ProgressCallback callback, Duration interval, std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : SystemClock()),
      startTime_(clock_->Steady()),
      callback_(std::move(callback)),
      callbackInterval_(interval < Duration(1) ? kDefaultProgressInterval : interval),
      lastCallbackTime_(startTime_) {}

void ProgressReporter::recordWrittenChunk(int64_t plaintextLength, int64_t storedLength) {
  bytesProcessed_.fetch_add(plaintextLength, std::memory_order_relaxed);
  bytesWritten_.fetch_add(storedLength, std::memory_order_relaxed);
  chunksWritten_.fetch_add(1, std::memory_order_relaxed);
  maybeReport();
}

void ProgressReporter::recordDeduplicatedChunk(int64_t plaintextLength) {
  bytesProcessed_.fetch_add(plaintextLength, std::memory_order_relaxed);
  bytesDeduplicated_.fetch_add(plaintextLength, std::memory_order_relaxed);
  chunksDeduplicated_.fetch_add(1, std::memory_order_relaxed);
  maybeReport();
}

void ProgressReporter::recordReusedChunk(int64_t plaintextLength) {
  // Reused bytes are not added to bytesProcessed_, so they do not raise BytesProcessed or the
  // throughput.
  bytesReused_.fetch_add(plaintextLength, std::memory_order_relaxed);
  chunksReused_.fetch_add(1, std::memory_order_relaxed);
  maybeReport();
}

void ProgressReporter::recordIncompressibleChunk() { chunksIncompressible_.fetch_add(1, std::memory_order_relaxed); }

void ProgressReporter::maybeReport() {
  if (!callback_) return;
  {
    // The lock covers only the interval check and the new stamp. Stamping before unlocking lets
    // one caller per interval through, and the callback itself runs unlocked.
    std::lock_guard lock(callbackMutex_);
    auto now = clock_->Steady();
    if (now - lastCallbackTime_ < callbackInterval_) return;
    lastCallbackTime_ = now;
  }
  callback_(Snapshot());
}

Progress ProgressReporter::Snapshot() const {
  Progress p;
  auto elapsed = std::chrono::duration_cast<Duration>(clock_->Steady() - startTime_).count();
  // Whole seconds and the nanosecond remainder are converted separately: 2,500,000,000 ns gives 2
  // + 0.5 = 2.5.
  p.ElapsedSeconds = static_cast<double>(elapsed / 1000000000) + static_cast<double>(elapsed % 1000000000) / 1e9;
  // Each counter is loaded on its own, so the fields may come from slightly different moments.
  p.BytesProcessed = bytesProcessed_.load();
  p.BytesWritten = bytesWritten_.load();
  p.BytesDeduplicated = bytesDeduplicated_.load();
  p.ChunksWritten = chunksWritten_.load();
  p.ChunksDeduplicated = chunksDeduplicated_.load();
  p.BytesReused = bytesReused_.load();
  p.ChunksReused = chunksReused_.load();
  p.ChunksIncompressible = chunksIncompressible_.load();
  p.ThroughputBytesPerSecond = p.ElapsedSeconds > 0 ? static_cast<double>(p.BytesProcessed) / p.ElapsedSeconds : 0;
  return p;
}

Progress ProgressReporter::ReportFinal() {
  Progress p = Snapshot();
  if (callback_) callback_(p);
  return p;
}

}  // namespace vantrel::backupengine
