#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "backupengine/engine.h"
#include "core/text.h"
#include "crypto/hash.h"

namespace vantrel::backupengine {

// A fixed set of threads that fetch and open chunks for the objects restored through one session.
// Chunks are taken in slots: at most `slots` fetched chunks exist at once, across all objects, so
// memory stays flat whatever the objects' sizes.
struct RestoreSession::Pool {
  explicit Pool(int threads) : freeSlots(2 * threads) {
    for (int i = 0; i < threads; ++i) workers.emplace_back([this] { run(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    wake.notify_all();
    for (auto& t : workers) t.join();
  }
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [&] { return closing || !tasks.empty(); });
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }
  void submit(std::function<void()> task) {
    {
      std::lock_guard lock(mu);
      tasks.push_back(std::move(task));
    }
    wake.notify_one();
  }
  // Takes a slot; blocks only when `wait` is set.
  bool acquire(bool wait) {
    std::unique_lock lock(mu);
    if (wait) slotFreed.wait(lock, [&] { return freeSlots > 0; });
    if (freeSlots == 0) return false;
    --freeSlots;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      ++freeSlots;
    }
    slotFreed.notify_one();
  }

  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable slotFreed;
  std::deque<std::function<void()>> tasks;
  int freeSlots;
  bool closing = false;
  std::vector<std::thread> workers;
};

namespace {

// One fetched chunk, shared by the pool task that fills it and the object that consumes it.
struct FetchSlot {
  FetchSlot(RestoreSession::Pool* p, std::shared_ptr<BufferPool> b) : pool(p), buffers(std::move(b)) {}
  ~FetchSlot() {
    chunk.GiveBack(*buffers);
    pool->release();
  }
  RestoreSession::Pool* pool;
  std::shared_ptr<BufferPool> buffers;  // outlives the object's restore when a fetch does
  std::mutex mu;
  std::condition_variable ready;
  bool done = false;
  Status status = Ok();
  RestoreSession::OpenedChunk chunk;
};

int processorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::clamp(CPU_COUNT(&set), 1, 8);
}

Result<std::unique_ptr<repository::ChunkTransformer>> buildRestoreTransformer(
    const repository::Manifest& manifest, repository::LocalRepository& repo,
    const std::shared_ptr<const crypto::SecretStore>& secretStore) {
  if (!manifest.CompressionAlgorithm.empty() && manifest.CompressionAlgorithm != "zstd") {
    return Fail(Errorf("das backup wurde mit dem unbekannten verfahren {} komprimiert",
                       Quote(manifest.CompressionAlgorithm)));
  }
  const bool encrypted =
      manifest.Source.Attributes.contains(std::string(repository::kEncryptionAlgorithmAttribute));
  std::string dataKey;
  if (encrypted) {
    if (!secretStore) return Fail(Errorf("{}: das backup ist verschlüsselt", ErrEncryptionWithoutKeyStore));
    // A restore never creates a data key: a new one could not open any stored chunk.
    SecretStoreSealer sealer(secretStore);
    auto key = repo.LoadDataKey(Context::Background(), sealer);
    if (!key) {
      return Fail(Errorf("der datenschlüssel des repositorys konnte nicht geöffnet werden (schlüsselversion {}): {}",
                         Quote(manifest.EncryptionKeyVersion), key.error()));
    }
    dataKey = std::move(*key);
  }
  return repository::NewRestoreTransformer(dataKey, encrypted);
}

}  // namespace

RestoreSession::~RestoreSession() = default;

Result<std::unique_ptr<RestoreSession>> Engine::OpenRestore(
    const Context& ctx, std::string_view backupID, const repository::ManifestEntryReader::Observer& observe) const {
  VANTREL_ASSIGN_OR_RETURN(repository::ManifestEntryReader manifest,
                           repository::OpenManifestEntries(*targetRepository, ctx, backupID, observe));
  std::unique_ptr<RestoreSession> s(new RestoreSession());
  s->repository_ = targetRepository;
  s->secretStore_ = secretStore;
  s->logger_ = logger;
  s->clock_ = clock ? clock : SystemClock();
  s->backupID_ = std::string(backupID);
  s->manifest_.emplace(std::move(manifest));
  return s;
}

Result<RestoreResult> Engine::Restore(const Context& ctx, std::string_view backupID, std::string_view path,
                                      const ProgressCallback& progress, ByteSink& sink) const {
  std::optional<repository::ManifestEntry> found;  // outlives the session and its fetches
  VANTREL_ASSIGN_OR_RETURN(std::unique_ptr<RestoreSession> s, OpenRestore(ctx, backupID));
  VANTREL_TRY(s->ForEachEntry([&](repository::ManifestEntry& e) -> Status {
    if (!found && e.Path == path) found = std::move(e);
    return Ok();
  }));
  if (!found) return Fail(Errorf("{}: {}", ErrObjectNotInBackup, Quote(path)));
  return s->RestoreEntry(ctx, *found, progress, sink);
}

