#include "verification/restore_tester.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "runners/restore_runner.h"
#include "backupengine/engine.h"
#include "core/files.h"
#include "core/hold.h"
#include "core/durations.h"
#include "core/text.h"
#include "core/threads.h"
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

// The scratch tree is removed on this many threads: on a file system that frees (or discards)
// the blocks of every unlinked file before the unlink returns, one remover waits on the disk for
// each file, and only several unlinks in flight keep it busy (one thread took about three times
// as long as eight on a restored tree of 6,700 small files).
constexpr size_t kScratchRemovers = 8;

// Removes everything below the directory open at rootfd, on several threads: first every
// directory is emptied of all but its subdirectories (which are queued as they are found), then
// the directories go, the deepest first. A directory is reached from the root one component at a
// time without following a link, and made writable before anything in it is removed, so that
// read-only directories of a restore do not keep their entries.
class ScratchTreeRemoval {
 public:
  ScratchTreeRemoval(int rootfd, std::string rootPath) : rootfd_(rootfd), rootPath_(std::move(rootPath)) {}

  Status Run() {
    pending_.emplace_back();  // the root itself, by its empty relative path
    RunOnThreads(kScratchRemovers, [this] { emptyQueued(); });
    if (failure_) return Fail(*failure_);
    for (size_t depth = byDepth_.size(); depth-- > 1;) {
      const std::vector<std::string>& level = byDepth_[depth];
      std::atomic<size_t> next{0};
      RunOnThreads(std::min(kScratchRemovers, level.size()), [&] {
        for (size_t i = next.fetch_add(1); i < level.size() && !stop_.load(); i = next.fetch_add(1)) {
          if (auto st = removeEmptyDirectory(level[i]); !st) fail(st.error());
        }
      });
      if (failure_) return Fail(*failure_);
    }
    return Ok();
  }

 private:
  std::string pathOf(const std::string& rel) const { return rel.empty() ? rootPath_ : rootPath_ + "/" + rel; }

  void fail(Error err) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(err);
    stop_ = true;
    wake_.notify_all();
  }

  // The directory at rel (relative to the root, "" for the root), one component at a time.
  Result<UniqueFd> openBelowRoot(const std::string& rel) const {
    UniqueFd dir(::fcntl(rootfd_, F_DUPFD_CLOEXEC, 0));
    if (!dir) return Fail(Error::FromErrno(errno, "dup " + rootPath_));
    size_t start = 0;
    while (start < rel.size()) {
      size_t slash = rel.find('/', start);
      if (slash == std::string::npos) slash = rel.size();
      const std::string name = rel.substr(start, slash - start);
      UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return Fail(Error::FromErrno(errno, "open " + pathOf(rel.substr(0, slash))));
      dir = std::move(next);
      start = slash + 1;
    }
    return dir;
  }

  // Takes queued directories until every directory is emptied or a remover failed.
  void emptyQueued() {
    for (;;) {
      std::string rel;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_.load() || !pending_.empty() || busy_ == 0; });
        if (stop_.load() || pending_.empty()) return;
        rel = std::move(pending_.front());
        pending_.pop_front();
        ++busy_;
      }
      std::vector<std::string> subdirectories;
      Status st = emptyDirectory(rel, subdirectories);
      {
        std::lock_guard lock(mutex_);
        --busy_;
        if (!subdirectories.empty()) {
          const size_t depth = 1 + static_cast<size_t>(std::count(subdirectories[0].begin(), subdirectories[0].end(), '/'));
          if (byDepth_.size() <= depth) byDepth_.resize(depth + 1);
          for (auto& d : subdirectories) {
            byDepth_[depth].push_back(d);
            pending_.push_back(std::move(d));
          }
        }
      }
      wake_.notify_all();
      if (!st) {
        fail(st.error());
        return;
      }
    }
  }

  // Removes every entry of the directory but its subdirectories, which it names in subdirectories.
  Status emptyDirectory(const std::string& rel, std::vector<std::string>& subdirectories) {
    VANTREL_ASSIGN_OR_RETURN(UniqueFd fd, openBelowRoot(rel));
    const std::string where = pathOf(rel);
    if (!rel.empty()) {
      struct stat self {};
      if (::fstat(fd.get(), &self) == 0 && (self.st_mode & 0700) != 0700) (void)::fchmod(fd.get(), 0700);
    }
    int listfd = ::dup(fd.get());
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
      if (stop_.load()) return Ok();
      const std::string path = where + "/" + name;
      // The entry's type spares the inode read of every file, as rm does; only directories and
      // entries of unknown type are looked at.
      if (type != DT_DIR && type != DT_UNKNOWN) {
        if (::unlinkat(fd.get(), name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR) return Fail(Error::FromErrno(errno, "unlink " + path));
      }
      struct stat st {};
      if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return Fail(Error::FromErrno(errno, "stat " + path));
      }
      if (S_ISDIR(st.st_mode)) {
        subdirectories.push_back(rel.empty() ? name : rel + "/" + name);
      } else if (::unlinkat(fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        return Fail(Error::FromErrno(errno, "unlink " + path));
      }
    }
    return Ok();
  }

  Status removeEmptyDirectory(const std::string& rel) {
    const size_t slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    auto fd = openBelowRoot(parent);
    if (!fd) return Fail(fd.error());
    if (::unlinkat(fd->get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return Fail(Error::FromErrno(errno, "rmdir " + pathOf(rel)));
    }
    return Ok();
  }

  const int rootfd_;
  const std::string rootPath_;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  std::deque<std::string> pending_;  // directories still to empty, relative to the root
  std::vector<std::vector<std::string>> byDepth_;  // every directory below the root, by depth
  int busy_ = 0;  // directories being emptied
  std::optional<Error> failure_;
  std::atomic<bool> stop_{false};
};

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
  Status inner = ScratchTreeRemoval(fd, path).Run();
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

