// The write session: journal, chunk statistics and the commit that makes a backup exist.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/directory_open.h"
#include "core/files.h"
#include "core/hold.h"
#include "core/text.h"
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

// Whether the session may still put something where others rely on it: the execution's hold
// (claimed work another instance may take over) and the repository lock on disk.
Status stillHeld(const Context& ctx, const LocalRepository& repo) {
  VANTREL_TRY(CheckHold(ctx));
  return repo.checkLockHeld();
}

class localWriter final : public Writer {
 public:
  localWriter(std::shared_ptr<LocalRepository> repo, std::string id, Time startedAt,
              LocalRepository::SessionTally begunAs)
      : repository_(std::move(repo)),
        sessionID_(id),
        backupID_(std::move(id)),
        startedAt_(startedAt),
        begunAs_(begunAs),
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

  // Ends a session that could not begin: its journal goes, nothing else was made.
  void withdrawJournal() {
    {
      std::lock_guard lock(statisticsMutex_);
      isClosed_ = true;
    }
    endSession();
    if (auto st = repository_->files().Remove(repository_->journalPath(sessionID_)); !st && st.error().Errno() != ENOENT) {
      logger_.Warn("das journal konnte nicht entfernt werden", {logging::Err(st.error())});
    }
  }

  ~localWriter() override {
    stopFlusher();
    closeSpool();
    endSession();
  }