Status RestoreSession::prepare(bool needPool) {
  std::lock_guard lock(prepareMutex_);
  if (!prepared_) {
    prepared_ = true;
    auto t = buildRestoreTransformer(manifest_->Head(), *repository_, secretStore_);
    if (t) {
      transformer_ = std::move(*t);
    } else {
      prepareError_ = t.error();
    }
  }
  if (prepareError_) return Fail(*prepareError_);
  if (needPool && !pool_) pool_ = std::make_unique<RestoreSession::Pool>(processorCount());
  return Ok();
}

void RestoreSession::OpenedChunk::KeepPlaintextOnly(BufferPool& pool) {
  auto holds = [&](const std::string& b) {
    return !plaintext.empty() && plaintext.data() >= b.data() && plaintext.data() < b.data() + b.size();
  };
  for (std::string* b : {&stored, &framed, &plain}) {
    if (!holds(*b)) pool.Give(std::move(*b));
  }
}

void RestoreSession::OpenedChunk::GiveBack(BufferPool& pool) {
  pool.Give(std::move(stored));
  pool.Give(std::move(framed));
  pool.Give(std::move(plain));
  plaintext = {};
}

Status RestoreSession::restoreSingleChunk(const repository::ChunkReference& ref, OpenedChunk& out,
                                          BufferPool& buffers) {
  // The manifest's hash proves integrity, not authorship: a length beyond what the format holds
  // is damage, never a size to reserve or to unpack to.
  if (ref.Length < 0 || ref.Length > repository::kMaximumChunkLength || ref.StoredLength < 0 ||
      ref.StoredLength > repository::kMaximumStoredChunkLength) {
    return Fail(Errorf("{}: der block {} ist mit {} byte (gespeichert {} byte) verzeichnet", repository::ErrManifestCorrupted,
                       ref.ID, ref.Length, ref.StoredLength));
  }
  const size_t length = static_cast<size_t>(ref.Length);
  const size_t storedGuess = ref.StoredLength > 0 ? static_cast<size_t>(ref.StoredLength) + 1 : length + 64;
  if (out.stored.capacity() < storedGuess) out.stored = buffers.Take(storedGuess);
  char id[64], storedDigest[64];
  VANTREL_TRY(repository_->ReadStoredChunkInto(Context::Background(), ref.ID.View(id),
                                                ref.StoredDigest.View(storedDigest), out.stored));
  // Buffers for what opening needs: the unsealed form when encrypted, and the unpacked plaintext
  // when the file is shorter than the plaintext (a raw frame never is).
  if (transformer_->IsEncrypting() && out.framed.capacity() < out.stored.size()) {
    out.framed = buffers.Take(out.stored.size());
  }
  if (out.stored.size() <= length && out.plain.capacity() < length + 1) out.plain = buffers.Take(length + 1);
  auto opened = transformer_->RestoreChunkInto(out.stored, ref.ID.View(id), ref.Length, out.framed, out.plain);
  if (opened && opened->Matches) {
    out.plaintext = opened->Plaintext;
    return Ok();
  }
  // The plaintext must be the chunk: one that opens to other content is damaged.
  if (opened) {
    return Fail(Errorf("{}: der block {} ergab nach der rückgewinnung die kennung {}", repository::ErrChunkCorrupted,
                       ref.ID, opened->ActualID));
  }
  // Tell a chunk that does not open from one that opens to other content (beyond its length).
  auto reopened = transformer_->Restore(out.stored);
  if (reopened) {
    std::string actual = crypto::Sha256Hex(*reopened);
    if (actual != ref.ID) {
      return Fail(Errorf("{}: der block {} ergab nach der rückgewinnung die kennung {}", repository::ErrChunkCorrupted,
                         ref.ID, actual));
    }
    return Fail(Errorf("der block {} konnte nicht zurückgewonnen werden: {}", ref.ID, opened.error()));
  }
  return Fail(Errorf("der block {} konnte nicht zurückgewonnen werden: {}", ref.ID, reopened.error()));
}

