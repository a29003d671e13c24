#include "verification/verifier.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "backupengine/engine.h"
#include "backupengine/errors.h"
#include "core/files.h"
#include "core/threads.h"
#include "crypto/hash.h"
#include "repository/catalog.h"
#include "repository/chunk.h"
#include "verification/environment.h"

namespace vantrel::verification {

namespace {

constexpr size_t kMaximumPaths = 5;
constexpr size_t kMaximumCatalogBytes = 256u << 20;

void checkManifest(const repository::Manifest& m, Report& report) {
  if (!m.Complete) {
    report.Add("BACKUP_INCOMPLETE", kSeverityMissing,
               "Das Backup traegt keinen Abschlussvermerk und ist damit unvollstaendig.");
  }
  if (!m.Entries || m.Entries->empty()) {
    report.Add("MANIFEST_EMPTY", kSeverityWarning, "Das Backup enthaelt keine Objekte.");
    return;
  }
  int64_t withoutChunks = 0;
  for (const auto& e : *m.Entries) {
    if (e.EntryType == "file" && e.SizeBytes > 0 && e.Chunks.empty()) ++withoutChunks;
  }
  if (withoutChunks > 0) {
    report.Add("ENTRIES_WITHOUT_CHUNKS", kSeverityCorruption,
               fmt::format("{} Eintraege nennen eine Groesse, aber keine Bloecke. Das Manifest beschreibt Daten, die es "
                           "nicht gibt.",
                           withoutChunks));
  }
}

// Opens chunks whose reference carries no stored digest: the only proof of such a chunk is that
// it opens to a plaintext whose SHA-256 is its identifier.
class PlaintextChecker {
 public:
  PlaintextChecker(const repository::Manifest& m, const repository::LocalRepository& repo,
                   std::shared_ptr<const crypto::SecretStore> secrets)
      : manifest_(m), repo_(repo), secrets_(std::move(secrets)) {}

  // Ok(true) when the stored bytes open to the chunk, Ok(false) when they are damaged; an error
  // when the chunk cannot be opened for a reason that is not the chunk's (no data key).
  Result<bool> Matches(const repository::ChunkReference& ref, std::string_view stored) {
    if (ref.Length < 0 || ref.Length > repository::kMaximumChunkLength) return false;
    if (!transformer_) {
      const bool encrypted = manifest_.RecordsEncryption();
      std::string key;
      if (encrypted) {
        if (!secrets_) return Fail(Errorf("{}: das backup ist verschlüsselt", backupengine::ErrEncryptionWithoutKeyStore));
        backupengine::SecretStoreSealer sealer(secrets_);
        VANTREL_ASSIGN_OR_RETURN(key, repo_.LoadDataKey(Context::Background(), sealer));
      }
      VANTREL_ASSIGN_OR_RETURN(transformer_, repository::NewRestoreTransformer(key, encrypted));
    }
    const std::string id = ref.ID.Text();
    auto plain = transformer_->RestoreChunk(stored, id, ref.Length);
    return plain && crypto::Sha256Hex(*plain) == id;
  }

 private:
  const repository::Manifest& manifest_;
  const repository::LocalRepository& repo_;
  std::shared_ptr<const crypto::SecretStore> secrets_;
  std::unique_ptr<repository::ChunkTransformer> transformer_;
};

// The first reference of every distinct chunk, in manifest order, with the path that named it first.
struct DistinctChunk {
  const repository::ChunkReference* ref;
  const std::string* path;
};

// Chunks are checked on this many threads: a cold read of one file per chunk waits on the disk,
// and only several reads in flight keep it busy (a single reader took about three times as long
// as sha256sum on eight processes over the same files).
constexpr size_t kChunkReaders = 8;

enum class ChunkState : uint8_t { kSound, kMissing, kCorrupted };

// Checks chunks [index taken from next) until none are left, a reader meets a failure of the
// environment (kept in failure; the others stop) or the context ends.
struct ChunkCheck {
  ChunkCheck(const Context& c, const repository::LocalRepository& r, const repository::Manifest& m,
             const std::shared_ptr<const crypto::SecretStore>& s, std::string_view t,
             const std::vector<DistinctChunk>& d, std::vector<ChunkState>& out)
      : ctx(c), repo(r), manifest(m), secrets(s), type(t), distinct(d), states(out) {}