  Status Abort(const Context& ctx) override {
    WaitForStoredChunks();
    SessionStatistics stats;
    std::vector<HexDigest> stored;
    {
      std::lock_guard lock(statisticsMutex_);
      if (isClosed_) return Ok();
      stats = statistics_;
      stored = std::move(storedChunks_);
      storedChunks_.clear();
    }
    logger_.Warn("schreibsession abgebrochen", {logging::Int("chunks_written", stats.ChunksWritten)});
    if (manifestMayRemain_) {
      // Its manifest names these chunks; the journal lets the next writable open complete it.
      logger_.Warn("die blöcke der sitzung bleiben, da ihr manifest nicht zurückgenommen werden konnte",
                   {logging::Int("chunks", static_cast<int64_t>(stored.size()))});
    } else {
      freeStoredChunks(ctx, stored);
    }
    finish(/*keepJournal=*/manifestMayRemain_);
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

  Status Commit(const Context& ctx, Manifest* manifest) override {
    // Stores still in their group count towards the manifest's statistics.
    WaitForStoredChunks();
    SessionStatistics stats;
    {
      std::lock_guard lock(statisticsMutex_);
      if (isClosed_) return Fail(Error(ErrSessionClosed));
      stats = statistics_;
    }
    if (manifest == nullptr) return Fail(Error("ohne manifest kann kein backup abgeschlossen werden"));
    if (manifestMayRemain_) {
      return Fail(Errorf("{}: das manifest eines gescheiterten abschlusses liegt noch an seinem platz",
                         ErrSessionClosed));
    }
    if (auto st = stillHeld(ctx, *repository_); !st) {
      return lose(Errorf("das manifest wurde nicht abgelegt: {}", st.error()));
    }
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
    // Asked once the manifest is durable in its temporary file, right before it appears: a
    // session paused until its work was taken over, or whose lock was removed, puts nothing there.
    std::optional<Error> refused;
    auto guard = [&]() -> Status {
      auto st = stillHeld(ctx, *repository_);
      if (!st) refused = st.error();
      return st;
    };
    Status placed = Ok();
    if (stream_) {
      const int fd = std::exchange(spool_, -1);
      if (auto st = repository_->files().Chmod(fd, mode); !st) {
        (void)repository_->files().Close(fd);
        placed = Fail(Errorf("die dateirechte konnten nicht gesetzt werden: {}", st.error()));
      } else {
        placed = placeFileAtomicallyWith(repository_->files(), fd, spoolPath(), path, /*noReplace=*/true, guard);
      }
    } else {
      placed = repository_->writeFileAtomicallyStream(path, produce, mode, /*noReplace=*/true, guard);
    }
    if (auto st = placed; !st) {
      if (refused) return lose(Errorf("das manifest wurde nicht abgelegt: {}", *refused));
      if (encodeError) return Fail(*encodeError);
      if (const auto* inPlace = st.error().As<PlacedNotDurable>()) withdrawManifest(path, *inPlace);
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
    // The backup exists from here on. Its row is derived from the manifest and written under the
    // repository lock, which alone keeps other writers out, so a hold that lapsed meanwhile does
    // not hold it back. A row that could not be written keeps the journal, and the next writable
    // open adds it.
    CatalogEntry row = catalogEntryFromManifest(m);
    if (stream_) {
      row.ChunkCount = stream_->ChunkCount();
      row.EntryCount = static_cast<int>(stream_->EntryCount());
    }
    bool rowPending = false;
    if (auto st = repository_->appendToCatalog(std::move(row)); !st) {
      rowPending = true;
      logger_.Error("der katalog konnte nicht aktualisiert werden; das backup ist dennoch vollständig",
                    {logging::Err(st.error()), logging::Bool("zeile_folgt_beim_naechsten_oeffnen", true)});
    }
    finish(/*keepJournal=*/rowPending);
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
    count(chunkID, stored, logicalLength, static_cast<int64_t>(transformed.size()));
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
      count(chunkID, existing, logicalLength, storedLength);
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

  void count(std::string_view chunkID, const StoredChunk& stored, int64_t logicalLength, int64_t storedLength) {
    std::lock_guard lock(statisticsMutex_);
    statistics_.LogicalBytes += logicalLength;
    if (stored.NewlyStored) {
      statistics_.ChunksWritten += 1;
      statistics_.StoredBytes += storedLength;
      storedChunks_.emplace_back(chunkID);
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
            count(c.id, *outcome, c.logicalLength, c.storedLength);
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

  // Ends a session that may no longer write: nothing more is put into the repository, journal and
  // working directory included; the next writable open clears them away (recoverEndedSessions).
  Status lose(Error err) {
    closeSpool();
    {
      std::lock_guard lock(statisticsMutex_);
      isClosed_ = true;
      storedChunks_.clear();
    }
    endSession();
    logger_.Error("die schreibsession darf nicht mehr schreiben und endet ohne backup", {logging::Err(err)});
    return Fail(std::move(err));
  }

  void endSession() {
    if (!std::exchange(ended_, true)) repository_->noteSessionEnded();
  }

  // A failed commit whose manifest was put in place (only the flush of its directory failed) takes
  // it back, durably, before its abort may give back the chunks it names. What cannot be taken
  // back stays with its chunks, and the journal ("committing") has the next writable open complete
  // the backup instead. Only the file this session placed is removed.
  void withdrawManifest(const std::string& path, const PlacedNotDurable& placed) {
    auto withdrawn = [&]() -> Status {
      if (!placed.Identified) return Fail(Error("die datei an seinem platz liess sich nicht als die eigene erkennen"));
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return Fail(Error::FromErrno(errno, "lstat " + path));
      } else if (static_cast<uint64_t>(st.st_dev) != placed.Device || static_cast<uint64_t>(st.st_ino) != placed.Inode) {
        return Fail(Error("an seinem platz liegt eine andere datei"));
      } else {
        if (repository_->Descriptor().Immutable) (void)releaseManifestFile(path);
        VANTREL_TRY(repository_->files().Remove(path));
      }
      return repository_->syncDirectory(DirName(path));
    }();
    if (withdrawn) {
      logger_.Warn("das manifest des gescheiterten abschlusses wurde zurückgenommen");
      return;
    }
    manifestMayRemain_ = true;
    logger_.Error("das manifest des gescheiterten abschlusses liess sich nicht zurücknehmen; es bleibt mit seinen "
                  "blöcken, und die nächste öffnung zum schreiben schliesst das backup ab",
                  {logging::Err(withdrawn.error())});
  }

  // The chunks this session stored go with its abort when nothing else can need them. Under the
  // lock no other writer exists, and each of them was absent when this session looked, so no
  // intact manifest names it. The lock does not keep out the other sessions of its own holder, which
  // may have found them stored and named them: with another session of this instance begun or open
  // during this one's life, and when the hold or the lock is gone (another writer may be deduplicating
  // against them), they stay for the pruning of a retention application.
  void freeStoredChunks(const Context& ctx, const std::vector<HexDigest>& stored) {
    if (stored.empty()) return;
    const LocalRepository::SessionTally now = repository_->sessionTally();
    const bool alone = begunAs_.Open == 1 && now.Open == 1 && now.Begun == begunAs_.Begun;
    auto held = alone ? stillHeld(ctx, *repository_) : Status(Ok());
    if (!alone || !held) {
      logger_.Info("die abgelegten blöcke der sitzung bleiben bis zur nächsten bereinigung",
                   {logging::Int("chunks", static_cast<int64_t>(stored.size())),
                    logging::Str("grund", alone ? held.error().Message() : "weitere schreibsitzungen liefen daneben")});
      return;
    }
    const bool immutable = repository_->Descriptor().Immutable;
    int64_t removed = 0;
    int64_t bytes = 0;
    for (size_t i = 0; i < stored.size(); ++i) {
      // Asked again now and then: an abort of a large session takes a while.
      if (i > 0 && i % 256 == 0) {
        if (auto st = stillHeld(ctx, *repository_); !st) {
          logger_.Info("die übrigen blöcke der sitzung bleiben bis zur nächsten bereinigung", {logging::Err(st.error())});
          break;
        }
      }
      auto path = repository_->chunkPath(stored[i].Text());
      if (!path) continue;
      struct stat st {};
      if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (immutable) (void)releaseManifestFile(*path);
      if (auto gone = repository_->files().Remove(*path); !gone) {
        if (gone.error().Errno() == ENOENT) continue;
        logger_.Warn("ein block der abgebrochenen sitzung konnte nicht entfernt werden; er bleibt bis zur nächsten bereinigung",
                     {logging::Err(gone.error())});
        break;
      }
      ++removed;
      bytes += static_cast<int64_t>(st.st_size);
    }
    logger_.Info("die blöcke der abgebrochenen sitzung wurden entfernt",
                 {logging::Int("chunks", removed), logging::Int("freigegebene_bytes", bytes)});
  }

  // The working directory goes first: the journal names it, so one left behind by a failure here
  // is still cleared by the next writable open. keepJournal leaves the journal to that open.
  void finish(bool keepJournal = false) {
    closeSpool();
    {
      std::lock_guard lock(statisticsMutex_);
      isClosed_ = true;
      storedChunks_.clear();
    }
    endSession();
    if (auto st = repository_->removeStaging(sessionID_); !st) {
      logger_.Warn("das arbeitsverzeichnis konnte nicht entfernt werden", {logging::Err(st.error())});
      return;
    }
    if (keepJournal) return;
    if (auto st = repository_->files().Remove(repository_->journalPath(sessionID_)); !st && st.error().Errno() != ENOENT) {
      logger_.Warn("das journal konnte nicht entfernt werden", {logging::Err(st.error())});
    }
  }

  std::shared_ptr<LocalRepository> repository_;
  std::string sessionID_;
  std::string backupID_;
  Time startedAt_;
  LocalRepository::SessionTally begunAs_;
  bool ended_ = false;  // the repository counts this session as ended
  mutable std::mutex statisticsMutex_;
  SessionStatistics statistics_;
  std::vector<HexDigest> storedChunks_;  // chunk files this session created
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
  // A failed commit could not take its manifest back durably (withdrawManifest): no chunk goes, the
  // journal stays.
  bool manifestMayRemain_ = false;
};

}  // namespace

Result<std::unique_ptr<Writer>> LocalRepository::BeginBackup(const Context&, std::string_view backupID) {
  VANTREL_TRY(validateBackupIdentifier(backupID));
  // Absent is the only lookup result that lets a new backup take the identifier.
  VANTREL_ASSIGN_OR_RETURN(bool exists, manifestExists(manifestPath(backupID)));
  if (exists) return Fail(Errorf("zu der kennung {} existiert bereits ein backup", backupID));
  if (!IsWritable()) return Fail(Error("das repository wurde nur lesend geöffnet und kann nicht beschrieben werden"));
  Time now = timeSource_->Now().UTC();
  auto writer = std::make_unique<localWriter>(shared_from_this(), std::string(backupID), now, noteSessionBegun());
  // The journal comes first: it is what names the working directory as this session's. The
  // directory is made anew, so that what the session removes at its end is only what it made.
  VANTREL_TRY(writer->writeJournal("open"));
  const std::string staging = stagingPath(backupID);
  if (auto made = files_->Mkdir(staging, 0700); !made) {
    writer->withdrawJournal();
    if (made.error().Errno() == EEXIST) {
      return Fail(Errorf("das arbeitsverzeichnis {} besteht bereits und gehört keiner neuen schreibsession",
                         Quote(staging)));
    }
    return Fail(Errorf("das verzeichnis {} konnte nicht angelegt werden: {}", Quote(staging), made.error()));
  }
  logger_.Info("schreibsession geöffnet", {logging::Str("backup_id", std::string(backupID)),
                                           logging::Str("session_id", std::string(backupID))});
  return std::unique_ptr<Writer>(std::move(writer));
}

namespace {

// The names in a directory, read before anything in it is removed; none when it cannot be read.
// The directory itself may be a link (journals/ or staging/ on another disk).
std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(directory, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

bool isSymbolicLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Status LocalRepository::removeStaging(std::string_view sessionID) const {
  const std::string staging = JoinPath({rootPath_, "staging"});
  const std::string shown = stagingPath(sessionID);
  VANTREL_TRY(validateBackupIdentifier(sessionID));
  // The staging directory is entered as it is laid out, also through a link; below it nothing is
  // followed.
  UniqueFd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::FromErrno(errno, "open " + staging));
  }
  const std::string name(sessionID);
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::FromErrno(errno, "stat " + shown));
  }
  // A session makes a directory there and nothing else.
  if (!S_ISDIR(st.st_mode)) {
    return Fail(Errorf("{} ist kein arbeitsverzeichnis einer schreibsession und bleibt", Quote(shown)));
  }
  return RemoveTreeAt(dir.get(), name, shown);
}

void LocalRepository::recoverEndedSessions() {
  // Called under a lock just taken: every journal and working directory belongs to a session that
  // ended without closing (a process that died, a session that lost its hold), never to a running
  // one. A session's own entries are its journal, journals/<id>.journal.json, and the working
  // directory that the journal names, staging/<id>. Whatever else lies in the two directories
  // stays: they may be links to a disk the operator shares with other data.
  constexpr std::string_view kSuffix = ".journal.json";
  const std::string journals = JoinPath({rootPath_, "journals"});
  const std::string staging = JoinPath({rootPath_, "staging"});
  std::set<std::string> journaled;
  std::vector<std::string> foreignJournals;
  for (const std::string& name : namesIn(journals)) {
    const std::string sessionID =
        HasSuffix(name, kSuffix) ? name.substr(0, name.size() - kSuffix.size()) : std::string();
    struct stat st {};
    if (sessionID.empty() || !validateBackupIdentifier(sessionID) ||
        ::lstat(journalPath(sessionID).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      foreignJournals.push_back(name);
      continue;
    }
    journaled.insert(sessionID);
    sessionJournal journal;
    if (auto raw = ReadFile(journalPath(sessionID), 1 << 20); !raw || !json::DecodeLenient(*raw, journal)) {
      journal.State.clear();
    }
    // A commit that put its manifest in place made the backup; what it had left to do is done here.
    std::string outcome = "verworfen";
    bool rowPending = false;
    if (journal.State == "committing") {
      if (auto manifest = ReadManifest(Context::Background(), sessionID)) {
        outcome = "abgeschlossen";
        if (descriptor_.Immutable) {
          if (auto st = setImmutableFlag(manifestPath(sessionID), true); !st) {
            logger_.Warn("das manifest konnte nicht gegen löschung geschützt werden; es gilt nur der schutz durch diese software",
                         {logging::Err("grund", st.error())});
          }
        }
        auto catalog = Catalog(Context::Background());
        const bool listed = catalog && std::any_of(catalog->Entries.begin(), catalog->Entries.end(),
                                                   [&](const CatalogEntry& e) { return e.BackupID == sessionID; });
        if (!listed) {
          if (auto st = appendToCatalog(*manifest); !st) {
            // The journal stays, so that the next writable open tries again.
            rowPending = true;
            logger_.Error("der katalog konnte nicht aktualisiert werden; das backup ist dennoch vollständig",
                          {logging::Str("backup_id", sessionID), logging::Err(st.error())});
          }
        }
      }
    }
    // The working directory first: a journal left after a failure here gets its turn again.
    if (auto st = removeStaging(sessionID); !st) {
      logger_.Warn("das arbeitsverzeichnis einer beendeten sitzung konnte nicht entfernt werden",
                   {logging::Str("session_id", sessionID), logging::Err(st.error())});
      continue;
    }
    if (rowPending) continue;
    if (auto st = files_->Remove(journalPath(sessionID)); !st && st.error().Errno() != ENOENT) {
      logger_.Warn("das journal einer beendeten sitzung konnte nicht entfernt werden",
                   {logging::Str("session_id", sessionID), logging::Err(st.error())});
      continue;
    }
    logger_.Info("eine beendete schreibsession wurde aufgeräumt",
                 {logging::Str("session_id", sessionID), logging::Str("zustand", journal.State),
                  logging::Str("ergebnis", outcome)});
  }
  // A working directory that no journal names is no session's: a session writes its journal
  // before it makes the directory, and removes the directory before the journal.
  std::vector<std::string> foreignStaging;
  for (const std::string& name : namesIn(staging)) {
    if (!journaled.contains(name)) foreignStaging.push_back(name);
  }
  auto report = [&](const std::string& directory, std::vector<std::string>& names) {
    if (names.empty()) return;
    std::sort(names.begin(), names.end());
    constexpr size_t kShown = 10;
    std::string shown;
    for (size_t i = 0; i < names.size() && i < kShown; ++i) shown += (i ? ", " : "") + Quote(names[i]);
    if (names.size() > kShown) shown += ", …";
    logger_.Warn("einträge, die keiner schreibsession gehören, bleiben unberührt",
                 {logging::Str("verzeichnis", directory), logging::Bool("verweis", isSymbolicLink(directory)),
                  logging::Int("anzahl", static_cast<int64_t>(names.size())), logging::Str("eintraege", shown)});
  };
  report(journals, foreignJournals);
  report(staging, foreignStaging);
}

}  // namespace vantrel::repository
