// The write session: journal, chunk statistics and the commit that makes a backup exist.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/files.h"
#include "repository/repository.h"
#include "repository/repository_json.h"

namespace vantrel::repository {

namespace {

// Protection span of a new backup on an immutable repository without its own retention.
constexpr int64_t kDefaultImmutableSeconds = 30LL * 24 * 3600;

struct sessionJournal {
  std::string SessionID;
  std::string BackupID;
  std::string State;
  Time StartedAt;
  Time UpdatedAt;
  SessionStatistics Statistics;
  int64_t ProcessID = 0;
};
[[maybe_unused]] auto JsonFields(const sessionJournal*) {
  using T = sessionJournal;
  return std::make_tuple(json::Field("session_id", &T::SessionID), json::Field("backup_id", &T::BackupID),
                         json::Field("state", &T::State), json::Field("started_at", &T::StartedAt),
                         json::Field("updated_at", &T::UpdatedAt), json::Field("statistics", &T::Statistics),
                         json::Field("process_id", &T::ProcessID));
}

// Absent is the only lookup result that lets a new backup take the identifier.
Result<bool> manifestExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Errorf("das manifest konnte nicht geprüft werden: {}", Error::FromErrno(errno, "lstat " + path)));
}

class localWriter final : public Writer {
 public:
  localWriter(std::shared_ptr<LocalRepository> repo, std::string id, Time startedAt)
      : repository_(std::move(repo)),
        sessionID_(id),
        backupID_(std::move(id)),
        startedAt_(startedAt),
        logger_(repository_->logger().With({logging::Str("backup_id", backupID_), logging::Str("session_id", sessionID_)})) {}

  Status writeJournal(std::string_view state) {
    sessionJournal journal{.SessionID = sessionID_,
                           .BackupID = backupID_,
                           .State = std::string(state),
                           .StartedAt = startedAt_,
                           .UpdatedAt = repository_->timeSource().Now().UTC(),
                           .Statistics = Statistics(),
                           .ProcessID = ::getpid()};
    auto bytes = json::Encode(journal, true);
    if (!bytes) return Fail(Errorf("das journal konnte nicht erzeugt werden: {}", bytes.error()));
    if (auto st = repository_->writeFileAtomically(repository_->journalPath(sessionID_), *bytes + "\n", 0600); !st) {
      return Fail(Errorf("das journal konnte nicht geschrieben werden: {}", st.error()));
    }
    return Ok();
  }

  ~localWriter() override {
    stopFlusher();
    closeSpool();
  }

  Status Abort(const Context&) override {
    WaitForStoredChunks();
    SessionStatistics stats;
    {
      std::lock_guard lock(statisticsMutex_);
      if (isClosed_) return Ok();
      stats = statistics_;
    }
    logger_.Warn("schreibsession abgebrochen", {logging::Int("chunks_written", stats.ChunksWritten)});
    finish();
    return Ok();
  }

