#include "backupengine/backup_pipeline.h"

#include <algorithm>
#include <limits>

#include "crypto/hash.h"

namespace vantrel::backupengine {

struct BackupPipeline::Job {
  size_t object = 0;
  int64_t index = 0;
  int64_t offset = 0;
  std::shared_ptr<const std::string> data;
};

struct BackupPipeline::Waiter {
  size_t object = 0;
  int64_t index = 0;
  int64_t offset = 0;
  int64_t length = 0;
};

struct BackupPipeline::StoreTask {
  Waiter chunk;
  std::string id;
  std::string stored;
  bool compressed = false;
};

struct BackupPipeline::TableEntry {
  enum Phase { kUnknown, kChecking, kReadingDigest, kPresent, kStoring, kStored };
  Phase phase = kUnknown;
  repository::HexDigest digest;  // stored digest when known
  bool absentBefore = false;  // this backup found the chunk absent and stores it
  bool storedByUs = false;    // this backup handed the chunk to the store
  bool recorded = false;      // the manifest names this backup as the one that stored it
  int64_t storedLength = 0;   // bytes handed to the store
  std::vector<Waiter> waiters;  // other occurrences waiting for the phase to settle
};

struct BackupPipeline::ObjectState {
  std::vector<ChunkOutcome> chunks;
  size_t pending = 0;
  bool readerDone = false;
  std::optional<Error> readerError;
  int64_t failedChunk = -1;
  std::optional<Error> workerError;
  std::string contentHash;
  std::optional<Error> skipped;
  std::vector<ReuseCheck> reuse;
  BackupSource source;
  bool hasContent = false;
  bool complete() const { return readerDone && pending == 0; }
};

namespace {
constexpr size_t kNoFailure = std::numeric_limits<size_t>::max();
const Error kStopped("die verarbeitung wurde beendet");
}  // namespace

BackupPipeline::BackupPipeline(const Context& ctx, Settings settings, SourceFeed& feed,
                               std::span<const BackupSource> indexAhead)
    : ctx_(ctx), s_(std::move(settings)), feed_(feed), count_(feed.Count()) {
  auto [derived, cancel] = WithCancel(ctx);
  ctx_ = derived;
  cancel_ = cancel;
  firstFailed_ = kNoFailure;

  objects_.resize(count_);

  // Digests known from the parent and the carried-over objects spare reading chunk files back. An
  // index of the references (they outlive the pipeline), the first one recorded for an identifier
  // first.
  auto index = [&](const repository::ChunkReference& ref) {
    if (!ref.StoredDigest.empty()) knownDigests_.push_back(&ref);
  };
  if (s_.parent != nullptr && s_.parent->Entries) {
    for (const auto& entry : *s_.parent->Entries) {
      for (const auto& ref : entry.Chunks) index(ref);
    }
  }
  for (const auto& src : indexAhead) {
    for (const auto& ref : src.CarriedChunks()) index(ref);
  }
  std::stable_sort(knownDigests_.begin(), knownDigests_.end(),
                   [](const auto* a, const auto* b) { return a->ID < b->ID; });

  const int workers = std::max(1, s_.workerCount);
  window_ = 4096;
  static_assert(kWindowStep < 4096);
  jobs_ = std::make_unique<WorkQueue<Job>>(static_cast<size_t>(std::max(1, s_.queueDepth)));
  stores_ = std::make_unique<WorkQueue<StoreTask>>(static_cast<size_t>(workers));
  // Readers mostly wait for the disk (opening and reading small files, looking up carried-over
  // chunks), so there are more of them than processors; the bytes their chunkers hold are bounded.
  const int readerCount = kReaderThreads;
  // Stores only write temporary files; the flushes that make them durable run on the session's thread.
  const int storerCount = std::max(2, workers);
  for (int i = 0; i < readerCount; ++i) readers_.emplace_back([this] { runReader(); });
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { runWorker(); });
  for (int i = 0; i < storerCount; ++i) storers_.emplace_back([this] { runStorer(); });
}

BackupPipeline::~BackupPipeline() { Stop(); }

repository::HexDigest BackupPipeline::knownDigest(const repository::HexDigest& key) const {
  auto it = std::lower_bound(
      knownDigests_.begin(), knownDigests_.end(), key,
      [](const repository::ChunkReference* r, const repository::HexDigest& v) { return r->ID < v; });
  if (it == knownDigests_.end() || !((*it)->ID == key)) return {};
  return (*it)->StoredDigest;
}

