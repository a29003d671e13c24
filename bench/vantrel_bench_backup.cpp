// Drives the backup and restore runners the way the agent's commands will, for the side-by-side
// comparison in backup_compare.sh:
//
//   vantrel_bench_backup create  REPO
//   vantrel_bench_backup backup  REPO SOURCE BACKUP_ID [--incremental]
//   vantrel_bench_backup restore REPO BACKUP_ID TARGET
//
// Encryption is on (the 32-byte key comes from the file named by VANTREL_BENCH_KEY_FILE),
// compression "fast". Prints one line: seconds, bytes and counts. With VANTREL_BENCH_LOG set to a
// level ("info", "debug") the program's log lines go to standard error, with their times.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "backupengine/engine.h"
#include "core/files.h"
#include "crypto/secret_store.h"
#include "repository/create.h"
#include "repository/repository.h"
#include "runners/backup_runner.h"
#include "runners/restore_runner.h"

using namespace vantrel;

namespace {

// fail prints the message after the program name on standard error and returns 1, so each caller
// can hand its result straight back from main as the exit status.
int fail(const std::string& what) {
  std::fprintf(stderr, "vantrel_bench_backup: %s\n", what.c_str());
  return 1;
}

// loadStore wraps the key file in a local secret store with one key version, "bench", which is
// also the current version. An unset variable, an unreadable file or any size other than 32 bytes
// returns an error instead.
Result<std::shared_ptr<const crypto::SecretStore>> loadStore() {
  const char* path = std::getenv("VANTREL_BENCH_KEY_FILE");
  if (path == nullptr) return Fail(Error("VANTREL_BENCH_KEY_FILE is not set"));
  VANTREL_ASSIGN_OR_RETURN(std::string key, ReadFile(path));
  if (key.size() != 32) return Fail(Error("the key file must hold 32 bytes"));
  VANTREL_ASSIGN_OR_RETURN(auto store, crypto::NewLocalSecretStore({{"bench", key}}, "bench"));
  return std::shared_ptr<const crypto::SecretStore>(store);
}

logging::Logger benchLogger() {
  const char* level = std::getenv("VANTREL_BENCH_LOG");
  // An unset or empty VANTREL_BENCH_LOG gives a default-constructed Logger. Any other value is
  // passed as the level to a text logger on standard error.
  if (level == nullptr || *level == '\0') return logging::Logger();
  return logging::New(std::cerr, "vantrel_bench_backup", level, "text");
}

}  // namespace

int main(int argc, char** argv) {
  RaiseOpenFileLimit();
  // This check covers only the command and REPO. Backup and restore also need argc >= 5, checked
  // further down; with fewer arguments they fall through to the unknown-command failure.
  if (argc < 3) return fail("usage: create REPO | backup REPO SOURCE ID [--incremental] | restore REPO ID TARGET");
  const std::string command = argv[1];
  const std::string repoPath = argv[2];
  // create returns before loadStore, so making a repository needs no key file. The new repository
  // is not immutable.
  if (command == "create") {
    auto d = repository::CreateRepository(repoPath, repository::CreateOptions{.Name = "bench", .Immutable = false});
    return d ? 0 : fail(d.error().Message());
  }
  auto store = loadStore();
  if (!store) return fail(store.error().Message());
  const logging::Logger log = benchLogger();
  // Restore opens the repository read-only and backup opens it writable, matching what each runner
  // needs.
  const bool readOnly = command == "restore";
  auto repo = repository::Open(Context::Background(), repoPath, readOnly, log);
  if (!repo) return fail(repo.error().Message());
  backupengine::Engine engine = backupengine::NewEngine(*repo, *store, log);
  // The clock starts only after the repository is opened and the engine built, so the printed
  // seconds cover the backup or restore alone.
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  if (command == "backup" && argc >= 5) {
    runners::BackupRunOptions o;
    o.SourcePath = argv[3];
    o.BackupID = argv[4];
    o.SourceName = "bench";
    o.CompressionLevel = "fast";
    o.EncryptionEnabled = true;
    o.CreatedByVersion = "bench";
    // --incremental is recognised only as the fifth argument; anything else in that position
    // leaves Incremental false.
    o.Incremental = argc >= 6 && std::string(argv[5]) == "--incremental";
    runners::BackupRunner runner{engine, log};
    auto r = runner.RunBackup(Context::Background(), o);
    if (!r) return fail(r.error().Message());
    // The byte counters are cast to long long so that they match %lld whatever integer type the
    // Progress fields have.
    std::printf("seconds=%.3f files=%d read_bytes=%lld written_bytes=%lld reused_bytes=%lld problems=%zu\n", seconds(),
                r->FilesBackedUp, static_cast<long long>(r->Progress.BytesProcessed),
                static_cast<long long>(r->Progress.BytesWritten), static_cast<long long>(r->Progress.BytesReused),
                r->Problems.size());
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
    std::printf("seconds=%.3f files=%d bytes=%lld\n", seconds(), r->FilesRestored,
                static_cast<long long>(r->BytesRestored));
    return 0;
  }
  // This is reached for any unrecognised command, and also for backup or restore given fewer than
  // five arguments.
  return fail("unknown command " + command);
}
