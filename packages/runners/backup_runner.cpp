#include "runners/backup_runner.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/allocator.h"
#include "core/files.h"
#include "core/text.h"

namespace vantrel::runners {
namespace {

class FileReader final : public ratelimit::Reader {
 public:
  FileReader(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ratelimit::ReadResult Read(char* buffer, size_t length) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buffer, length);
      if (n > 0) return {static_cast<size_t>(n), std::nullopt};
      if (n == 0) return {0, Error(ratelimit::ErrEndOfInput)};
      if (errno == EINTR) continue;
      return {0, Error::FromErrno(errno, "read " + path_)};
    }
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

// Files opened before the engine starts, at most this many below the soft open-file limit: the
// rest of the process (sockets, the repository, the engine's threads) needs handles too.
constexpr rlim_t kReservedHandles = 256;

// The engine's sources, each built when the engine reaches it, so the run never holds a source list
// beside the inventory. Positions are those of the entries added, in order.
class RunnerSources final : public backupengine::SourceFeed {
 public:
  RunnerSources(const std::vector<DiscoveredEntry>& entries, const ChangeSet* changes, std::string sourceRoot)
      : entries_(entries), changes_(changes), sourceRoot_(std::move(sourceRoot)) {}

  const DiscoveredEntry& EntryAt(size_t i) const { return changes_ ? *changes_->Decisions[i].Entry : entries_[i]; }
  const repository::ManifestEntry* ParentEntryOf(size_t i) const {
    return changes_ ? changes_->Decisions[i].ParentEntry : nullptr;
  }
  const DiscoveredEntry& EntryOfSource(size_t pos) const { return EntryAt(picked_[pos]); }
  // Entry i becomes the next source, with the file already opened for it, if any.
  void Add(size_t i, std::unique_ptr<ratelimit::Reader> reader) {
    picked_.push_back(i);
    readers_.push_back(std::move(reader));
  }

  size_t Count() const override { return picked_.size(); }
  backupengine::BackupSource Next(size_t pos) override {
    const size_t i = picked_[pos];
    const DiscoveredEntry& e = EntryAt(i);
    backupengine::BackupSource s;
    s.Path = e.RelativePath;
    s.EntryType = e.EntryType;
    s.ModifiedAt = e.ModifiedAt;
    s.Mode = e.Mode;
    if (e.EntryType == kEntryTypeSymlink) {
      s.LinkTarget = e.LinkTarget;
    } else if (e.EntryType == kEntryTypeFile) {
      s.SizeBytes = e.SizeBytes;
      if (const auto* parentEntry = ParentEntryOf(i); parentEntry != nullptr) {
        // Carried over by reference: the parent manifest outlives the engine's run.
        s.ReusedFrom = parentEntry;
      } else if (readers_[pos]) {
        s.Reader = std::shared_ptr<ratelimit::Reader>(std::move(readers_[pos]));
      } else {
        // Past the open-file limit: opened when the engine reaches it.
        s.OpenReader = [path = e.AbsolutePath, followLink = e.AbsolutePath == sourceRoot_] {
          return openSourceFile(path, followLink);
        };
      }
    }
    return s;
  }

 private:
  const std::vector<DiscoveredEntry>& entries_;
  const ChangeSet* changes_;
  std::string sourceRoot_;
  std::vector<size_t> picked_;                                // source position -> entry
  std::vector<std::unique_ptr<ratelimit::Reader>> readers_;  // by source position; null: not opened
};

size_t eagerOpenBudget() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return lim.rlim_cur > kReservedHandles ? static_cast<size_t>(lim.rlim_cur - kReservedHandles) : 0;
}


bool isOutOfHandles(const Error& err) { return err.Errno() == EMFILE || err.Errno() == ENFILE; }

// The first files to read, opened before the engine starts, at most `budget` of them. The opens
// are spread over a few threads (one after another they held back the engine's start by half a
// second for 23,000 files); the constructor returns once all are done. Results are taken in
// order, so problems and the open-file limit come out as if the files were opened one by one.
class UpFrontOpener {
 public:
  using Opened = std::optional<Result<std::unique_ptr<ratelimit::Reader>>>;