void BackupPipeline::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stopping_.store(true);
  cancel_();
  {
    std::lock_guard lock(mu_);
    windowOpen_.notify_all();
    bufferRoom_.notify_all();
  }
  jobs_->Close();
  stores_->Close();
  for (auto& t : readers_) t.join();
  for (auto& t : workers_) t.join();
  for (auto& t : storers_) t.join();
  // Outcomes of stores in flight arrive on the session's thread and touch this pipeline.
  s_.writer->WaitForStoredChunks();
}

BackupPipeline::ObjectResult BackupPipeline::Take(size_t i) {
  std::unique_lock lock(mu_);
  objectDone_.wait(lock, [&] { return objects_[i] && objects_[i]->complete(); });
  ObjectState& o = *objects_[i];
  ObjectResult r;
  r.skipped = std::move(o.skipped);
  if (o.workerError) {
    r.failure = std::move(o.workerError);
  } else if (o.readerError) {
    r.failure = std::move(o.readerError);
  }
  r.chunks = std::move(o.chunks);
  r.contentHash = o.contentHash.empty() && r.chunks.size() == 1 ? r.chunks[0].id : std::move(o.contentHash);
  r.reuse = std::move(o.reuse);
  r.source = std::move(o.source);
  r.hasContent = o.hasContent;
  objects_[i].reset();
  committed_ = i + 1;
  // Readers waiting for room are woken in steps (far below the window, so they never run dry): a
  // run of carried-over objects is then claimed at once instead of one object per wake-up.
  if (committed_ % kWindowStep == 0) windowOpen_.notify_all();
  return r;
}

BackupPipeline::StoreRecord BackupPipeline::StoreRecordOf(const repository::HexDigest& id) {
  std::lock_guard lock(mu_);
  auto it = table_.find(id);
  if (it == table_.end()) return {};
  return StoreRecord{it->second.storedByUs, it->second.absentBefore, it->second.storedLength, it->second.recorded};
}

bool BackupPipeline::NoteRecordedStore(const repository::HexDigest& id) {
  std::lock_guard lock(mu_);
  auto it = table_.find(id);
  if (it == table_.end() || it->second.recorded) return false;
  it->second.recorded = true;
  return true;
}

BackupPipeline::ObjectState& BackupPipeline::stateOf(size_t k) {
  if (!objects_[k]) {
    auto state = std::make_unique<ObjectState>();
    state->source = feed_.Next(k);
    state->hasContent = state->source.Reader || state->source.OpenReader;
    objects_[k] = std::move(state);
  }
  return *objects_[k];
}

void BackupPipeline::runReader() {
  // Carried-over objects cost a few lookups each; they are claimed and settled in runs, so the
  // pipeline's lock is taken once per run rather than several times per object.
  constexpr size_t kCarriedRun = 64;
  auto carried = [&](size_t k) { return !stateOf(k).source.CarriedChunks().empty(); };
  for (;;) {
    size_t i = 0;
    size_t end = 0;
    bool carriedRun = false;
    {
      std::unique_lock lock(mu_);
      auto mayClaim = [&](size_t k) { return k < count_ && k <= firstFailed_ && k < committed_ + window_; };
      windowOpen_.wait(lock, [&] {
        return stopping() || nextObject_ >= count_ || nextObject_ > firstFailed_ || nextObject_ < committed_ + window_;
      });
      if (stopping() || nextObject_ >= count_ || nextObject_ > firstFailed_) return;
      i = nextObject_++;
      end = i + 1;
      carriedRun = carried(i);
      if (carriedRun) {
        while (end - i < kCarriedRun && mayClaim(end) && carried(end)) ++end;
        nextObject_ = end;
      }
    }
    if (carriedRun) {
      checkReusedChunks(i, end);
    } else {
      readObject(i);
    }
  }
}

