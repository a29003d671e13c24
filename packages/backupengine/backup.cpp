/*
 * Runs one backup from a list or a feed of sources into a local repository. When encryption is
 * asked for, the data key is loaded or created first through a sealer that wraps the secret store,
 * then a chunk transformer and a repository writer are opened and a BackupPipeline processes the
 * sources with the chosen number of workers. The loop takes the pipeline's results strictly by
 * source index and streams each one to the writer as a manifest entry. Skipped sources are
 * collected, carried-over chunks from a parent are checked for presence, and fresh chunks are
 * referenced. Any error or cancellation stops the pipeline and aborts the writer; otherwise the
 * manifest is committed and the totals are logged and returned.
 */
#include <sched.h>

#include <chrono>

#include "backupengine/backup_pipeline.h"
#include "backupengine/engine.h"
#include "core/text.h"

namespace vantrel::backupengine {

Engine NewEngine(std::shared_ptr<repository::LocalRepository> repository,
                 std::shared_ptr<const crypto::SecretStore> secretStore, const logging::Logger& logger) {
  return Engine{std::move(repository), std::move(secretStore), logger.WithComponent("backup-engine")};
}

// Adapts the crypto secret store to the repository's sealer interface; store errors are returned
// unchanged.
Result<std::string> SecretStoreSealer::Decrypt(std::string_view ciphertext, std::string_view keyVersion) const {
  return store_->Decrypt(ciphertext, keyVersion);
}

// Moves the ciphertext and key version of the store's EncryptedSecret into the repository's Sealed
// shape.
Result<repository::SecretSealer::Sealed> SecretStoreSealer::Encrypt(std::string_view plaintext) const {
  VANTREL_ASSIGN_OR_RETURN(crypto::EncryptedSecret sealed, store_->Encrypt(plaintext));
  return Sealed{std::move(sealed.Ciphertext), std::move(sealed.KeyVersion)};
}

// A negative count fails, a positive one is used as given, and zero means automatic: the CPUs in
// this process's affinity mask, clamped to 1..8. Sixteen CPUs give 8; a failed sched_getaffinity
// gives 1.
Result<int> validateWorkerCount(int requested) {
  if (requested < 0) return Fail(Errorf("die zahl der arbeiter muss positiv sein, war {}", requested));
  if (requested > 0) return requested;
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  return std::clamp(n, 1, 8);
}

namespace {

// A list handed over as a feed: each source moves out of it when the engine reaches it.
class ListFeed final : public SourceFeed {
 public:
  // Holds only a reference, so the vector must outlive the feed; Next moves the element out,
  // leaving a moved-from source at that index.
  explicit ListFeed(std::vector<BackupSource>& sources) : sources_(sources) {}
  size_t Count() const override { return sources_.size(); }
  BackupSource Next(size_t i) override { return std::move(sources_[i]); }