  UpFrontOpener(const RunnerSources& feed, size_t entryCount, size_t budget, const std::string& sourceRoot) {
    for (size_t i = 0; i < entryCount && toOpen_.size() < budget; ++i) {
      const DiscoveredEntry& e = feed.EntryAt(i);
      if (e.EntryType == kEntryTypeFile && feed.ParentEntryOf(i) == nullptr) toOpen_.push_back(i);
    }
    opened_.resize(toOpen_.size());
    constexpr size_t kOpeners = 8;
    std::atomic<size_t> nextOpen{0};
    std::atomic<bool> limitHit{false};
    auto openSome = [&] {
      for (size_t first; !limitHit.load(std::memory_order_relaxed) &&
                         (first = nextOpen.fetch_add(kOpenStep)) < toOpen_.size();) {
        for (size_t k = first; k < std::min(first + kOpenStep, toOpen_.size()); ++k) {
          const DiscoveredEntry& e = feed.EntryAt(toOpen_[k]);
          auto r = openSourceFile(e.AbsolutePath, e.AbsolutePath == sourceRoot);
          if (!r && isOutOfHandles(r.error())) limitHit.store(true);
          opened_[k].emplace(std::move(r));
        }
      }
    };
    std::vector<std::jthread> openers;
    for (size_t t = 1; t < std::min(kOpeners, toOpen_.size() / kOpenStep); ++t) openers.emplace_back(openSome);
    openSome();
  }

  // Entry i's file, when it was among those opened up front; nullopt otherwise. Entries are asked
  // for in increasing order.
  Opened Take(size_t i) {
    if (taken_ < toOpen_.size() && toOpen_[taken_] == i) return std::move(opened_[taken_++]);
    return std::nullopt;
  }

 private:
  static constexpr size_t kOpenStep = 64;
  std::vector<size_t> toOpen_;
  std::vector<Opened> opened_;
  size_t taken_ = 0;
};

DiscoveryProblem openProblem(const std::string& path, const Error& err) {
  return DiscoveryProblem{path, "Die Datei konnte beim Sichern nicht geöffnet werden: " + err.Message(),
                          err.Errno() == EACCES || err.Errno() == EPERM, false};
}

// Adds the entries to the feed, counts them into result, and returns the files that could not be
// opened. Past the budget or the first refusal for want of handles, files are opened when the
// engine reaches them (one opened meanwhile by another thread is closed again).
std::vector<DiscoveryProblem> addSources(RunnerSources& feed, size_t entryCount, UpFrontOpener& opener,
                                         BackupRunResult& result) {
  std::vector<DiscoveryProblem> problems;
  bool deferRest = false;
  for (size_t i = 0; i < entryCount; ++i) {
    const DiscoveredEntry& e = feed.EntryAt(i);
    std::unique_ptr<ratelimit::Reader> reader;
    if (e.EntryType == kEntryTypeDirectory) {
      ++result.DirectoriesRecorded;
    } else if (e.EntryType == kEntryTypeSymlink) {
      ++result.SymlinksRecorded;
    } else if (e.EntryType == kEntryTypeFile) {
      if (feed.ParentEntryOf(i) == nullptr) {
        UpFrontOpener::Opened r = opener.Take(i);
        if (!deferRest && r) {
          if (*r) {
            reader = std::move(**r);
          } else if (isOutOfHandles(r->error())) {
            deferRest = true;
          } else {
            problems.push_back(openProblem(e.AbsolutePath, r->error()));
            continue;
          }
        } else {
          deferRest = true;
        }
      }
      ++result.FilesBackedUp;
    } else {
      continue;
    }
    feed.Add(i, std::move(reader));
  }
  return problems;
}

// Files opened late that could not be opened are problems like those found before, in order.
void mergeLateProblems(const RunnerSources& feed, const backupengine::BackupResult& backup,
                       std::vector<DiscoveryProblem>& openProblems, BackupRunResult& result) {
  if (backup.SkippedSources.empty()) return;
  std::vector<DiscoveryProblem> late;
  for (const auto& skipped : backup.SkippedSources) {
    late.push_back(openProblem(feed.EntryOfSource(skipped.Index).AbsolutePath, skipped.Cause));
    --result.FilesBackedUp;
  }
  std::vector<DiscoveryProblem> merged;
  merged.reserve(openProblems.size() + late.size());
  std::merge(openProblems.begin(), openProblems.end(), late.begin(), late.end(), std::back_inserter(merged),
             [](const DiscoveryProblem& a, const DiscoveryProblem& b) { return a.Path < b.Path; });
  openProblems = std::move(merged);
}

void logBackupStart(const logging::Logger& logger, const BackupRunOptions& options, const BackupRunResult& result,
                    size_t entryCount, int64_t totalBytes) {
  logger.Info("sicherung gestartet",
              {logging::Str("backup_id", options.BackupID), logging::Str("quelle", options.SourcePath),
               logging::Str("art", result.BackupType), logging::Int("objekte", static_cast<int64_t>(entryCount)),
               logging::Int("bytes", totalBytes)});
  if (result.Changes) {
    logger.Info("änderungserkennung abgeschlossen",
                {logging::Str("elternbackup", result.Changes->ParentBackupID),
                 logging::Int("geaenderte_dateien", result.Changes->ChangedFileCount()),
                 logging::Int("uebernommene_dateien", result.Changes->ReusedFileCount()),
                 logging::Int("geloeschte_objekte", static_cast<int64_t>(result.Changes->DeletedPaths.size())),
                 logging::Int("zu_lesende_bytes", result.Changes->BytesToRead())});
  }
}

void logBackupOutcome(const logging::Logger& logger, const BackupRunOptions& options, const BackupRunResult& result) {
  const int dataLoss = result.DataLossProblemCount();
  if (dataLoss == 0) {
    logger.Info("sicherung abgeschlossen",
                {logging::Str("backup_id", options.BackupID), logging::Int("dateien", result.FilesBackedUp),
                 logging::Int("bytes", result.Progress.BytesProcessed),
                 logging::Str("dauer", FormatDuration(result.Duration))});
  } else {
    logger.Warn("sicherung teilweise fehlgeschlagen",
                {logging::Str("backup_id", options.BackupID), logging::Int("gesicherte_dateien", result.FilesBackedUp),
                 logging::Int("uebergangene_objekte", dataLoss),
                 logging::Int("ohne_sicherbaren_inhalt", static_cast<int64_t>(result.Problems.size()) - dataLoss)});
  }
}
}  // namespace