void BackupPipeline::readObject(size_t i) {
  ObjectState& obj = *objects_[i];  // stays until Take, which waits for readerDone
  BackupSource& src = obj.source;
  auto finish = [&](std::optional<Error> err, std::string contentHash) {
    std::lock_guard lock(mu_);
    obj.readerDone = true;
    obj.contentHash = std::move(contentHash);
    if (err) {
      obj.readerError = std::move(err);
      firstFailed_ = std::min(firstFailed_, i);
    }
    if (obj.complete()) objectDone_.notify_all();
  };

  ratelimit::Reader* reader = src.Reader.get();
  std::unique_ptr<ratelimit::Reader> opened;
  if (reader == nullptr && src.OpenReader) {
    auto r = src.OpenReader();
    if (!r) {
      std::lock_guard lock(mu_);
      obj.skipped = r.error();
      obj.readerDone = true;
      if (obj.complete()) objectDone_.notify_all();
      return;
    }
    opened = std::move(*r);
    reader = opened.get();
  }
  if (reader == nullptr) {
    finish(std::nullopt, {});
    return;
  }
  std::optional<ratelimit::LimitedReader> limited;
  if (s_.limiter && !s_.limiter->IsUnlimited()) {
    limited.emplace(reader, s_.limiter, ctx_);
    reader = &*limited;
  }

  ChunkerOptions options = s_.chunking;
  options.ExpectedSize = src.SizeBytes;
  const int64_t bufferBytes = Chunker::BufferSizeFor(options);
  {
    std::unique_lock lock(mu_);
    bufferRoom_.wait(lock, [&] { return stopping() || bufferBytesInUse_ == 0 || bufferBytesInUse_ + bufferBytes <= kReaderBufferBytes; });
    bufferBytesInUse_ += bufferBytes;
  }
  struct ReleaseBuffer {
    BackupPipeline* p;
    int64_t bytes;
    ~ReleaseBuffer() {
      std::lock_guard lock(p->mu_);
      p->bufferBytesInUse_ -= bytes;
      p->bufferRoom_.notify_all();
    }
  } releaseBuffer{this, bufferBytes};
  std::string chunkerBuffer = pool_.Take(static_cast<size_t>(bufferBytes));
  chunkerBuffer.resize_and_overwrite(static_cast<size_t>(bufferBytes),
                                    [&](char*, size_t) { return static_cast<size_t>(bufferBytes); });
  Chunker chunker(reader, options, chunkerBuffer.data());
  // A one-chunk object's content hash is its chunk identifier; hashing starts with a second chunk.
  std::optional<crypto::Sha256Hasher> hasher;
  std::shared_ptr<const std::string> first;
  int64_t count = 0;
  std::optional<Error> err;
  for (;;) {
    if (auto e = ctx_.Err()) {
      err = *e;
      break;
    }
    auto next = chunker.Next();
    if (!next) {
      err = next.error();
      break;
    }
    if (!*next) break;
    auto data = copyToBuffer((*next)->Data);
    if (count == 0) {
      first = data;
    } else {
      if (first) {
        hasher.emplace();
        hasher->Update(*first);
        first.reset();
      }
      hasher->Update(*data);
    }
    {
      std::lock_guard lock(mu_);
      obj.chunks.emplace_back();
      ++obj.pending;
    }
    // A small chunk that finds the workers busy is handled here: waiting for room in the queue put
    // this thread to sleep and woke it again for nearly every chunk of a tree of small files, and
    // those wake-ups cost more than the work. Larger chunks wait, so the bytes in flight stay bounded.
    Job job{i, (*next)->Index, (*next)->Offset, std::move(data)};
    bool queued = false;
    if (job.data->size() <= kInlineChunkBytes) {
      const auto offer = jobs_->TryPush(job);
      if (offer == WorkQueue<Job>::Offer::kFull && !stopping()) {
        processChunk(std::move(job));
        queued = true;
      } else {
        queued = offer == WorkQueue<Job>::Offer::kTaken;
      }
    } else {
      queued = jobs_->Push(std::move(job));
    }
    if (!queued) {
      std::lock_guard lock(mu_);
      --obj.pending;
      err = ctx_.Err().value_or(kStopped);
      break;
    }
    ++count;
  }
  limited.reset();
  opened.reset();
  src.Reader.reset();
  first.reset();
  pool_.Give(std::move(chunkerBuffer));
  std::string contentHash;
  if (count == 0) {
    contentHash = crypto::Sha256Hex("");
  } else if (count > 1) {
    contentHash = hasher->FinalHex();
  }
  finish(std::move(err), std::move(contentHash));
}

std::shared_ptr<const std::string> BackupPipeline::copyToBuffer(std::string_view data) {
  auto* buffer = new std::string(pool_.Take(data.size()));
  buffer->assign(data);
  return std::shared_ptr<const std::string>(buffer, [this](const std::string* b) {
    pool_.Give(std::move(*const_cast<std::string*>(b)));
    delete b;
  });
}

