// The program behind testing/crash-test: drives the backup and restore runners on a local
// repository the way the agent's commands do, checks a repository with its own integrity scan,
// and writes reproducible file contents.
//
//   vantrel_crash_driver create  REPO
//   vantrel_crash_driver backup  REPO SOURCE BACKUP_ID [--incremental]
//   vantrel_crash_driver restore REPO BACKUP_ID TARGET
//   vantrel_crash_driver check   REPO       scan with content checks; exit 3 on damage
//   vantrel_crash_driver list    REPO       committed backups, one per line
//   vantrel_crash_driver fill    FILE SIZE SEED
//
// Backups are encrypted with the 32-byte key in the file named by VANTREL_CRASH_KEY_FILE and
// compressed "fast".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "backupengine/engine.h"
#include "core/files.h"
#include "crypto/secret_store.h"
#include "repository/catalog.h"
#include "repository/create.h"
#include "repository/repository.h"
#include "repository/scan.h"
#include "runners/backup_runner.h"
#include "runners/restore_runner.h"

using namespace vantrel;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "vantrel_crash_driver: %s\n", what.c_str());
  return 1;
}

Result<std::shared_ptr<const crypto::SecretStore>> loadStore() {
  const char* path = std::getenv("VANTREL_CRASH_KEY_FILE");
  if (path == nullptr) return Fail(Error("VANTREL_CRASH_KEY_FILE is not set"));
  VANTREL_ASSIGN_OR_RETURN(std::string key, ReadFile(path));
  if (key.size() != 32) return Fail(Error("the key file must hold 32 bytes"));
  VANTREL_ASSIGN_OR_RETURN(auto store, crypto::NewLocalSecretStore({{"crash", key}}, "crash"));
  return std::shared_ptr<const crypto::SecretStore>(store);
}

// Bytes that compress in some stretches and not in others, the same for the same seed.
int fill(const std::string& path, long long size, unsigned long long seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  unsigned long long x = seed * 0x9E3779B97F4A7C15ULL + 1;
  std::string block;
  long long written = 0;
  while (written < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const size_t n = static_cast<size_t>(std::min<long long>(size - written, 4096));
    block.assign(n, static_cast<char>('a' + x % 26));
    if (x % 3 != 0) {
      // Mixed, so that no block repeats a shifted copy of the one before.
      unsigned long long y = (x ^ (x >> 31)) * 0xBF58476D1CE4E5B9ULL + written;
      for (auto& c : block) {
        y ^= y << 13;
        y ^= y >> 7;
        y ^= y << 17;
        c = static_cast<char>(y);
      }
    }
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += static_cast<long long>(n);
  }
  return out ? 0 : fail("cannot write " + path);
}

// The integrity scan with content checks. Chunks that no manifest references are what a killed
// backup leaves and are fine; anything that makes a committed backup unrestorable is not.
int check(const std::shared_ptr<repository::LocalRepository>& repo) {
  auto report = repo->Scan(Context::Background(), /*verifyContents=*/true, nullptr);
  if (!report) return fail("scan: " + report.error().Message());
  auto ids = repo->ListManifestBackupIDs();
  if (!ids) return fail("list: " + ids.error().Message());
  auto catalog = repo->Catalog(Context::Background());
  if (!catalog) return fail("catalog: " + catalog.error().Message());
  std::printf("backups=%d healthy=%d chunks=%lld bytes=%lld missing=%lld corrupted=%lld orphaned=%lld "
              "catalog_rows=%zu manifests=%zu\n",
              report->BackupsChecked, report->BackupsHealthy, static_cast<long long>(report->ChunksChecked),
              static_cast<long long>(report->BytesChecked), static_cast<long long>(report->MissingChunks),
              static_cast<long long>(report->CorruptedChunks), static_cast<long long>(report->OrphanedChunks),
              catalog->Entries.size(), ids->size());
  bool damaged = report->MissingChunks != 0 || report->CorruptedChunks != 0 || !report->AffectedBackupIDs.empty() ||
                 report->BackupsHealthy != report->BackupsChecked;
  for (const auto& f : report->Findings) {
    if (f.Severity == repository::kFindingCritical) damaged = true;
    std::printf("finding %s %s %s: %s\n", f.Severity.c_str(), f.BackupID.c_str(), f.ChunkIdentifier.c_str(),
                f.Message.c_str());
  }
  return damaged ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  RaiseOpenFileLimit();
  if (argc < 3) return fail("usage: create|backup|restore|check|list|fill ...");
  const std::string command = argv[1];
  if (command == "fill" && argc == 5) return fill(argv[2], std::atoll(argv[3]), std::strtoull(argv[4], nullptr, 10));
  const std::string repoPath = argv[2];
  if (command == "create") {
    auto d = repository::CreateRepository(repoPath, repository::CreateOptions{.Name = "crash", .Immutable = false});
    return d ? 0 : fail(d.error().Message());
  }
  const logging::Logger log;
  const bool readOnly = command != "backup";
  auto repo = repository::Open(Context::Background(), repoPath, readOnly, log);
  if (!repo) return fail(repo.error().Message());
  if (command == "check") return check(*repo);
  if (command == "list") {
    auto ids = (*repo)->ListManifestBackupIDs();
    if (!ids) return fail(ids.error().Message());
    for (const auto& id : *ids) std::printf("%s\n", id.c_str());
    return 0;
  }
  auto store = loadStore();
  if (!store) return fail(store.error().Message());
  backupengine::Engine engine = backupengine::NewEngine(*repo, *store, log);
  if (command == "backup" && argc >= 5) {
    runners::BackupRunOptions o;
    o.SourcePath = argv[3];
    o.BackupID = argv[4];
    o.SourceName = "crash";
    o.CompressionLevel = "fast";
    o.EncryptionEnabled = true;
    o.CreatedByVersion = "crash-test";
    o.Incremental = argc >= 6 && std::string(argv[5]) == "--incremental";
    runners::BackupRunner runner{engine, log};
    auto r = runner.RunBackup(Context::Background(), o);
    if (!r) return fail(r.error().Message());
    if (!r->Problems.empty()) return fail("backup with problems: " + std::to_string(r->Problems.size()));
    return 0;
  }
  if (command == "restore" && argc >= 5) {
    runners::RestoreRunOptions o;
    o.BackupID = argv[3];
    o.TargetPath = argv[4];
    o.RestorePermissions = true;
    runners::RestoreRunner runner{engine, log};
    auto r = runner.RunRestore(Context::Background(), o);
    if (!r) return fail(r.error().Message());
    return 0;
  }
  return fail("unknown command " + command);
}