namespace {

// Read by read through the hasher; the buffer is the caller's, reused from file to file and never
// cleared, since every read overwrites what it hashes.
constexpr size_t kHashBufferBytes = 1u << 20;

Result<std::string> hashRestoredFileWith(const std::string& path, char* buffer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  crypto::Sha256Hasher hasher;
  for (;;) {
    ssize_t n = ::read(fd, buffer, kHashBufferBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno(err, "read " + path));
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buffer, static_cast<size_t>(n)));
  }
  ::close(fd);
  return hasher.FinalHex();
}

}  // namespace

Result<std::string> hashFileContent(const std::string& path) {
  std::unique_ptr<char[]> buffer(new char[kHashBufferBytes]);
  return hashRestoredFileWith(path, buffer.get());
}

namespace {

// The restored files are hashed on this many threads: hashing is as fast as reading from the page
// cache, and a file that is no longer cached waits on the disk, so one thread alone leaves both
// the cores and the disk mostly idle.
constexpr size_t kRestoredFileReaders = 8;

enum class RestoredFileState : uint8_t { kMatches, kMismatched, kMissing };

// Hashes files [index taken from next) until none are left, a reader meets a failure of the
// environment (the first in manifest order is kept; the others stop taking files) or the context
// ends.
struct RestoredFileComparison {
  RestoredFileComparison(const Context& c, const std::string& s, const std::vector<const repository::ManifestEntry*>& f)
      : ctx(c), scratch(s), files(f), states(f.size(), RestoredFileState::kMatches) {}

  const Context& ctx;
  const std::string& scratch;
  const std::vector<const repository::ManifestEntry*>& files;
  std::vector<RestoredFileState> states;

  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> cancelled{false};
  std::mutex failureMutex;
  size_t failureIndex = 0;
  std::optional<Error> failure;

  // Every file before index was handed out before it, so the lowest index is the failure that a
  // reader in manifest order would have met first.
  void fail(size_t index, Error err) {
    std::lock_guard lock(failureMutex);
    if (!failure || index < failureIndex) {
      failure = std::move(err);
      failureIndex = index;
    }
    stop = true;
  }

  void read() {
    std::unique_ptr<char[]> buffer(new char[kHashBufferBytes]);
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) break;
      if (ctx.Done()) {
        cancelled = true;
        stop = true;
        break;
      }
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= files.size()) break;
      auto hash = hashRestoredFileWith(JoinPath({scratch, files[i]->Path}), buffer.get());
      if (!hash) {
        if (isEnvironmentFailure(hash.error())) {
          fail(i, hash.error());
          break;
        }
        states[i] = RestoredFileState::kMissing;
        continue;
      }
      if (*hash != files[i]->ContentHash.Text()) states[i] = RestoredFileState::kMismatched;
    }
  }
};

}  // namespace

// Compares the restored files with their recorded content hashes; an environment failure while
// reading them is returned, anything else is counted against the backup.
Status compareRestoredFiles(const Context& ctx, const repository::Manifest& m, const std::string& scratch,
                            std::string_view prefix, RestoreTestReport& report) {
  std::vector<const repository::ManifestEntry*> files;
  if (m.Entries) {
    for (const auto& e : *m.Entries) {
      if (e.EntryType == "file" && matchesPrefix(e.Path, prefix) && !e.ContentHash.empty()) files.push_back(&e);
    }
  }
  RestoredFileComparison comparison(ctx, scratch, files);
  RunOnThreads(std::min(kRestoredFileReaders, std::max<size_t>(1, files.size())),
               [&comparison] { comparison.read(); });
  if (comparison.failure) return Fail(std::move(*comparison.failure));
  if (comparison.cancelled) {
    report.Add("TEST_CANCELLED", kSeverityWarning, "Der Test wurde abgebrochen und ist damit ohne Aussage.");
    return Ok();
  }
  // Counted in manifest order, so that the named paths are the first ones whatever thread read them.
  std::vector<std::string> missing, mismatched;
  int64_t missingCount = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    switch (comparison.states[i]) {
      case RestoredFileState::kMissing:
        ++missingCount;
        if (missing.size() < kMaximumNamedPaths) missing.push_back(files[i]->Path);
        break;
      case RestoredFileState::kMismatched:
        ++report.FilesCompared;
        ++report.FilesMismatched;
        if (mismatched.size() < kMaximumNamedPaths) mismatched.push_back(files[i]->Path);
        break;
      case RestoredFileState::kMatches:
        ++report.FilesCompared;
        break;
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

namespace {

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
    // A test that lost its hold was stopped too: it says nothing about the backup.
    if (ctx.Done() || restored.error().Is(ErrHoldLost)) {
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
