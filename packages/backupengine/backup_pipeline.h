// The backup pipeline: one fixed set of threads for a whole backup, fed with the ordered sources
// and read back in that order by the calling thread. A source is taken from the feed when a reader
// first reaches it, so only the objects in flight are held.
//
//   readers  — claim the next object (at most `window` ahead of the commit point), check carried-
//              over chunks, or open, cut and hash the content, handing each chunk on as a job;
//   workers  — hash a chunk, decide whether it is stored already and transform the absent ones;
//   storers  — hand transformed chunks to the session, which makes them durable in groups and
//              reports each outcome once the chunk is in place.
//
// Every chunk identifier has one entry in a shared table, so only one thread checks, reads back
// or stores a given chunk at a time; other occurrences wait in the entry and are settled as
// deduplicated when it is known to be stored. The calling thread then assigns the "newly written"
// attributes to the first occurrence in source order, which makes the manifest and the counts
// those of a sequential run whatever the timing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backupengine/buffer_pool.h"
#include "backupengine/engine.h"
#include "backupengine/work_queue.h"

namespace vantrel::backupengine {

class BackupPipeline {
 public:
  struct Settings {
    repository::ChunkTransformer* transformer = nullptr;
    repository::Writer* writer = nullptr;
    repository::LocalRepository* repository = nullptr;
    ProgressReporter* reporter = nullptr;
    int workerCount = 1;
    int queueDepth = 4;
    ChunkerOptions chunking;
    std::shared_ptr<ratelimit::Limiter> limiter;
    const repository::Manifest* parent = nullptr;
  };

  // What the calling thread needs of one object once it is complete.
  struct ChunkOutcome {
    std::string id;
    int64_t offset = 0;
    int64_t length = 0;
    std::string storedDigest;
  };
  struct ReuseCheck {
    bool present = false;
    std::optional<Error> error;  // the lookup failed; later references were not checked
  };
  struct ObjectResult {
    std::optional<Error> skipped;       // OpenReader failed
    std::optional<Error> failure;       // the first worker error, else the reader's error
    std::vector<ChunkOutcome> chunks;   // in stream order
    std::string contentHash;
    std::vector<ReuseCheck> reuse;      // one per carried-over reference (or up to the failure)
    BackupSource source;                // as the feed gave it; its reader is released
    bool hasContent = false;            // it came with a reader or a way to open one
  };

  // The carried-over references of `indexAhead` join the parent's in the digest index; they must
  // stay where they are until the pipeline stops.
  BackupPipeline(const Context& ctx, Settings settings, SourceFeed& feed, std::span<const BackupSource> indexAhead);
  ~BackupPipeline();
  BackupPipeline(const BackupPipeline&) = delete;
  BackupPipeline& operator=(const BackupPipeline&) = delete;

  // Waits until object i (taken in order from 0) is complete and hands over its result.
  ObjectResult Take(size_t i);
  // The chunk table's verdict for the commit: whether this backup stored the chunk, and the
  // number of stored bytes it handed over.
  struct StoreRecord {
    bool storedByThisBackup = false;
    bool absentBefore = false;
    int64_t storedLength = 0;
    bool recorded = false;  // the manifest already names this backup as the one that stored it
  };
  StoreRecord StoreRecordOf(const repository::HexDigest& id);
  // Notes that the manifest names this backup as the one that stored the chunk; true the first
  // time, when the entry carries the stored length.
  bool NoteRecordedStore(const repository::HexDigest& id);
  // Stops every thread and waits for them; idempotent.
  void Stop();

 private:
  struct Job;
  struct StoreTask;
  struct Waiter;
  struct TableEntry;
  struct ObjectState;

  void runReader();
  void readObject(size_t i);
  void checkReusedChunks(size_t first, size_t end);  // carried-over objects [first, end)
  static constexpr size_t kWindowStep = 64;
  void runWorker();
  void processChunk(Job job);
  void runStorer();
  void storeChunk(StoreTask& task);
  void settleStored(const Waiter& w, const std::string& id, int64_t storedLength, bool compressed,
                    Result<repository::StoredChunk> stored);
  void loadDigestAndSettle(const std::string& id, Waiter self);
  void settleDeduplicated(const Waiter& w, const std::string& id, const std::string& digest);
  void failChunk(const Waiter& w, const Error& err);
  void finishChunk(const Waiter& w, ChunkOutcome outcome);
  void failWaiters(std::vector<Waiter> waiters, const Error& err);
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  // The stored digest recorded for a chunk by the parent or a carried-over object, if any.
  repository::HexDigest knownDigest(const repository::HexDigest& id) const;

  // A buffer from the pool holding a copy of data, returned to the pool with its last reference.
  std::shared_ptr<const std::string> copyToBuffer(std::string_view data);

  // Framing, nonce and tag on top of a chunk's bytes.
  static constexpr size_t kTransformOverhead = 64;
  // Declared first: buffers still queued when the pipeline goes go back to it.
  BufferPool pool_{8u << 20};
  Context ctx_;
  CancelFunc cancel_;
  Settings s_;
  SourceFeed& feed_;
  const size_t count_;

  static constexpr int kReaderThreads = 32;
  // Chunks up to this size are transformed by their reader when the workers' queue is full.
  static constexpr size_t kInlineChunkBytes = 256u << 10;
  // Bytes of chunker buffers held by readers at once (a reader that needs more than is left waits,
  // unless no buffer is held at all).
  static constexpr int64_t kReaderBufferBytes = 32LL << 20;

  std::mutex mu_;
  std::condition_variable objectDone_;
  std::condition_variable windowOpen_;
  std::condition_variable bufferRoom_;
  int64_t bufferBytesInUse_ = 0;
  std::vector<std::unique_ptr<ObjectState>> objects_;  // from a reader's first look to Take
  // Object k's state, its source taken from the feed on the first call; mu_ held.
  ObjectState& stateOf(size_t k);
  // Keyed by the digest's 32 bytes, not its text: a backup of a million small files holds a
  // million entries here.
  std::unordered_map<repository::HexDigest, TableEntry> table_;
  std::vector<const repository::ChunkReference*> knownDigests_;  // by identifier; read only
  size_t nextObject_ = 0;
  size_t committed_ = 0;
  size_t firstFailed_ = 0;  // lowest object with a failure; readers stay at or below it
  size_t window_ = 0;
  std::atomic<bool> stopping_{false};

  std::unique_ptr<WorkQueue<Job>> jobs_;
  std::unique_ptr<WorkQueue<StoreTask>> stores_;
  std::vector<std::thread> readers_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> storers_;
  bool stopped_ = false;
};

}  // namespace vantrel::backupengine
