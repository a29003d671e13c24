#include "verification/restore_tester.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "runners/restore_runner.h"
#include "backupengine/engine.h"
#include "core/files.h"
#include "core/durations.h"
#include "core/text.h"
#include "crypto/hash.h"
#include "verification/environment.h"

namespace vantrel::verification {

namespace {

constexpr size_t kMaximumNamedPaths = 5;

std::string baseDirectory(const std::string& workingDirectory) {
  if (!workingDirectory.empty()) return workingDirectory;
  const char* tmp = ::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

Status removeContents(int dirfd, const std::string& where) {
  int listfd = ::dup(dirfd);
  if (listfd < 0) return Fail(Error::FromErrno(errno, "dup " + where));
  DIR* d = ::fdopendir(listfd);
  if (d == nullptr) {
    int err = errno;
    ::close(listfd);
    return Fail(Error::FromErrno(err, "opendir " + where));
  }
  std::vector<std::pair<std::string, unsigned char>> names;  // name, entry type
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name, e->d_type);
  }
  ::closedir(d);
  for (const auto& [name, type] : names) {
    const std::string path = where + "/" + name;
    // The entry's type spares the inode read of every file, as rm does; only directories and
    // entries of unknown type are looked at.
    if (type != DT_DIR && type != DT_UNKNOWN) {
      if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) return Fail(Error::FromErrno(errno, "unlink " + path));
    }
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Error::FromErrno(errno, "stat " + path));
    }
    if (S_ISDIR(st.st_mode)) {
      int child = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return Fail(Error::FromErrno(errno, "open " + path));
      // A directory restored read-only keeps its entries unless it is made writable first.
      if ((st.st_mode & 0700) != 0700) (void)::fchmod(child, 0700);
      Status inner = removeContents(child, path);
      ::close(child);
      VANTREL_TRY(inner);
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return Fail(Error::FromErrno(errno, "rmdir " + path));
      }
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(Error::FromErrno(errno, "unlink " + path));
    }
  }
  return Ok();
}

// Scratch directories of processes that no longer exist (killed before they could clean up).
// The name carries the owner's process id; only our own user's directories are touched.
void sweepAbandonedScratch(const std::string& base, const logging::Logger& logger) {
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return;
  std::vector<std::string> abandoned;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kScratchPrefix)) continue;
    std::string_view rest = name.substr(kScratchPrefix.size());
    size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos) continue;
    pid_t pid = 0;
    bool digits = true;
    for (char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9') digits = false;
      else pid = pid * 10 + (c - '0');
    }
    if (!digits || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    const std::string path = JoinPath({base, std::string(name)});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    abandoned.push_back(path);
  }
  ::closedir(d);
  for (const std::string& path : abandoned) {
    if (auto st = removeTree(path); !st) {
      logger.Error("das wegwerfziel konnte nicht geraeumt werden",
                   {logging::Str("pfad", path), logging::Str("grund", st.error().Message())});
    }
  }
}

}  // namespace

Result<int64_t> availableBytes(const std::string& directory) {
  struct statvfs s {};
  if (::statvfs(directory.c_str(), &s) != 0) return Fail(Error::FromErrno(errno, "statvfs " + directory));
  return static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_frsize);
}

Status removeTree(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Error::FromErrno(errno, "unlink " + path));
      return Ok();
    }
    return Fail(Error::FromErrno(errno, "open " + path));
  }
  (void)::fchmod(fd, 0700);
  Status inner = removeContents(fd, path);
  ::close(fd);
  VANTREL_TRY(inner);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Fail(Error::FromErrno(errno, "rmdir " + path));
  return Ok();
}