 private:
  std::vector<BackupSource>& sources_;
};

Result<BackupResult> backupFrom(const Engine& engine, const Context& ctx, SourceFeed& sources,
                                std::span<const BackupSource> indexAhead, const BackupRequest& request);

}  // namespace

// The same vector serves as the feed and as indexAhead, so the pipeline gets the full list as well
// as the per-index handover.
Result<BackupResult> Engine::Backup(const Context& ctx, std::vector<BackupSource> sources,
                                    const BackupRequest& request) const {
  ListFeed feed(sources);
  return backupFrom(*this, ctx, feed, sources, request);
}

// A caller's feed comes with an empty indexAhead.
Result<BackupResult> Engine::Backup(const Context& ctx, SourceFeed& sources, const BackupRequest& request) const {
  return backupFrom(*this, ctx, sources, {}, request);
}

namespace {

Result<BackupResult> backupFrom(const Engine& engine, const Context& ctx, SourceFeed& sources,
                                std::span<const BackupSource> indexAhead, const BackupRequest& request) {
  const auto& targetRepository = engine.targetRepository;
  const auto& secretStore = engine.secretStore;
  const auto& logger = engine.logger;
  const std::shared_ptr<const Clock> clock = engine.clock ? engine.clock : SystemClock();
  const auto start = clock->Steady();
  const size_t count = sources.Count();
  // An empty input fails before any key is loaded or any writer is opened.
  if (count == 0) return Fail(Error("es wurde keine quelle zum sichern angegeben"));

  std::string dataKey;
  std::string keyVersion;
  // The key version is read right after the key is loaded, and it is written into the manifest
  // after the entries.
  if (request.Encrypt) {
    if (!secretStore) return Fail(Error(ErrEncryptionWithoutKeyStore));
    SecretStoreSealer sealer(secretStore);
    VANTREL_ASSIGN_OR_RETURN(dataKey, targetRepository->LoadOrCreateDataKey(ctx, sealer));
    auto version = targetRepository->DataKeyVersion();
    if (!version) return Fail(Errorf("die schlüsselversion konnte nicht ermittelt werden: {}", version.error()));
    keyVersion = *version;
  }

  VANTREL_ASSIGN_OR_RETURN(std::unique_ptr<repository::ChunkTransformer> transformer,
                           repository::NewChunkTransformer(request.CompressionLevel, dataKey));
  // Closes the transformer on every return, including the early ones from the macros below;
  // because it is declared after transformer, it is destroyed first, so Close runs while the
  // object still exists.
  struct CloseTransformer {
    repository::ChunkTransformer* t;
    ~CloseTransformer() { t->Close(); }
  } closeTransformer{transformer.get()};

  VANTREL_ASSIGN_OR_RETURN(const int workers, validateWorkerCount(request.WorkerCount));
  ProgressReporter reporter(request.OnProgress, Duration(0), clock);
  VANTREL_ASSIGN_OR_RETURN(std::unique_ptr<repository::Writer> writer,
                           targetRepository->BeginBackup(ctx, request.BackupID));

  // A depth below 1, zero included, becomes 4.
  const int queueDepth = request.QueueDepth < 1 ? 4 : request.QueueDepth;
  logger.Info("backup gestartet",
              {logging::Str("backup_id", request.BackupID), logging::Int("quellen", static_cast<int64_t>(count)),
               logging::Int("arbeiter", workers), logging::Str("kompression", request.CompressionLevel),
               logging::Bool("verschluesselt", request.Encrypt),
               logging::Str("bandbreite", ratelimit::FormatBandwidthLimit(ratelimit::BytesPerSecond(request.Limiter.get())))});

  BackupPipeline pipeline(ctx,
                          BackupPipeline::Settings{transformer.get(), writer.get(), targetRepository.get(), &reporter,
                                                   workers, queueDepth, request.Chunking, request.Limiter,
                                                   request.Parent},
                          sources, indexAhead);
  // Stops the pipeline before aborting the writer. The abort's own result is dropped so that the
  // caller sees the error that caused it.
  auto abort = [&](Error err) -> Result<BackupResult> {
    pipeline.Stop();
    (void)writer->Abort(ctx);
    return Fail(std::move(err));
  };

  // Every field before the entries is known now, so the manifest is written entry by entry and a
  // large backup never holds its entries.
  repository::Manifest manifest;
  manifest.ChainID = request.ChainID;
  manifest.ParentBackupID = request.ParentBackupID;
  manifest.BackupType = request.BackupType;
  manifest.Source = request.Source;
  // The algorithm attribute is added only when the transformer really encrypts, before
  // BeginEntries writes these leading fields.
  if (transformer->IsEncrypting()) {
    manifest.Source.Attributes[std::string(repository::kEncryptionAlgorithmAttribute)] =
        std::string(repository::kEncryptionAlgorithmAES256GCM);
  }
  if (auto st = writer->BeginEntries(manifest); !st) return abort(st.error());
  int entryCount = 0;
  std::vector<SkippedSource> skipped;

  for (size_t i = 0; i < count; ++i) {
    // Cancellation is checked before each source, so a cancelled context aborts the writer rather
    // than committing a partial manifest.
    if (auto err = ctx.Err()) return abort(*err);
    // Taking results by ascending index keeps manifest entries in source order, whatever order the
    // workers finish in.
    BackupPipeline::ObjectResult r = pipeline.Take(i);
    // The pipeline is done with this source apart from its carried-over references (indexed for
    // their digests), so its texts move into the entry.
    BackupSource& src = r.source;
    repository::ManifestEntry entry;
    entry.Path = std::move(src.Path);
    entry.EntryType = std::move(src.EntryType);
    entry.ModifiedAt = src.ModifiedAt;
    entry.Mode = std::move(src.Mode);

    // A skipped source writes no entry and does not count; only its index and reason are kept for
    // the result.
    if (r.skipped) {
      skipped.push_back(SkippedSource{i, *r.skipped});
      continue;
    }
    const auto& carried = src.CarriedChunks();
    if (!carried.empty()) {
      for (size_t k = 0; k < carried.size(); ++k) {
        const auto& ref = carried[k];
        // Fewer reuse checks than carried chunks means the pipeline ended before checking them
        // all.
        if (k >= r.reuse.size()) return abort(Error("die verarbeitung wurde beendet"));
        if (r.reuse[k].error) {
          return abort(Errorf("der block {} des objekts {} konnte nicht geprüft werden: {}", ref.ID, Quote(entry.Path),
                              *r.reuse[k].error));
        }
        // Present when the chunk was there before this backup, or an earlier object stored it.
        const auto record = pipeline.StoreRecordOf(ref.ID);
        // A chunk recorded by this backup counts as present. Otherwise it counts only if it was
        // not known to be absent before and its reuse check found it. A chunk absent before and
        // not yet stored is therefore missing, even when the check says present.
        const bool present = record.recorded || (!record.absentBefore && r.reuse[k].present);
        if (!present) {
          return abort(Errorf("{} (objekt {}, block {})", ErrParentChunkMissing, Quote(entry.Path), ref.ID));
        }
        reporter.recordReusedChunk(ref.Length);
        entry.SizeBytes += ref.Length;
      }
      entry.LinkTarget = std::move(src.LinkTarget);
      if (src.ReusedFrom != nullptr) {
        // A copy for the moment it is written: the parent's list stays where the digest index
        // points.
        entry.Chunks = src.ReusedFrom->Chunks;
        entry.ContentHash = src.ReusedFrom->ContentHash;
      } else {
        entry.Chunks = std::move(src.ReusedChunks);
        entry.ContentHash = std::move(src.ContentHash);
      }
    } else if (r.hasContent) {
      // A content failure aborts the whole backup, unlike a skip.
      if (r.failure) return abort(Errorf("die quelle {} konnte nicht gesichert werden: {}", Quote(entry.Path), *r.failure));
      entry.Chunks.reserve(r.chunks.size());
      for (auto& c : r.chunks) {
        const repository::HexDigest id(c.id);
        const auto record = pipeline.StoreRecordOf(id);
        int64_t storedLength = 0;
        // The stored length goes with the first entry that names the chunk, in source order.
        if (record.storedByThisBackup && pipeline.NoteRecordedStore(id)) storedLength = record.storedLength;
        entry.SizeBytes += c.length;
        entry.Chunks.push_back(repository::ChunkReference{c.id, c.offset, c.length, storedLength, c.storedDigest});
      }
      entry.ContentHash = std::move(r.contentHash);
    } else {
      entry.LinkTarget = std::move(src.LinkTarget);
    }
    if (auto st = writer->AddEntry(entry); !st) return abort(st.error());
    ++entryCount;
  }
  // Every index has been taken by now; the pipeline stops before the manifest is committed.
  pipeline.Stop();

  // These trailing fields are set only after all entries are written and travel to the writer with
  // Commit.
  manifest.CompressionAlgorithm = transformer->IsCompressing() ? "zstd" : "";
  manifest.EncryptionKeyVersion = keyVersion;
  manifest.CreatedByVersion = request.CreatedByVersion;
  if (auto st = writer->Commit(ctx, &manifest); !st) {
    // A commit that failed before its manifest appeared (a full disk) gives back what the session
    // stored; one that lost its hold has ended the session already and the abort does nothing.
    (void)writer->Abort(ctx);
    return Fail(st.error());
  }

  // Duration is measured on the steady clock from the start, so changes to wall time do not affect
  // it.
  Progress final = reporter.ReportFinal();
  const auto elapsed = std::chrono::duration_cast<Duration>(clock->Steady() - start);
  logger.Info("backup abgeschlossen",
              {logging::Str("backup_id", request.BackupID), logging::Int("bytes_verarbeitet", final.BytesProcessed),
               logging::Int("bytes_abgelegt", final.BytesWritten), logging::Int("chunks_neu", final.ChunksWritten),
               logging::Int("chunks_dedupliziert", final.ChunksDeduplicated),
               logging::Str("dauer", FormatDuration(elapsed))});

  // EntryCount excludes skipped sources, which are reported apart in SkippedSources.
  BackupResult result;
  result.BackupID = request.BackupID;
  result.Progress = final;
  result.EntryCount = entryCount;
  result.Encrypted = request.Encrypt;
  result.CompressionAlgorithm = manifest.CompressionAlgorithm;
  result.Duration = elapsed;
  result.SkippedSources = std::move(skipped);
  return result;
}

}  // namespace

}  // namespace vantrel::backupengine