  const Context& ctx;
  const repository::LocalRepository& repo;
  const repository::Manifest& manifest;
  const std::shared_ptr<const crypto::SecretStore>& secrets;
  std::string_view type;
  const std::vector<DistinctChunk>& distinct;
  std::vector<ChunkState>& states;

  std::atomic<size_t> next{0};
  std::atomic<int64_t> bytesRead{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> cancelled{false};
  std::mutex failureMutex;
  std::optional<Error> failure;

  void fail(Error err) {
    std::lock_guard lock(failureMutex);
    if (!failure) failure = std::move(err);
    stop = true;
  }

  void read() {
    PlaintextChecker plaintext(manifest, repo, secrets);
    std::string stored;
    int64_t bytes = 0;
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) break;
      if (ctx.Done()) {
        cancelled = true;
        stop = true;
        break;
      }
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= distinct.size()) break;
      const DistinctChunk& c = distinct[i];
      const std::string id = c.ref->ID.Text();
      if (type == kTypeChunkPresence) {
        auto has = repo.HasChunk(ctx, id);
        if (!has) {
          if (isEnvironmentFailure(has.error())) {
            fail(has.error());
            break;
          }
          states[i] = ChunkState::kMissing;
        } else if (!*has) {
          states[i] = ChunkState::kMissing;
        }
        continue;
      }
      const std::string expected = c.ref->StoredDigest.empty() ? std::string() : c.ref->StoredDigest.Text();
      auto st = repo.ReadStoredChunkInto(ctx, id, expected, stored);
      if (!st) {
        if (st.error().Is(repository::ErrChunkCorrupted)) {
          states[i] = ChunkState::kCorrupted;
        } else if (isEnvironmentFailure(st.error())) {
          fail(st.error());
          break;
        } else {
          states[i] = ChunkState::kMissing;
        }
        continue;
      }
      bytes += static_cast<int64_t>(stored.size());
      if (expected.empty()) {
        auto matches = plaintext.Matches(*c.ref, stored);
        if (!matches) {
          fail(matches.error());
          break;
        }
        if (!*matches) {
          repo.logger().Error("beschädigter chunk erkannt", {logging::Str("chunk_id", id)});
          states[i] = ChunkState::kCorrupted;
        }
      }
    }
    bytesRead += bytes;
  }
};

Status checkChunks(const Context& ctx, const repository::LocalRepository& repo, const repository::Manifest& m,
                   const std::shared_ptr<const crypto::SecretStore>& secrets, std::string_view type, Report& report) {
  std::vector<DistinctChunk> distinct;
  if (m.Entries) {
    std::unordered_set<std::string> seen;
    for (const auto& e : *m.Entries) {
      for (const auto& ref : e.Chunks) {
        if (seen.insert(ref.ID.Text()).second) distinct.push_back({&ref, &e.Path});
      }
    }
  }
  report.ChunksChecked = static_cast<int64_t>(distinct.size());
  std::vector<ChunkState> states(distinct.size(), ChunkState::kSound);
  ChunkCheck check(ctx, repo, m, secrets, type, distinct, states);
  RunOnThreads(std::min(kChunkReaders, std::max<size_t>(1, distinct.size())), [&check] { check.read(); });
  // What was counted stays counted, also when the check stopped early: a stopped check reports
  // the chunks it found missing and the bytes it read, just without a verdict.
  report.BytesRead += check.bytesRead.load();
  // Counted in manifest order, so that the named paths are the first ones whatever thread read them.
  std::vector<std::string> missingPaths, corruptedPaths;
  for (size_t i = 0; i < distinct.size(); ++i) {
    if (states[i] == ChunkState::kMissing) {
      ++report.ChunksMissing;
      if (missingPaths.size() < kMaximumPaths) missingPaths.push_back(*distinct[i].path);
    } else if (states[i] == ChunkState::kCorrupted) {
      ++report.ChunksCorrupted;
      if (corruptedPaths.size() < kMaximumPaths) corruptedPaths.push_back(*distinct[i].path);
    }
  }
  if (check.failure) return Fail(std::move(*check.failure));
  if (check.cancelled) {
    report.Add("VERIFICATION_CANCELLED", kSeverityWarning, "Die Pruefung wurde abgebrochen und ist damit ohne Aussage.");
    return Ok();
  }
  if (report.ChunksMissing > 0) {
    report.Add("CHUNKS_MISSING", kSeverityMissing,
               fmt::format("{} von {} Bloecken fehlen im Repository.", report.ChunksMissing, report.ChunksChecked),
               formatAffectedPaths(missingPaths, report.ChunksMissing));
  }
  if (report.ChunksCorrupted > 0) {
    report.Add("CHUNKS_CORRUPTED", kSeverityCorruption,
               fmt::format("{} von {} Bloecken sind beschaedigt: Ihr Inhalt passt nicht zu ihrer Pruefsumme. Der "
                           "Datentraeger ist verdaechtig.",
                           report.ChunksCorrupted, report.ChunksChecked),
               formatAffectedPaths(corruptedPaths, report.ChunksCorrupted));
  }
  return Ok();
}