void BackupPipeline::checkReusedChunks(size_t first, size_t end) {
  // Chunks this backup already knows to be stored need no lookup; the rest are looked up without
  // holding the pipeline's lock.
  std::vector<std::vector<char>> known(end - first);
  {
    std::lock_guard lock(mu_);
    for (size_t i = first; i < end; ++i) {
      const auto& refs = objects_[i]->source.CarriedChunks();
      auto& k = known[i - first];
      k.resize(refs.size());
      for (size_t c = 0; c < refs.size(); ++c) {
        auto it = table_.find(refs[c].ID);
        k[c] = it != table_.end() && (it->second.phase == TableEntry::kPresent ||
                                      it->second.phase == TableEntry::kReadingDigest ||
                                      it->second.phase == TableEntry::kStored);
      }
    }
  }
  std::vector<std::vector<ReuseCheck>> checks(end - first);
  for (size_t i = first; i < end; ++i) {
    const auto& refs = objects_[i]->source.CarriedChunks();
    auto& out = checks[i - first];
    out.reserve(refs.size());
    for (size_t c = 0; c < refs.size(); ++c) {
      if (stopping()) break;
      if (known[i - first][c]) {
        out.push_back(ReuseCheck{true, std::nullopt});
        continue;
      }
      auto present = s_.repository->HasChunk(ctx_, refs[c].ID.Text());
      if (!present) {
        out.push_back(ReuseCheck{false, present.error()});
        break;
      }
      out.push_back(ReuseCheck{*present, std::nullopt});
    }
  }
  std::lock_guard lock(mu_);
  bool any = false;
  for (size_t i = first; i < end; ++i) {
    ObjectState& obj = *objects_[i];
    obj.reuse = std::move(checks[i - first]);
    obj.readerDone = true;
    any = any || obj.complete();
  }
  if (any) objectDone_.notify_all();
}

void BackupPipeline::runWorker() {
  while (auto job = jobs_->Pop()) {
    if (stopping()) continue;
    processChunk(std::move(*job));
  }
}

void BackupPipeline::processChunk(Job job) {
  const std::string id = crypto::Sha256Hex(*job.data);
  const repository::HexDigest key(id);
  const Waiter self{job.object, job.index, job.offset, static_cast<int64_t>(job.data->size())};
  std::unique_lock lock(mu_);
  TableEntry& e = table_[key];  // element references survive rehashing
  switch (e.phase) {
    case TableEntry::kChecking:
    case TableEntry::kReadingDigest:
    case TableEntry::kStoring:
      e.waiters.push_back(self);
      return;
    case TableEntry::kStored: {
      std::string digest = e.digest.Text();
      lock.unlock();
      settleDeduplicated(self, id, digest);
      return;
    }
    case TableEntry::kPresent: {
      if (e.digest.empty()) {
        e.digest = knownDigest(key);
      }
      if (!e.digest.empty()) {
        std::string digest = e.digest.Text();
        lock.unlock();
        settleDeduplicated(self, id, digest);
        return;
      }
      e.phase = TableEntry::kReadingDigest;
      lock.unlock();
      loadDigestAndSettle(id, self);
      return;
    }
    case TableEntry::kUnknown:
      e.phase = TableEntry::kChecking;
      break;
  }
  lock.unlock();

  auto present = s_.repository->HasChunk(ctx_, id);
  if (!present) {
    lock.lock();
    e.phase = TableEntry::kUnknown;
    auto waiters = std::move(e.waiters);
    e.waiters.clear();
    lock.unlock();
    failChunk(self, present.error());
    failWaiters(std::move(waiters), present.error());
    return;
  }
  if (*present) {
    lock.lock();
    if (e.digest.empty()) {
      e.digest = knownDigest(key);
    }
    if (e.digest.empty()) {
      e.phase = TableEntry::kReadingDigest;
      lock.unlock();
      loadDigestAndSettle(id, self);
      return;
    }
    e.phase = TableEntry::kPresent;
    std::string digest = e.digest.Text();
    auto waiters = std::move(e.waiters);
    e.waiters.clear();
    lock.unlock();
    settleDeduplicated(self, id, digest);
    for (const auto& w : waiters) settleDeduplicated(w, id, digest);
    return;
  }
  lock.lock();
  e.absentBefore = true;
  e.phase = TableEntry::kStoring;
  lock.unlock();
  std::string stored = pool_.Take(job.data->size() + kTransformOverhead);
  const bool compressed = s_.transformer->TransformInto(*job.data, stored);
  job.data.reset();
  // As with the readers' chunks: a thread that finds the storers busy writes the file itself.
  StoreTask task{self, id, std::move(stored), compressed};
  if (stores_->TryPush(task) == WorkQueue<StoreTask>::Offer::kFull && !stopping()) storeChunk(task);
}