bool matchesPrefix(std::string_view path, std::string_view prefix) {
  if (prefix.empty()) return true;
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (path == prefix) return true;
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

Result<std::string> hashFileContent(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  crypto::Sha256Hasher hasher;
  std::string buf(1u << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno(err, "read " + path));
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return hasher.FinalHex();
}

namespace {

// Compares the restored files with their recorded content hashes; an environment failure while
// reading them is returned, anything else is counted against the backup.
Status compareRestoredFiles(const Context& ctx, const repository::Manifest& m, const std::string& scratch,
                            std::string_view prefix, RestoreTestReport& report) {
  std::vector<std::string> missing, mismatched;
  int64_t missingCount = 0;
  if (m.Entries) {
    for (const auto& e : *m.Entries) {
      if (ctx.Done()) {
        report.Add("TEST_CANCELLED", kSeverityWarning, "Der Test wurde abgebrochen und ist damit ohne Aussage.");
        return Ok();
      }
      if (e.EntryType != "file" || !matchesPrefix(e.Path, prefix) || e.ContentHash.empty()) continue;
      auto hash = hashFileContent(JoinPath({scratch, e.Path}));
      if (!hash) {
        if (isEnvironmentFailure(hash.error())) return Fail(hash.error());
        ++missingCount;
        if (missing.size() < kMaximumNamedPaths) missing.push_back(e.Path);
        continue;
      }
      ++report.FilesCompared;
      if (*hash != e.ContentHash.Text()) {
        ++report.FilesMismatched;
        if (mismatched.size() < kMaximumNamedPaths) mismatched.push_back(e.Path);
      }
    }
  }
  report.ChunksMissing = missingCount;
  if (missingCount > 0) {
    report.Add("RESTORED_FILE_MISSING", kSeverityMissing,
               fmt::format("{} Dateien fehlen nach der Wiederherstellung, obwohl sie im Manifest stehen.", missingCount),
               formatAffectedPaths(missing, missingCount));
  }
  if (report.FilesMismatched > 0) {
    report.Add("CONTENT_MISMATCH", kSeverityCorruption,
               fmt::format("{} von {} Dateien weichen nach der Wiederherstellung von ihrem urspruenglichen Inhalt ab. "
                           "Das Backup ist nicht vertrauenswuerdig.",
                           report.FilesMismatched, report.FilesCompared),
               formatAffectedPaths(mismatched, report.FilesMismatched));
  }
  if (report.FilesCompared == 0 && report.FilesRestored > 0) {
    report.Add("NO_CONTENT_HASHES", kSeverityWarning,
               "Das Manifest enthaelt keine Inhaltspruefsummen. Die Wiederherstellung lief durch, ihr Ergebnis liess "
               "sich aber nicht gegen das Original vergleichen.");
  }
  if (report.WasPartialTest) {
    report.Add("PARTIAL_TEST", kSeverityInformation,
               fmt::format("Geprueft wurde nur der Teilbaum {}. Ein Teiltest belegt nicht die Wiederherstellbarkeit des "
                           "gesamten Backups.",
                           Quote(report.TestedPathPrefix)));
  }
  return Ok();
}

int64_t bytesToRestore(const repository::Manifest& m, std::string_view prefix) {
  int64_t total = 0;
  if (!m.Entries) return 0;
  for (const auto& e : *m.Entries) {
    if (e.EntryType == "file" && e.SizeBytes > 0 && matchesPrefix(e.Path, prefix)) total += e.SizeBytes;
  }
  return total;
}

}  // namespace

Result<RestoreTestReport> RestoreTester::RunTest(const Context& ctx, std::string_view backupID,
                                                 std::string_view pathPrefix, const std::string& workingDirectory,
                                                 bool keepScratch) const {
  const auto start = std::chrono::steady_clock::now();
  RestoreTestReport report;
  static_cast<Report&>(report) = startReport(backupID, kTypeRestoreTest);
  report.WasPartialTest = !pathPrefix.empty();
  report.TestedPathPrefix = std::string(pathPrefix);

  const std::string base = baseDirectory(workingDirectory);
  sweepAbandonedScratch(base, logger);
  std::string scratch = JoinPath({base, fmt::format("{}{}-XXXXXX", kScratchPrefix, ::getpid())});
  if (::mkdtemp(scratch.data()) == nullptr) {
    return Fail(Errorf("das wegwerfziel konnte nicht angelegt werden: {}", Error::FromErrno(errno, "mkdir " + scratch)));
  }
  struct Cleanup {
    const RestoreTester& t;
    const std::string& path;
    bool keep;
    ~Cleanup() {
      if (keep) return;
      if (auto st = removeTree(path); !st) {
        t.logger.Error("das wegwerfziel konnte nicht geraeumt werden",
                       {logging::Str("pfad", path), logging::Str("grund", st.error().Message())});
      }
    }
  } cleanup{*this, scratch, keepScratch};

  auto manifest = repository->ReadManifest(ctx, backupID);
  if (!manifest) {
    if (isEnvironmentFailure(manifest.error())) return Fail(manifest.error());
    report.Add("MANIFEST_UNREADABLE", kSeverityMissing, "Das Manifest ist nicht lesbar; ein Test ist nicht moeglich.",
               manifest.error().Message());
    finalizeReport(report, start);
    return report;
  }
  // A restore that runs out of space fails half-way and proves nothing; the shortage is this
  // machine's, not the backup's.
  const int64_t needed = bytesToRestore(*manifest, pathPrefix);
  auto available = freeSpace ? freeSpace(scratch) : availableBytes(scratch);
  if (!available) return Fail(Errorf("der freie platz im wegwerfziel ist nicht feststellbar: {}", available.error()));
  if (*available < needed) {
    return Fail(Error(fmt::format("im wegwerfziel {} sind nur {} byte frei, der test braucht {} byte", scratch,
                                  *available, needed)));
  }

  logger.Info("wiederherstellungstest gestartet", {logging::Str("backup_id", backupID), logging::Str("wegwerfziel", scratch),
                                                   logging::Bool("teiltest", report.WasPartialTest)});
  runners::RestoreRunner runner{backupengine::NewEngine(repository, secretStore, logger.WithComponent("backup-engine")),
                              logger};
  runners::RestoreRunOptions options;
  options.BackupID = std::string(backupID);
  options.TargetPath = scratch;
  options.PathPrefix = std::string(pathPrefix);
  options.OverwriteExisting = false;
  options.RestorePermissions = true;
  auto restored = runner.RunRestore(ctx, options);
  if (!restored) {
    if (ctx.Done()) {
      report.Add("TEST_CANCELLED", kSeverityWarning, "Der Test wurde abgebrochen und ist damit ohne Aussage.");
    } else if (isEnvironmentFailure(restored.error())) {
      return Fail(Errorf("die wiederherstellung scheiterte an der umgebung: {}", restored.error()));
    } else {
      report.Add("RESTORE_FAILED", kSeverityCorruption,
                 "Die Wiederherstellung schlug fehl. Das Backup laesst sich nicht zurueckholen — unabhaengig davon, was "
                 "Manifest und Blockpruefung sagen.",
                 restored.error().Message());
    }
    finalizeReport(report, start);
    return report;
  }
  report.FilesRestored = restored->FilesRestored;
  report.BytesRestored = restored->BytesRestored;
  VANTREL_TRY(compareRestoredFiles(ctx, *manifest, scratch, pathPrefix, report));
  finalizeReport(report, start);
  if (report.IsClean() && report.FilesMismatched == 0) {
    const auto elapsed = RoundDuration(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1));
    logger.Info("wiederherstellungstest bestanden",
                {logging::Str("backup_id", backupID), logging::Int("dateien", report.FilesCompared),
                 logging::Str("dauer", FormatDuration(elapsed))});
  } else {
    logger.Error("wiederherstellungstest NICHT bestanden",
                 {logging::Str("backup_id", backupID), logging::Int("abweichend", report.FilesMismatched)});
  }
  return report;
}

}  // namespace vantrel::verification