Result<std::unique_ptr<ratelimit::Reader>> openSourceFile(const std::string& path, bool followLink) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (!followLink) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno(errno, "fstat " + path));
  if (!S_ISREG(st.st_mode)) return Fail(Error("open " + path + ": keine reguläre Datei"));
  // Non-blocking only guarded the open against FIFOs; regular files read the same either way.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return std::unique_ptr<ratelimit::Reader>(std::make_unique<FileReader>(std::move(owned), path));
}

int BackupRunResult::DataLossProblemCount() const {
  return static_cast<int>(
      std::count_if(Problems.begin(), Problems.end(), [](const DiscoveryProblem& p) { return p.IsDataLoss(); }));
}

std::map<std::string, int64_t> countFileExtensions(const std::vector<DiscoveredEntry>& entries) {
  std::map<std::string, int64_t> counts;
  for (const auto& e : entries) {
    if (e.EntryType != kEntryTypeFile) continue;
    std::string_view last = e.RelativePath;
    if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
    auto dot = last.rfind('.');
    std::string ext = dot == std::string_view::npos ? std::string() : ToLower(last.substr(dot));
    ++counts[ext.empty() ? "(ohne)" : ext];
  }
  if (counts.size() <= 20) return counts;
  return keepMostFrequentExtensions(counts);
}