void BackupPipeline::loadDigestAndSettle(const std::string& id, Waiter self) {
  auto digest = s_.repository->StoredDigestOfChunk(ctx_, id);
  std::unique_lock lock(mu_);
  TableEntry& e = table_[id];
  auto waiters = std::move(e.waiters);
  e.waiters.clear();
  e.phase = TableEntry::kPresent;
  if (!digest) {
    lock.unlock();
    failChunk(self, digest.error());
    failWaiters(std::move(waiters), digest.error());
    return;
  }
  e.digest = *digest;
  lock.unlock();
  settleDeduplicated(self, id, *digest);
  for (const auto& w : waiters) settleDeduplicated(w, id, *digest);
}

void BackupPipeline::runStorer() {
  while (auto task = stores_->Pop()) {
    if (stopping()) continue;
    storeChunk(*task);
  }
}

void BackupPipeline::storeChunk(StoreTask& task) {
  // The chunk file is made durable with others; the outcome arrives once it is in place.
  const int64_t storedLength = static_cast<int64_t>(task.stored.size());
  s_.writer->StoreTransformedChunk(
      ctx_, task.id, task.stored, task.chunk.length,
      [this, w = task.chunk, id = task.id, storedLength, compressed = task.compressed](
          Result<repository::StoredChunk> stored) { settleStored(w, id, storedLength, compressed, std::move(stored)); });
  // The bytes are in their temporary file by now.
  pool_.Give(std::move(task.stored));
}

void BackupPipeline::settleStored(const Waiter& w, const std::string& id, int64_t storedLength, bool compressed,
                                  Result<repository::StoredChunk> stored) {
  std::unique_lock lock(mu_);
  TableEntry& e = table_[id];
  auto waiters = std::move(e.waiters);
  e.waiters.clear();
  if (!stored) {
    e.phase = TableEntry::kUnknown;
    lock.unlock();
    failChunk(w, stored.error());
    failWaiters(std::move(waiters), stored.error());
    return;
  }
  e.phase = TableEntry::kStored;
  e.digest = stored->StoredDigest;
  e.storedByUs = true;
  e.storedLength = storedLength;
  lock.unlock();
  if (stored->NewlyStored) {
    s_.reporter->recordWrittenChunk(w.length, storedLength);
    if (!compressed) s_.reporter->recordIncompressibleChunk();
  } else {
    // Found stored in between; the session counted it as deduplicated itself.
    s_.reporter->recordDeduplicatedChunk(w.length);
  }
  finishChunk(w, ChunkOutcome{id, w.offset, w.length, stored->StoredDigest});
  for (const auto& other : waiters) settleDeduplicated(other, id, stored->StoredDigest);
}

void BackupPipeline::settleDeduplicated(const Waiter& w, const std::string& id, const std::string& digest) {
  s_.reporter->recordDeduplicatedChunk(w.length);
  s_.writer->NoteDeduplicatedChunk(w.length);
  finishChunk(w, ChunkOutcome{id, w.offset, w.length, digest});
}

void BackupPipeline::finishChunk(const Waiter& w, ChunkOutcome outcome) {
  std::lock_guard lock(mu_);
  ObjectState& obj = *objects_[w.object];
  obj.chunks[static_cast<size_t>(w.index)] = std::move(outcome);
  --obj.pending;
  if (obj.complete()) objectDone_.notify_all();
}

void BackupPipeline::failChunk(const Waiter& w, const Error& err) {
  std::lock_guard lock(mu_);
  ObjectState& obj = *objects_[w.object];
  if (obj.failedChunk < 0 || w.index < obj.failedChunk) {
    obj.failedChunk = w.index;
    obj.workerError = err;
  }
  firstFailed_ = std::min(firstFailed_, w.object);
  --obj.pending;
  if (obj.complete()) objectDone_.notify_all();
}

void BackupPipeline::failWaiters(std::vector<Waiter> waiters, const Error& err) {
  for (const auto& w : waiters) failChunk(w, err);
}

}  // namespace vantrel::backupengine