// True when the repository's catalog is readable and no longer lists the backup: a deletion
// through the repository removes the catalog row with the manifest, while a manifest that went
// missing on its own leaves its row behind.
bool removedByDeletion(const repository::LocalRepository& repo, std::string_view backupID) {
  auto raw = ReadFile(repo.catalogPath(), kMaximumCatalogBytes);
  if (!raw) return false;
  auto catalog = repository::decodeCatalog(*raw);
  if (!catalog || catalog->RepositoryID != repo.Descriptor().RepositoryID) return false;
  for (const auto& e : catalog->Entries) {
    if (e.BackupID == backupID) return false;
  }
  return true;
}

}  // namespace

Result<Report> Verifier::VerifyBackup(const Context& ctx, std::string_view backupID, std::string_view type) const {
  const auto start = std::chrono::steady_clock::now();
  Report report = startReport(backupID, type);
  auto manifest = repository_->ReadManifest(ctx, backupID);
  if (!manifest) {
    if (isEnvironmentFailure(manifest.error())) return Fail(manifest.error());
    report.Add("MANIFEST_UNREADABLE", kSeverityMissing,
               "Das Manifest ist nicht lesbar. Ohne es ist nicht feststellbar, was gesichert wurde.",
               manifest.error().Message());
    finalizeReport(report, start);
    return report;
  }
  checkManifest(*manifest, report);
  if (type == kTypeChunkPresence || type == kTypeChunkIntegrity) {
    VANTREL_TRY(checkChunks(ctx, *repository_, *manifest, secretStore_, type, report));
  }
  finalizeReport(report, start);
  return report;
}

Result<Report> Verifier::VerifyChain(const Context& ctx, std::string_view backupID) const {
  const auto start = std::chrono::steady_clock::now();
  Report report = startReport(backupID, kTypeChain);
  std::unordered_set<std::string> visited;
  std::string current(backupID);
  bool selfContainedChild = false;
  for (int step = 0; step < kMaximumChainSteps; ++step) {
    if (!visited.insert(current).second) {
      report.Add("CHAIN_CYCLE", kSeverityCorruption, "Die Sicherungskette verweist im Kreis.", current);
      break;
    }
    auto manifest = repository_->ReadManifest(ctx, current);
    if (!manifest) {
      if (isEnvironmentFailure(manifest.error())) return Fail(manifest.error());
      // A member restorable on its own does not need the parent that a deletion took away.
      if (step > 0 && selfContainedChild && manifest.error().Is(repository::ErrBackupNotInRepository) &&
          removedByDeletion(*repository_, current)) {
        break;
      }
      report.Add("CHAIN_BROKEN", kSeverityMissing,
                 fmt::format("Das Elternbackup {} der Kette fehlt. Die Kette ist unterbrochen.", current), current);
      break;
    }
    ++report.ChainLength;
    if (!manifest->Complete) {
      report.Add("CHAIN_MEMBER_INCOMPLETE", kSeverityMissing,
                 fmt::format("Das Backup {} in der Kette traegt keinen Abschlussvermerk.", current), current);
    }
    if (manifest->ParentBackupID.empty()) break;
    selfContainedChild = manifest->SelfContainedRestore;
    current = manifest->ParentBackupID;
  }
  finalizeReport(report, start);
  return report;
}

}  // namespace vantrel::verification