Result<RestoreResult> RestoreSession::RestoreEntry(const Context& ctx, const repository::ManifestEntry& entry,
                                                   const ProgressCallback& progress, ByteSink& sink) {
  const auto start = clock_->Steady();
  VANTREL_TRY(prepare(entry.Chunks.size() > 1));
  ProgressReporter reporter(progress, Duration(0), clock_);
  crypto::Sha256Hasher hasher;
  const size_t n = entry.Chunks.size();
  // One chunk's SHA-256 is its identifier, checked when the chunk is opened.
  const bool hashWhole = n != 1;
  int64_t bytes = 0;
  int64_t chunks = 0;

  auto write = [&](const repository::ChunkReference& ref, std::string_view plaintext) -> Status {
    auto written = sink.Write(plaintext);
    if (!written) return Fail(Errorf("die wiederhergestellten daten konnten nicht geschrieben werden: {}", written.error()));
    if (*written < plaintext.size()) {
      return Fail(Errorf("die wiederhergestellten daten konnten nicht geschrieben werden: {}", Error("short write")));
    }
    if (hashWhole) hasher.Update(plaintext);
    reporter.recordWrittenChunk(static_cast<int64_t>(plaintext.size()), ref.StoredLength);
    bytes += static_cast<int64_t>(plaintext.size());
    ++chunks;
    return Ok();
  };

  if (n <= 1 || !pool_) {
    OpenedChunk chunk;
    struct GiveBack {
      OpenedChunk& c;
      BufferPool& pool;
      ~GiveBack() { c.GiveBack(pool); }
    } giveBack{chunk, *buffers_};
    for (const auto& ref : entry.Chunks) {
      if (auto err = ctx.Err()) return Fail(*err);
      VANTREL_TRY(restoreSingleChunk(ref, chunk, *buffers_));
      VANTREL_TRY(write(ref, chunk.plaintext));
    }
  } else {
    // Chunks are fetched and opened ahead on the pool and written in order here.
    std::deque<std::shared_ptr<FetchSlot>> ahead;
    size_t next = 0;
    const size_t maxAhead = 2 * pool_->workers.size();
    // An object of many chunks keeps up to three buffers per fetch and per worker busy all along.
    // The shared pool lets far fewer wait unused, so it would free buffers and map fresh ones,
    // page by page, for most chunks (that doubled a large file's restore). Such objects share a
    // deeper pool, emptied whenever none of them is in work; smaller ones are over too soon to
    // gain from it, and the buffers it holds would add to a restore of many files.
    constexpr size_t kDeepChunks = 64;
    std::shared_ptr<BufferPool> buffers = buffers_;
    struct LeaveDeep {
      RestoreSession* s = nullptr;
      ~LeaveDeep() {
        if (s == nullptr) return;
        std::lock_guard lock(s->deepMutex_);
        if (--s->deepUsers_ == 0) s->deepBuffers_->Clear();
      }
    } leaveDeep;
    if (n > kDeepChunks) {
      std::lock_guard lock(deepMutex_);
      ++deepUsers_;
      leaveDeep.s = this;
      buffers = deepBuffers_;
    }
    // Fetches in flight read the entry's chunk list, which may go with the entry once this
    // returns: an early return waits for them.
    struct WaitForFetches {
      std::deque<std::shared_ptr<FetchSlot>>& ahead;
      ~WaitForFetches() {
        for (const auto& slot : ahead) {
          std::unique_lock lock(slot->mu);
          slot->ready.wait(lock, [&] { return slot->done; });
        }
      }
    } waitForFetches{ahead};
    for (size_t k = 0; k < n; ++k) {
      while (next < n && ahead.size() < maxAhead && pool_->acquire(ahead.empty())) {
        auto slot = std::make_shared<FetchSlot>(pool_.get(), buffers);
        const repository::ChunkReference* ref = &entry.Chunks[next++];
        pool_->submit([this, slot, ref] {
          auto r = restoreSingleChunk(*ref, slot->chunk, *slot->buffers);
          // Only the plaintext waits for its turn to be written.
          slot->chunk.KeepPlaintextOnly(*slot->buffers);
          std::lock_guard lock(slot->mu);
          slot->status = std::move(r);
          slot->done = true;
          slot->ready.notify_all();
        });
        ahead.push_back(std::move(slot));
      }
      if (auto err = ctx.Err()) return Fail(*err);
      std::shared_ptr<FetchSlot> slot = std::move(ahead.front());
      ahead.pop_front();
      {
        std::unique_lock lock(slot->mu);
        slot->ready.wait(lock, [&] { return slot->done; });
      }
      if (!slot->status) return Fail(slot->status.error());
      VANTREL_TRY(write(entry.Chunks[k], slot->chunk.plaintext));
    }
  }

  if (!entry.ContentHash.empty()) {
    const std::string actual = hashWhole ? hasher.FinalHex() : entry.Chunks[0].ID.Text();
    if (!(entry.ContentHash == actual)) {
      logger_.Error("wiederherstellung fehlgeschlagen: inhaltsprüfsumme weicht ab",
                    {logging::Str("backup_id", backupID_), logging::Str("path", entry.Path),
                     logging::Str("expected", entry.ContentHash.Text()), logging::Str("actual", actual)});
      return Fail(Errorf("{} (objekt {})", ErrRestoredDataMismatch, Quote(entry.Path)));
    }
  }
  reporter.ReportFinal();
  logger_.Info("wiederherstellung abgeschlossen",
               {logging::Str("backup_id", backupID_), logging::Str("path", entry.Path),
                logging::Int("bytes", bytes), logging::Int("chunks", chunks),
                logging::Bool("geprueft", !entry.ContentHash.empty())});
  RestoreResult result;
  result.BackupID = backupID_;
  result.Path = entry.Path;
  result.BytesRestored = bytes;
  result.ChunksRestored = chunks;
  result.ContentVerified = !entry.ContentHash.empty();
  result.Duration = std::chrono::duration_cast<Duration>(clock_->Steady() - start);
  return result;
}

}  // namespace vantrel::backupengine