std::map<std::string, int64_t> keepMostFrequentExtensions(const std::map<std::string, int64_t>& counts) {
  std::vector<std::pair<std::string, int64_t>> ranked(counts.begin(), counts.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::map<std::string, int64_t> kept;
  int64_t others = 0;
  for (size_t i = 0; i < ranked.size(); ++i) {
    if (i < 20) {
      kept[ranked[i].first] = ranked[i].second;
    } else {
      others += ranked[i].second;
    }
  }
  if (others > 0) kept["(weitere)"] = others;
  return kept;
}

Result<repository::Manifest> BackupRunner::resolveParentManifest(const Context& ctx, const BackupRunOptions& options,
                                                                 std::string_view hostname) const {
  if (options.ParentBackupID.empty()) {
    return FindParentBackup(ctx, *engine.targetRepository, options.SourcePath, hostname);
  }
  auto m = engine.targetRepository->ReadManifest(ctx, options.ParentBackupID);
  if (!m) {
    return Fail(Errorf("das angegebene elternbackup {} konnte nicht gelesen werden: {}", options.ParentBackupID,
                       m.error()));
  }
  if (!m->Complete) {
    return Fail(Errorf("{}: das angegebene backup {} ist unvollständig", ErrNoParentBackup, options.ParentBackupID));
  }
  return m;
}

namespace {

// The parent's manifest, read and checked on a thread of its own while the tree is walked: the two
// wait on different parts of the disk. The destructor joins the thread on every path.
class ParentManifestReader {
 public:
  ParentManifestReader(const BackupRunner& runner, const Context& ctx, const BackupRunOptions& options,
                       std::string hostname)
      : thread_([this, &runner, &ctx, &options, hostname = std::move(hostname)] {
          result_.emplace(runner.resolveParentManifest(ctx, options, hostname));
        }) {}
  ParentManifestReader(const ParentManifestReader&) = delete;
  ParentManifestReader& operator=(const ParentManifestReader&) = delete;

  Result<repository::Manifest> Take() {
    thread_.join();
    return std::move(*result_);
  }

 private:
  std::optional<Result<repository::Manifest>> result_;
  std::jthread thread_;
};

}  // namespace

Result<BackupRunResult> BackupRunner::RunBackup(const Context& ctx, BackupRunOptions options) const {
  const auto start = std::chrono::steady_clock::now();
  RaiseOpenFileLimit();
  LimitAllocatorArenas();
  // The lists built before the engine runs (the inventory, the parent's entries, the decisions)
  // are copied and freed in blocks of megabytes; mapped apart, such a block goes back to the
  // system when it is freed instead of staying beside what follows.
  MapBlocksFrom(size_t{1} << 20);

  options.Discovery.IncludeDirectories = true;
  const SystemInformation system = CollectSystemInformation();
  // A failure of the walk still comes before one of the parent.
  std::optional<ParentManifestReader> parentReader;
  if (options.Incremental) parentReader.emplace(*this, ctx, options, system.Hostname);

  VANTREL_ASSIGN_OR_RETURN(DiscoveryResult inventory, Discover(options.SourcePath, options.Discovery));
  if (options.AbortOnUnreadable && inventory.DataLossProblemCount() > 0) {
    return Fail(Errorf("{} ({} objekte betroffen)", ErrBackupAborted, inventory.DataLossProblemCount()));
  }
  if (inventory.Entries.empty()) return Fail(Error("die quelle enthält keine sicherbaren objekte"));
  BackupRunResult result;
  result.BackupID = options.BackupID;
  std::string chainID = options.ChainID;
  std::string parentID = options.ParentBackupID;
  // The inventory's entries move into the change decisions (decision i is entry i), so the
  // extensions are counted first.
  std::map<std::string, int64_t> extensions = countFileExtensions(inventory.Entries);
  const size_t entryCount = inventory.Entries.size();
  if (options.Incremental) {
    VANTREL_ASSIGN_OR_RETURN(repository::Manifest parent, parentReader->Take());
    result.ParentManifest = std::make_shared<const repository::Manifest>(std::move(parent));
    result.Changes = DetectChanges(std::move(inventory.Entries), result.ParentManifest.get());
    chainID = result.ParentManifest->ChainID.empty() ? result.ParentManifest->BackupID : result.ParentManifest->ChainID;
    parentID = result.ParentManifest->BackupID;
    result.BackupType = "incremental";
  } else {
    result.BackupType = "full";
  }
  logBackupStart(logger, options, result, entryCount, inventory.TotalBytes);
  result.ExtensionDistribution = std::move(extensions);

  // The source itself is followed when it is a single file named by a link; nothing below it is.
  auto absSource = AbsPath(options.SourcePath);
  const std::string sourceRoot = absSource ? CleanPath(*absSource) : std::string();
  RunnerSources feed(inventory.Entries, result.Changes ? &*result.Changes : nullptr, sourceRoot);
  std::vector<DiscoveryProblem> openProblems;
  {
    UpFrontOpener opener(feed, entryCount, eagerOpenBudget(), sourceRoot);
    openProblems = addSources(feed, entryCount, opener, result);
  }

  backupengine::BackupRequest request;
  request.BackupID = options.BackupID;
  request.ChainID = chainID;
  request.ParentBackupID = parentID;
  request.BackupType = result.BackupType;
  request.Source = repository::SourceInformation{"filesystem", options.SourcePath, options.SourceName,
                                                 system.Hostname, system.Platform, {}};
  request.CompressionLevel = options.CompressionLevel;
  request.Encrypt = options.EncryptionEnabled;
  request.OnProgress = options.Progress;
  request.CreatedByVersion = options.CreatedByVersion;
  request.Limiter = options.Limiter;
  request.Parent = result.ParentManifest.get();

  // The engine's chunk buffers (up to 4 MiB and their transforms, reused by its pool) come from
  // the arenas again: mapping each afresh costs more time than it saves memory.
  MapBlocksFrom(size_t{8} << 20);
  VANTREL_ASSIGN_OR_RETURN(backupengine::BackupResult backup, engine.Backup(ctx, feed, request));
  mergeLateProblems(feed, backup, openProblems, result);

  result.Progress = backup.Progress;
  result.Problems = std::move(inventory.Problems);
  result.Problems.insert(result.Problems.end(), openProblems.begin(), openProblems.end());
  result.Duration = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  logBackupOutcome(logger, options, result);
  return result;
}

}  // namespace vantrel::runners