  Status BeginEntries(Manifest& head) override {
    {
      std::lock_guard lock(statisticsMutex_);
      if (isClosed_) return Fail(Error(ErrSessionClosed));
    }
    if (stream_) return Fail(Error("die einträge des manifests werden bereits geschrieben"));
    completeHead(head);
    head.Entries.reset();
    reportLossy(SanitizeManifestText(head));
    // The indented form is written into the session's working directory, on the repository's file
    // system, and the commit renames it into place.
    auto fd = repository_->files().Open(spoolPath(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) return Fail(Errorf("das manifest konnte nicht angelegt werden: {}", fd.error()));
    spool_ = *fd;
    streamHead_ = head;
    stream_ = std::make_unique<ManifestStream>(head, [this](std::string_view piece) -> Status {
      auto st = repository_->files().Write(spool_, piece);
      if (!st) spoolError_ = st.error();
      return st;
    });
    return Ok();
  }

  Status AddEntry(ManifestEntry& entry) override {
    if (!stream_) return Fail(Error("die einträge des manifests wurden nicht begonnen"));
    if (streamSealed_) return Fail(Error(ErrSessionClosed));
    reportLossy(SanitizeManifestEntryText(entry, static_cast<size_t>(stream_->EntryCount())));
    return streamed(stream_->Add(entry));
  }

  Status Commit(const Context&, Manifest* manifest) override {
    // Stores still in their group count towards the manifest's statistics.
    WaitForStoredChunks();
    SessionStatistics stats;
    {
      std::lock_guard lock(statisticsMutex_);
      if (isClosed_) return Fail(Error(ErrSessionClosed));
      stats = statistics_;
    }
    if (manifest == nullptr) return Fail(Error("ohne manifest kann kein backup abgeschlossen werden"));
    Manifest& m = *manifest;
    if (stream_ && m.Entries) {
      return Fail(Error("die einträge des manifests wurden schon einzeln geschrieben"));
    }
    // The sealed tail of a manifest written entry by entry cannot be taken back.
    if (streamSealed_) {
      return Fail(Error("das manifest wurde schon einmal abgeschlossen; die sitzung kann nur noch abgebrochen werden"));
    }
    VANTREL_TRY(writeJournal("committing"));

    if (stream_) {
      m.ManifestVersion = streamHead_.ManifestVersion;
      m.BackupID = streamHead_.BackupID;
      m.ChainID = streamHead_.ChainID;
      m.ParentBackupID = streamHead_.ParentBackupID;
      m.BackupType = streamHead_.BackupType;
      m.ConsistencyLevel = streamHead_.ConsistencyLevel;
      m.Source = streamHead_.Source;
    } else {
      completeHead(m);
    }
    m.StartedAt = startedAt_;
    m.CompletedAt = repository_->timeSource().Now().UTC();
    m.Statistics = stats;
    m.SelfContainedRestore = true;
    const Descriptor descriptor = repository_->Descriptor();
    if (descriptor.Immutable) {
      int64_t seconds = descriptor.RetentionSeconds > 0 ? descriptor.RetentionSeconds : kDefaultImmutableSeconds;
      Time candidate = m.CompletedAt.Add(std::chrono::seconds(seconds));
      if (!m.ImmutableUntil || *m.ImmutableUntil < candidate) m.ImmutableUntil = candidate;
    }
    reportLossy(SanitizeManifestText(m));
    if (stream_) {
      streamSealed_ = true;
      VANTREL_TRY(streamed(stream_->Finish(m)));
    } else {
      VANTREL_TRY(sealAndVerifyManifest(m));
    }

    // Chunks stored in groups are durable, but their names and new directories only once the file
    // system is flushed again; the manifest must not be written before.
    if (groupedChunksPlaced_.load()) {
      if (auto st = repository_->syncChunkFiles(); !st) {
        return Fail(Errorf("das manifest konnte nicht abgelegt werden: {}",
                           Errorf("das verzeichnis konnte nicht dauerhaft gesichert werden: {}", st.error())));
      }
      groupedChunksPlaced_.store(false);
    }

    // Encoded while it is written; an encoding failure is reported as such, not as a failed store.
    // A manifest written entry by entry is already in its file, which is only put in place.
    std::string path = repository_->manifestPath(backupID_);
    mode_t mode = descriptor.Immutable ? 0400 : 0600;
    std::optional<Error> encodeError;
    auto produce = [&](const ContentWriter& write) -> Status {
      std::optional<Error> writeError;
      auto encoded = encodeManifestTo(m, [&](std::string_view piece) -> Status {
        auto st = write(piece);
        if (!st) writeError = st.error();
        return st;
      });
      if (!encoded && !writeError) encodeError = encoded.error();
      return encoded;
    };
    Status placed = Ok();
    if (stream_) {
      const int fd = std::exchange(spool_, -1);
      if (auto st = repository_->files().Chmod(fd, mode); !st) {
        (void)repository_->files().Close(fd);
        placed = Fail(Errorf("die dateirechte konnten nicht gesetzt werden: {}", st.error()));
      } else {
        placed = placeFileAtomicallyWith(repository_->files(), fd, spoolPath(), path, /*noReplace=*/true);
      }
    } else {
      placed = repository_->writeFileAtomicallyStream(path, produce, mode, /*noReplace=*/true);
    }
    if (auto st = placed; !st) {
      if (encodeError) return Fail(*encodeError);
      if (st.error().Errno() == EEXIST) {
        return Fail(Errorf("das manifest konnte nicht abgelegt werden: {}",
                           Errorf("zu der kennung {} existiert bereits ein backup", backupID_)));
      }
      return Fail(Errorf("das manifest konnte nicht abgelegt werden: {}", st.error()));
    }
    if (descriptor.Immutable) {
      if (auto st = setImmutableFlag(path, true); !st) {
        logger_.Warn("das manifest konnte nicht gegen löschung geschützt werden; es gilt nur der schutz durch diese software",
                     {logging::Err("grund", st.error())});
      }
    }
    CatalogEntry row = catalogEntryFromManifest(m);
    if (stream_) {
      row.ChunkCount = stream_->ChunkCount();
      row.EntryCount = static_cast<int>(stream_->EntryCount());
    }
    if (auto st = repository_->appendToCatalog(std::move(row)); !st) {
      logger_.Error("der katalog konnte nicht aktualisiert werden; das backup ist dennoch vollständig",
                    {logging::Err(st.error())});
    }
    finish();
    logger_.Info("backup abgeschlossen",
                 {logging::Int("chunks_written", stats.ChunksWritten),
                  logging::Int("chunks_deduplicated", stats.ChunksDeduplicated),
                  logging::Int("logical_bytes", stats.LogicalBytes), logging::Int("stored_bytes", stats.StoredBytes)});
    return Ok();
  }

  void NoteDeduplicatedChunk(int64_t logicalLength) override {
    std::lock_guard lock(statisticsMutex_);
    if (isClosed_) return;
    statistics_.LogicalBytes += logicalLength;
    statistics_.DeduplicatedBytes += logicalLength;
    statistics_.ChunksDeduplicated += 1;
  }

  SessionStatistics Statistics() const override {
    std::lock_guard lock(statisticsMutex_);
    return statistics_;
  }

  Result<StoredChunk> WriteTransformedChunk(const Context& ctx, std::string_view chunkID,
                                            std::string_view transformed, int64_t logicalLength) override {
    {
      std::lock_guard lock(statisticsMutex_);
      if (isClosed_) return Fail(Error(ErrSessionClosed));
    }
    if (auto err = ctx.Err()) return Fail(*err);
    VANTREL_ASSIGN_OR_RETURN(StoredChunk stored, repository_->WriteTransformedChunk(ctx, chunkID, transformed));
    count(stored, logicalLength, static_cast<int64_t>(transformed.size()));
    return stored;
  }

  void StoreTransformedChunk(const Context& ctx, std::string_view chunkID, std::string_view transformed,
                             int64_t logicalLength, StoreDone done) override {
    {
      std::lock_guard lock(statisticsMutex_);
      if (isClosed_) return done(Fail(Error(ErrSessionClosed)));
    }
    if (auto err = ctx.Err()) return done(Fail(*err));
    auto prepared = repository_->prepareChunkFile(chunkID, transformed);
    if (!prepared) return done(Fail(prepared.error()));
    const auto storedLength = static_cast<int64_t>(transformed.size());
    if (prepared->Temp.empty()) {
      StoredChunk existing{std::move(prepared->Digest), false};
      count(existing, logicalLength, storedLength);
      return done(std::move(existing));
    }
    std::lock_guard lock(groupMutex_);
    pending_.push_back(PendingChunk{std::string(chunkID), std::move(*prepared), logicalLength, storedLength,
                                    std::move(done)});
    if (!flusher_.joinable()) flusher_ = std::thread([this] { runFlusher(); });
    groupChanged_.notify_all();
  }

  void WaitForStoredChunks() override {
    std::unique_lock lock(groupMutex_);
    groupChanged_.wait(lock, [&] { return pending_.empty() && flushing_ == 0; });
  }

 private:
  struct PendingChunk {
    std::string id;
    LocalRepository::PreparedChunk prepared;
    int64_t logicalLength = 0;
    int64_t storedLength = 0;
    StoreDone done;
  };

  void count(const StoredChunk& stored, int64_t logicalLength, int64_t storedLength) {
    std::lock_guard lock(statisticsMutex_);
    statistics_.LogicalBytes += logicalLength;
    if (stored.NewlyStored) {
      statistics_.ChunksWritten += 1;
      statistics_.StoredBytes += storedLength;
    } else {
      statistics_.ChunksDeduplicated += 1;
      statistics_.DeduplicatedBytes += storedLength;
    }
  }

  // Takes whatever waits, makes it durable with one flush, and puts each file in place; what
  // arrives meanwhile forms the next group.
  void runFlusher() {
    std::unique_lock lock(groupMutex_);
    for (;;) {
      groupChanged_.wait(lock, [&] { return stopFlusher_ || !pending_.empty(); });
      if (pending_.empty()) return;
      std::vector<PendingChunk> group = std::move(pending_);
      pending_.clear();
      ++flushing_;
      lock.unlock();
      auto synced = repository_->syncChunkFiles();
      auto settle = [&](PendingChunk& c) {
        Result<StoredChunk> outcome = Fail(Error("unset"));
        if (!synced) {
          repository_->discardChunkFile(c.prepared);
          outcome = Fail(Errorf("der chunk konnte nicht geschrieben werden: {}",
                                Errorf("die daten konnten nicht dauerhaft gesichert werden: {}", synced.error())));
        } else {
          outcome = repository_->placeChunkFile(c.id, c.prepared);
          if (outcome) {
            groupedChunksPlaced_.store(true);
            count(*outcome, c.logicalLength, c.storedLength);
          }
        }
        c.done(std::move(outcome));
      };
      // A rename each: a large group is shared between a few threads, as the file system takes
      // renames in different directories side by side.
      const size_t placers = std::min<size_t>(kPlacerThreads, group.size() / kChunksPerPlacer);
      if (placers <= 1) {
        for (auto& c : group) settle(c);
      } else {
        std::atomic<size_t> next{0};
        auto place = [&] {
          for (size_t i; (i = next.fetch_add(1)) < group.size();) settle(group[i]);
        };
        std::vector<std::thread> helpers;
        for (size_t t = 1; t < placers; ++t) helpers.emplace_back(place);
        place();
        for (auto& t : helpers) t.join();
      }
      lock.lock();
      --flushing_;
      groupChanged_.notify_all();
    }
  }

  void stopFlusher() {
    {
      std::lock_guard lock(groupMutex_);
      stopFlusher_ = true;
      groupChanged_.notify_all();
    }
    if (flusher_.joinable()) flusher_.join();
  }

  // The fields before the entries, as every manifest of this session has them.
  void completeHead(Manifest& m) const {
    m.ManifestVersion = kManifestVersion;
    m.BackupID = backupID_;
    if (m.ChainID.empty()) m.ChainID = backupID_;
    if (m.BackupType.empty()) m.BackupType = std::string(kBackupTypeFull);
    if (m.ConsistencyLevel.empty()) m.ConsistencyLevel = std::string(kConsistencyCrashConsistent);
  }

  // Bytes that are not UTF-8 would be written as U+FFFD escapes and never hash the same again.
  void reportLossy(const std::vector<LossyText>& lossy) const {
    for (const auto& l : lossy) {
      logger_.Warn("ein name ist kein gültiges UTF-8 und wurde mit ersatzzeichen abgelegt",
                   {logging::Str("feld", l.Field), logging::Str("name", l.Sanitized)});
    }
  }

  // A failed write of the working copy reads as a failed store of the manifest.
  Status streamed(Status st) const {
    if (st || !spoolError_) return st;
    return Fail(Errorf("das manifest konnte nicht abgelegt werden: {}",
                       Errorf("die daten konnten nicht geschrieben werden: {}", *spoolError_)));
  }

  std::string spoolPath() const { return JoinPath({repository_->stagingPath(sessionID_), "manifest"}); }

  void closeSpool() {
    if (spool_ >= 0) (void)repository_->files().Close(spool_);
    spool_ = -1;
  }

  void finish() {
    closeSpool();
    {
      std::lock_guard lock(statisticsMutex_);
      isClosed_ = true;
    }
    if (auto st = repository_->files().Remove(repository_->journalPath(sessionID_)); !st && st.error().Errno() != ENOENT) {
      logger_.Warn("das journal konnte nicht entfernt werden", {logging::Err(st.error())});
    }
    std::error_code ec;
    std::filesystem::remove_all(repository_->stagingPath(sessionID_), ec);
    if (ec) {
      logger_.Warn("das arbeitsverzeichnis konnte nicht entfernt werden",
                   {logging::Err(Error::FromErrno(ec.value(), "remove " + repository_->stagingPath(sessionID_)))});
    }
  }

  std::shared_ptr<LocalRepository> repository_;
  std::string sessionID_;
  std::string backupID_;
  Time startedAt_;
  mutable std::mutex statisticsMutex_;
  SessionStatistics statistics_;
  bool isClosed_ = false;
  logging::Logger logger_;

  static constexpr size_t kPlacerThreads = 8;
  static constexpr size_t kChunksPerPlacer = 64;
  std::mutex groupMutex_;
  std::condition_variable groupChanged_;
  std::vector<PendingChunk> pending_;
  int flushing_ = 0;
  bool stopFlusher_ = false;
  std::atomic<bool> groupedChunksPlaced_{false};
  std::thread flusher_;

  // The manifest written entry by entry (BeginEntries).
  Manifest streamHead_;
  int spool_ = -1;
  std::optional<Error> spoolError_;
  std::unique_ptr<ManifestStream> stream_;
  bool streamSealed_ = false;
};

}  // namespace

Result<std::unique_ptr<Writer>> LocalRepository::BeginBackup(const Context&, std::string_view backupID) {
  VANTREL_TRY(validateBackupIdentifier(backupID));
  VANTREL_ASSIGN_OR_RETURN(bool exists, manifestExists(manifestPath(backupID)));
  if (exists) return Fail(Errorf("zu der kennung {} existiert bereits ein backup", backupID));
  if (!IsWritable()) return Fail(Error("das repository wurde nur lesend geöffnet und kann nicht beschrieben werden"));
  Time now = timeSource_->Now().UTC();
  VANTREL_TRY(ensureDirectory(stagingPath(backupID)));
  auto writer = std::make_unique<localWriter>(shared_from_this(), std::string(backupID), now);
  VANTREL_TRY(writer->writeJournal("open"));
  logger_.Info("schreibsession geöffnet", {logging::Str("backup_id", std::string(backupID)),
                                           logging::Str("session_id", std::string(backupID))});
  return std::unique_ptr<Writer>(std::move(writer));
}

}  // namespace vantrel::repository
