#include "runners/restore_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/allocator.h"
#include "core/encoding.h"
#include "core/directory_open.h"
#include "core/files.h"
#include "core/random.h"
#include "core/text.h"
#include "runners/errors.h"

namespace vantrel::runners {
namespace {

// Files restored at once; their flushes are shared (one flush of the file system for all files
// written while the previous one ran).
constexpr int kFileWorkers = 32;

std::vector<std::string> componentsOf(std::string_view relative) {
  std::vector<std::string> out;
  const std::string clean = CleanPath(relative);
  if (clean == ".") return out;
  size_t start = 0;
  while (start <= clean.size()) {
    size_t slash = clean.find('/', start);
    if (slash == std::string::npos) slash = clean.size();
    if (slash > start) out.push_back(clean.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Opens component `i` below dirfd, the directory that the components before it lead to, without
// following a symbolic link; a missing directory is created (0755) when asked.
Result<UniqueFd> openComponent(int dirfd, const std::vector<std::string>& comps, size_t i, bool create) {
  auto walked = [&] {
    std::string w;
    for (size_t k = 0; k <= i; ++k) w += (k == 0 ? "" : "/") + comps[k];
    return w;
  };
  const std::string& c = comps[i];
  if (c.find('\0') != std::string::npos || c == "..") return Fail(Error::FromErrno(EINVAL, "openat " + walked()));
  if (create && ::mkdirat(dirfd, c.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno(errno, "mkdir " + walked()));
  }
  int next = ::openat(dirfd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (next < 0) return Fail(Error::FromErrno(errno, "openat " + walked()));
  return UniqueFd(next);
}

// Writes a restored file. A large file's pages are sent to the disk while it is still being written:
// left to the final flush, all of them would only start then, after the whole file was read.
class FdSink final : public backupengine::ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(errno, "write"));
      }
      done += static_cast<size_t>(n);
    }
    written_ += static_cast<off_t>(done);
    while (written_ - started_ >= kWritebackStep) {
      // Start this step's writeback and wait for the step before, so at most two steps are dirty.
      // Only a hint: the flush before the rename still makes the file durable.
      ::sync_file_range(fd_, started_, kWritebackStep, SYNC_FILE_RANGE_WRITE);
      if (started_ >= kWritebackStep) {
        ::sync_file_range(fd_, started_ - kWritebackStep, kWritebackStep,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      }
      started_ += kWritebackStep;
    }
    return done;
  }

 private:
  static constexpr off_t kWritebackStep = 8 << 20;
  int fd_;
  off_t written_ = 0;
  off_t started_ = 0;
};

// The random part of temporary names comes from a block drawn per thread: one system call for
// many files instead of one each.
Result<std::string> tempName() {
  constexpr size_t kNameBytes = 8;
  constexpr size_t kBlock = 64 * kNameBytes;
  thread_local std::string block;
  thread_local size_t used = kBlock;
  if (used == kBlock) {
    VANTREL_ASSIGN_OR_RETURN(block, RandomString(kBlock));
    used = 0;
  }
  std::string_view random(block.data() + used, kNameBytes);
  used += kNameBytes;
  return std::string(kRestoreTempPrefix) + HexEncode(random);
}

struct FileJob {
  const repository::ManifestEntry* entry;
  std::vector<std::string> comps;
};

// Open directories below the target, shared by the threads that restore files: consecutive files
// of a manifest mostly share their directory, and each walk from the target costs a system call
// per component. Every directory is opened below its parent without following a link, so the
// cache never leads outside the target. Bounded; a cleared entry stays valid for whoever still
// holds it.
class DirectoryCache {
 public:
  explicit DirectoryCache(int rootfd) : rootfd_(rootfd) {}

  Result<std::shared_ptr<UniqueFd>> Get(const std::vector<std::string>& comps, size_t count, bool create) {
    std::string key;
    for (size_t i = 0; i < count; ++i) {
      key += comps[i];
      key.push_back('/');
    }
    {
      std::lock_guard lock(mu_);
      if (auto it = open_.find(key); it != open_.end()) return it->second;
    }
    // A miss opens one component below its parent, which is most often cached itself.
    UniqueFd fd;
    if (count == 0) {
      fd = UniqueFd(::fcntl(rootfd_, F_DUPFD_CLOEXEC, 0));
      if (!fd) return Fail(Error::FromErrno(errno, "dup"));
    } else {
      VANTREL_ASSIGN_OR_RETURN(std::shared_ptr<UniqueFd> parent, Get(comps, count - 1, create));
      VANTREL_ASSIGN_OR_RETURN(fd, openComponent(parent->get(), comps, count - 1, create));
    }
    auto shared = std::make_shared<UniqueFd>(std::move(fd));
    std::lock_guard lock(mu_);
    if (open_.size() >= kLimit) open_.clear();
    open_.emplace(std::move(key), shared);
    return shared;
  }

  // After a directory was replaced: paths through it must be opened anew.
  void Clear() {
    std::lock_guard lock(mu_);
    open_.clear();
  }

 private:
  static constexpr size_t kLimit = 256;
  int rootfd_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<UniqueFd>> open_;
};

// A file whose content is written, verified and closed in a temporary file, waiting for the flush
// that makes it durable before it is renamed into place.
struct WrittenFile {
  std::shared_ptr<UniqueFd> dir;
  std::string temp;
  std::string name;
  const repository::ManifestEntry* entry = nullptr;
};

void discardWrittenFile(const WrittenFile& f) { ::unlinkat(f.dir->get(), f.temp.c_str(), 0); }

// The first half of restoring one file, up to the flush: nullopt when the file exists and is kept.
Result<std::optional<WrittenFile>> writeSingleFile(const Context& ctx, backupengine::RestoreSession& session,
                                                   DirectoryCache& dirs, const FileJob& job,
                                                   const RestoreRunOptions& options,
                                                   const backupengine::ProgressCallback& progress) {
  const repository::ManifestEntry& entry = *job.entry;
  const bool replace = options.OverwriteExisting || options.AfterEarlierRun;
  // A path such as "a/.." names the target itself: it exists, and no file can take its place.
  if (job.comps.empty()) {
    if (!replace) return std::nullopt;
    return Fail(Errorf("die datei {} konnte nicht an ihren platz gebracht werden: {}", Quote(entry.Path),
                       Error::FromErrno(EISDIR, "rename")));
  }
  const std::string& name = job.comps.back();
  if (!replace) {
    auto parent = dirs.Get(job.comps, job.comps.size() - 1, false);
    struct stat st {};
    if (parent && ::fstatat((*parent)->get(), name.c_str(), &st, 0) == 0) return std::nullopt;
  }
  auto parent = dirs.Get(job.comps, job.comps.size() - 1, true);
  if (!parent) {
    return Fail(Errorf("das verzeichnis für {} konnte nicht angelegt werden: {}", Quote(entry.Path), parent.error()));
  }
  const int dirfd = (*parent)->get();

  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    auto n = tempName();
    if (!n) return Fail(Errorf("die zieldatei für {} konnte nicht angelegt werden: {}", Quote(entry.Path), n.error()));
    int f = ::openat(dirfd, n->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f >= 0) {
      tmp = *n;
      fd = UniqueFd(f);
    } else if (errno != EEXIST) {
      return Fail(Errorf("die zieldatei für {} konnte nicht angelegt werden: {}", Quote(entry.Path),
                         Error::FromErrno(errno, "open " + *n)));
    }
  }
  if (!fd) {
    return Fail(Errorf("die zieldatei für {} konnte nicht angelegt werden: {}", Quote(entry.Path),
                       Error::FromErrno(EEXIST, "open")));
  }
  struct Cleanup {
    int dirfd;
    const std::string& name;
    UniqueFd& fd;
    bool armed = true;
    ~Cleanup() {
      if (!armed) return;
      fd.reset();
      ::unlinkat(dirfd, name.c_str(), 0);
    }
  } cleanup{dirfd, tmp, fd};

  FdSink sink(fd.get());
  auto restored = session.RestoreEntry(ctx, entry, progress, sink);
  if (!restored) {
    return Fail(Errorf("die datei {} konnte nicht wiederhergestellt werden: {}", Quote(entry.Path), restored.error()));
  }
  // Mode and times are set before the flush, so they are as durable as the content; a rename
  // keeps both. The times are set through the open file: no second lookup by name.
  if (options.RestorePermissions) {
    if (auto mode = parseFileMode(entry.Mode); mode && ::fchmod(fd.get(), *mode) != 0) {
      return Fail(Errorf("die rechte von {} konnten nicht gesetzt werden: {}", Quote(entry.Path),
                         Error::FromErrno(errno, "fchmod")));
    }
  }
  if (!entry.ModifiedAt.IsZero()) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = entry.ModifiedAt.Unix();
    times[0].tv_nsec = times[1].tv_nsec = entry.ModifiedAt.Nanosecond();
    (void)::futimens(fd.get(), times);
  }
  if (::close(fd.release()) != 0) {
    return Fail(Errorf("die datei {} konnte nicht geschlossen werden: {}", Quote(entry.Path),
                       Error::FromErrno(errno, "close")));
  }
  cleanup.armed = false;
  return std::optional<WrittenFile>(WrittenFile{*parent, std::move(tmp), name, &entry});
}

// The second half, after a flush covered the file: rename it into place.
Status placeWrittenFile(const WrittenFile& f) {
  const int dirfd = f.dir->get();
  if (::renameat(dirfd, f.temp.c_str(), dirfd, f.name.c_str()) != 0) {
    const int err = errno;
    discardWrittenFile(f);
    return Fail(Errorf("die datei {} konnte nicht an ihren platz gebracht werden: {}", Quote(f.entry->Path),
                       Error::FromErrno(err, "rename " + f.temp + " " + f.name)));
  }
  return Ok();
}

void removeLeftoversBelow(int dirfd, const std::string& path, const logging::Logger& logger, int& count) {
  DIR* dir = ::fdopendir(dirfd);
  if (dir == nullptr) {
    ::close(dirfd);
    return;
  }
  std::vector<std::pair<std::string, bool>> names;
  while (struct dirent* d = ::readdir(dir)) {
    std::string_view n(d->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(std::string(n), d->d_type == DT_DIR);
  }
  const int fd = ::dirfd(dir);
  for (const auto& [name, isDirHint] : names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string child = path + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) removeLeftoversBelow(sub, child, logger, count);
      continue;
    }
    if (!HasPrefix(name, kRestoreTempPrefix)) continue;
    if (::unlinkat(fd, name.c_str(), 0) != 0) {
      logger.Warn("ein rest des abgebrochenen laufs liess sich nicht entfernen",
                  {logging::Str("pfad", child), logging::Str("grund", Error::FromErrno(errno, "remove " + child).Message())});
      continue;
    }
    ++count;
  }
  ::closedir(dir);
}

// The files of a restore, written by several threads and put in place in manifest order. The
// constructor starts the workers and the flusher.
//
// A worker writes a file into a temporary file beside its place; the file then waits for a flush
// of the file system, which covers everything written meanwhile. The caller takes the files in
// order (Take) and renames each into place once it is durable, so the files in place are always an
// unbroken run from the first one on, and each file is reported only once it is in place. Finish,
// which the destructor calls on every path, stops taking new files, joins the threads and removes
// every temporary file not yet in place: a run that ends early leaves no file past the last one
// it reported.
class ParallelFileRestore {
 public:
  enum class Taken { Resumed, Kept, Placed };

  ParallelFileRestore(const Context& ctx, backupengine::RestoreSession& session, DirectoryCache& dirs, int rootfd,
                      const RestoreRunOptions& options, const std::vector<const repository::ManifestEntry*>& selected)
      : ctx_(ctx), session_(session), dirs_(dirs), rootfd_(rootfd), options_(options) {
    const bool resume = !options.ResumeAfterPath.empty();
    for (const auto* e : selected) {
      if (e->EntryType != "file") continue;
      files_.push_back(e);
      resumed_.push_back(resume && e->Path <= options.ResumeAfterPath);
    }
    // A destination named twice is restored in order: the later one waits for the earlier.
    previousSame_.assign(files_.size(), -1);
    std::unordered_map<std::string, int64_t> last;
    for (size_t i = 0; i < files_.size(); ++i) {
      if (resumed_[i]) continue;
      std::string key = CleanPath(files_[i]->Path);
      auto it = last.find(key);
      if (it != last.end()) previousSame_[i] = it->second;
      last[key] = static_cast<int64_t>(i);
    }
    if (options.EngineProgress) {
      progress_ = [this](backupengine::Progress p) {
        std::lock_guard lock(progressMutex_);
        options_.EngineProgress(p);
      };
    }
    slots_.resize(files_.size());
    flusher_ = std::thread([this] { flushLoop(); });
    const size_t pending = static_cast<size_t>(std::count(resumed_.begin(), resumed_.end(), 0));
    const size_t threads = std::min<size_t>(kFileWorkers, pending);
    for (size_t t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
  }
  ParallelFileRestore(const ParallelFileRestore&) = delete;
  ParallelFileRestore& operator=(const ParallelFileRestore&) = delete;
  ~ParallelFileRestore() { Finish(); }

  size_t Count() const { return files_.size(); }
  const repository::ManifestEntry& Entry(size_t i) const { return *files_[i]; }

  // Takes file i, the first not yet taken: left out because an interrupted run restored it,
  // kept because it exists, or, once durable, renamed into place.
  Result<Taken> Take(size_t i) {
    std::unique_lock lock(mu_);
    Slot& s = slots_[i];
    if (resumed_[i]) {
      settle(i);
      return Taken::Resumed;
    }
    cv_.wait(lock, [&] { return s.state == State::Durable || s.state == State::Kept || s.state == State::Failed; });
    if (s.state == State::Failed) return Fail(s.error);
    if (s.state == State::Kept) {
      s.state = State::Taken;
      settle(i);
      return Taken::Kept;
    }
    WrittenFile f = std::move(*s.file);
    s.file.reset();
    s.state = State::Failed;
    lock.unlock();
    auto placed = placeWrittenFile(f);
    lock.lock();
    if (!placed) {
      s.error = placed.error();
      return Fail(placed.error());
    }
    s.state = State::Taken;
    settle(i);
    return Taken::Placed;
  }

  void Finish() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
    {
      std::lock_guard lock(mu_);
      flusherStop_ = true;
    }
    cv_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    for (auto& s : slots_) {
      if (s.file) discardWrittenFile(*s.file);
      s.file.reset();
    }
  }

 private:
  // Flushes start at least kFlushGap apart: each one commits the file system's journal, and fewer,
  // larger commits write less (about 13 % in a restore of 86,000 files) and finish sooner. Once no
  // more files can come, the last group is flushed at once.
  static constexpr auto kFlushGap = std::chrono::milliseconds(100);
  // Files written ahead of the first one not yet in place, at most: each holds a temporary file
  // and its directory open until its turn comes.
  static constexpr size_t kAhead = 8192;

  enum class State { Pending, Written, Durable, Kept, Failed, Taken };
  struct Slot {
    State state = State::Pending;
    std::optional<WrittenFile> file;  // Written and Durable: the temporary file
    Error error{""};                  // Failed
  };

  // The lock is held.
  void settle(size_t i) {
    taken_ = i + 1;
    cv_.notify_all();
  }
  bool roomAhead() const { return next_ < taken_ + kAhead; }

  void flushLoop() {
    std::unique_lock lock(mu_);
    auto lastFlush = std::chrono::steady_clock::time_point{};
    for (;;) {
      cv_.wait(lock, [&] { return flusherStop_ || !unflushed_.empty(); });
      if (flusherStop_) return;
      cv_.wait_until(lock, lastFlush + kFlushGap, [&] {
        return flusherStop_ || (writing_ == 0 && (stop_ || next_ >= files_.size() || !roomAhead()));
      });
      if (flusherStop_) return;
      lastFlush = std::chrono::steady_clock::now();
      std::vector<size_t> group = std::move(unflushed_);
      unflushed_.clear();
      lock.unlock();
      const int err = ::syncfs(rootfd_) == 0 ? 0 : errno;
      lock.lock();
      for (size_t i : group) {
        Slot& s = slots_[i];
        if (err == 0) {
          s.state = State::Durable;
          continue;
        }
        discardWrittenFile(*s.file);
        s.error = Errorf("die datei {} konnte nicht dauerhaft gesichert werden: {}", Quote(s.file->entry->Path),
                         Error::FromErrno(err, "syncfs"));
        s.file.reset();
        s.state = State::Failed;
      }
      cv_.notify_all();
    }
  }

  // Writes file i outside the lock; the lock is held on entry and exit.
  void writeOne(std::unique_lock<std::mutex>& lock, size_t i) {
    ++writing_;
    // A destination named twice waits until its earlier file was taken.
    const int64_t before = previousSame_[i];
    cv_.wait(lock, [&] { return stop_ || before < 0 || slots_[static_cast<size_t>(before)].state == State::Taken; });
    if (stop_) {
      --writing_;
      cv_.notify_all();
      return;
    }
    lock.unlock();
    Result<std::optional<WrittenFile>> r = std::optional<WrittenFile>();
    if (auto err = ctx_.Err()) {
      r = Fail(*err);
    } else {
      const FileJob job{files_[i], componentsOf(files_[i]->Path)};
      r = writeSingleFile(ctx_, session_, dirs_, job, options_, progress_);
    }
    lock.lock();
    --writing_;
    Slot& s = slots_[i];
    if (!r) {
      s.error = r.error();
      s.state = State::Failed;
    } else if (!*r) {
      s.state = State::Kept;
    } else {
      s.file = std::move(**r);
      s.state = State::Written;
      unflushed_.push_back(i);
    }
    cv_.notify_all();
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (next_ < files_.size() && resumed_[next_]) ++next_;
      if (stop_ || next_ >= files_.size()) return;
      if (!roomAhead()) {
        cv_.notify_all();  // the flusher need not wait for more files
        cv_.wait(lock);
        continue;
      }
      writeOne(lock, next_++);
    }
  }

  const Context& ctx_;
  backupengine::RestoreSession& session_;
  DirectoryCache& dirs_;
  const int rootfd_;
  const RestoreRunOptions& options_;
  std::vector<const repository::ManifestEntry*> files_;
  std::vector<char> resumed_;
  std::vector<int64_t> previousSame_;
  // The engine's progress callback is never called concurrently.
  std::mutex progressMutex_;
  backupengine::ProgressCallback progress_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  size_t next_ = 0;   // the next file a worker starts
  size_t taken_ = 0;  // the files before it are taken
  bool stop_ = false;
  std::vector<size_t> unflushed_;
  int writing_ = 0;  // workers between taking a file and handing it on
  bool flusherStop_ = false;
  std::thread flusher_;
  std::vector<std::thread> workers_;
};
}  // namespace

Result<unsigned> parseFileMode(std::string_view text) {
  if (text.empty()) return Fail(Error("leerer modus"));
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return Fail(Errorf("ungültiger modus {}", Quote(text)));
    v = v * 8 + static_cast<uint64_t>(c - '0');
    if (v > 0xffffffffULL) return Fail(Errorf("ungültiger modus {}", Quote(text)));
  }
  // Stored data never sets set-user-id, set-group-id or sticky bits.
  return static_cast<unsigned>(v & 0777);
}

Status guardTargetDirectory(int dirfd, const std::string& target, bool allowNonEmpty) {
  const int fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return Fail(Errorf("das zielverzeichnis konnte nicht geprüft werden: {}", Error::FromErrno(err, "open " + target)));
  }
  // A duplicate shares its position with the original: read from the start.
  ::rewinddir(dir);
  int count = 0;
  errno = 0;
  while (struct dirent* d = ::readdir(dir)) {
    std::string_view n(d->d_name);
    if (n != "." && n != "..") ++count;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) {
    return Fail(Errorf("das zielverzeichnis konnte nicht geprüft werden: {}", Error::FromErrno(err, "readdirent " + target)));
  }
  if (count > 0 && !allowNonEmpty) {
    return Fail(Errorf("{} ({} objekte in {}). Zum Überschreiben ist eine ausdrückliche Bestätigung nötig",
                       ErrTargetNotEmpty, count, target));
  }
  return Ok();
}

Status validateManifestPath(std::string_view path, const std::string& target) {
  if (path.empty()) return Fail(Errorf("{}: der pfad ist leer", ErrPathEscapesTarget));
  if (path.front() == '/') return Fail(Errorf("{}: {} ist absolut", ErrPathEscapesTarget, Quote(path)));
  const std::string joined = JoinPath({target, path});
  auto rel = RelPath(target, joined);
  if (!rel || *rel == ".." || HasPrefix(*rel, "../")) return Fail(Errorf("{}: {}", ErrPathEscapesTarget, Quote(path)));
  return Ok();
}

namespace {

bool selects(std::string_view path, std::string_view prefix) {
  return prefix.empty() || path == prefix ||
         (path.size() > prefix.size() && HasPrefix(path, prefix) && path[prefix.size()] == '/');
}

}  // namespace

std::string NormalizePathPrefix(std::string_view prefix) {
  std::string_view p = TrimSpace(prefix);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

std::vector<const repository::ManifestEntry*> SelectEntries(const repository::Manifest& manifest,
                                                            std::string_view pathPrefix) {
  std::vector<const repository::ManifestEntry*> selected;
  if (!manifest.Entries) return selected;
  const std::string prefix = NormalizePathPrefix(pathPrefix);
  for (const auto& e : *manifest.Entries) {
    if (selects(e.Path, prefix)) selected.push_back(&e);
  }
  return selected;
}

Result<std::vector<const repository::ManifestEntry*>> selectAndValidateEntries(
    const std::vector<repository::ManifestEntry>& entries, const std::string& target, std::string_view pathPrefix) {
  const std::string prefix = NormalizePathPrefix(pathPrefix);
  for (const auto& e : entries) VANTREL_TRY(validateManifestPath(e.Path, target));
  std::vector<const repository::ManifestEntry*> selected;
  for (const auto& e : entries) {
    if (selects(e.Path, prefix)) selected.push_back(&e);
  }
  return selected;
}

namespace {

// Removes the temporary files of an interrupted run below the open target; target names it in logs.
int removeRestoreLeftovers(int dirfd, const std::string& target, const logging::Logger& logger) {
  int count = 0;
  const int fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) {
    ::lseek(fd, 0, SEEK_SET);
    removeLeftoversBelow(fd, target, logger, count);
  }
  return count;
}

// True when the selected files come in byte order of their paths, the order in which a resume
// skips what lies at or before its position.
bool fileEntriesInByteOrder(const std::vector<const repository::ManifestEntry*>& selected) {
  const std::string* previous = nullptr;
  for (const auto* e : selected) {
    if (e->EntryType != "file") continue;
    // std::string compares as unsigned bytes, as the skip does.
    if (previous && e->Path < *previous) return false;
    previous = &e->Path;
  }
  return true;
}

// The first file at or before resumeAfter that is no longer a regular file in the target (-1: the
// target does not exist), or nullopt when all are (what someone changed in them since stays
// theirs). A resume skips those files, so over a target that lost them it would end without them.
Result<std::optional<std::string>> firstMissingBeforePosition(
    int targetDir, const std::vector<const repository::ManifestEntry*>& selected, std::string_view resumeAfter) {
  for (const auto* e : selected) {
    if (e->EntryType != "file" || e->Path > resumeAfter) continue;
    const std::string path = CleanPath(e->Path);
    if (path == "." || path == ".." || path.starts_with("../")) continue;
    if (targetDir < 0) return std::optional<std::string>(path);
    struct stat st {};
    if (::fstatat(targetDir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>(path);
      return Fail(Errorf("{}: {}", ErrResumeUncheckable, Error::FromErrno(errno, "stat " + path)));
    }
    if (!S_ISREG(st.st_mode)) return std::optional<std::string>(path);
  }
  return std::optional<std::string>();
}

// The position the run keeps: the given one when the files come in byte order and those up to it
// are still in the target, else none (from the beginning).
Result<std::string> decideResumePosition(int targetDir, const std::vector<const repository::ManifestEntry*>& selected,
                                         const std::string& resumeAfter, const logging::Logger& logger) {
  if (resumeAfter.empty()) return std::string();
  // A resume skips every file that sorts at or before its position. That matches what was
  // written only when the files come in byte order; otherwise it starts again from the beginning.
  if (!fileEntriesInByteOrder(selected)) {
    logger.Warn("die dateien des backups liegen nicht in bytefolge; die wiederherstellung beginnt von vorn",
                {logging::Str("ab_pfad", resumeAfter)});
    return std::string();
  }
  // The files up to the position are skipped, so they must still be where the earlier run put
  // them; a target emptied or removed since starts again from the beginning.
  VANTREL_ASSIGN_OR_RETURN(auto missing, firstMissingBeforePosition(targetDir, selected, resumeAfter));
  if (missing) {
    logger.Warn("dateien vor der fortsetzungsposition fehlen im ziel; die wiederherstellung beginnt von vorn",
                {logging::Str("ab_pfad", resumeAfter), logging::Str("pfad", *missing)});
    return std::string();
  }
  return resumeAfter;
}

}  // namespace

bool RestoreStart::LeavesAlone(const repository::ManifestEntry& entry) const {
  return entry.EntryType == "file" && !ResumeAfterPath.empty() && entry.Path <= ResumeAfterPath;
}

namespace {

// Makes the directories and restores the files. Directories are made while the workers restore
// files (a file makes its own parents): made first, they held back every file by a system call
// per directory.
Status restoreDirectoriesAndFiles(const Context& ctx, backupengine::RestoreSession& session, DirectoryCache& dirCache,
                                  int rootfd, const RestoreRunOptions& options,
                                  const std::vector<const repository::ManifestEntry*>& selected,
                                  const std::vector<const repository::ManifestEntry*>& dirs, RestoreRunResult& result) {
  ParallelFileRestore files(ctx, session, dirCache, rootfd, options, selected);
  for (const auto* e : dirs) {
    auto comps = componentsOf(e->Path);
    auto fd = dirCache.Get(comps, comps.size(), true);
    if (!fd) return Fail(Errorf("das verzeichnis {} konnte nicht angelegt werden: {}", Quote(e->Path), fd.error()));
    ++result.DirectoriesCreated;
  }
  for (size_t i = 0; i < files.Count(); ++i) {
    const auto& entry = files.Entry(i);
    if (auto err = ctx.Err()) return Fail(*err);
    VANTREL_ASSIGN_OR_RETURN(const auto taken, files.Take(i));
    if (taken == ParallelFileRestore::Taken::Resumed) {
      ++result.SkippedResumed;
      continue;
    }
    if (taken == ParallelFileRestore::Taken::Kept) {
      ++result.SkippedExisting;
      continue;
    }
    ++result.FilesRestored;
    result.BytesRestored += entry.SizeBytes;
    if (!entry.ContentHash.empty()) ++result.VerifiedFiles;
    if (options.FileRestored) options.FileRestored(entry.Path, entry.SizeBytes);
  }
  return Ok();
}

Status restoreSymlinks(const std::vector<const repository::ManifestEntry*>& selected, const std::string& target,
                       DirectoryCache& dirCache, bool replace, RestoreRunResult& result) {
  for (const auto* e : selected) {
    if (e->EntryType != "symlink") continue;
    auto comps = componentsOf(e->Path);
    const std::string full = JoinPath({target, e->Path});
    // A link cannot take the place of the target itself.
    if (comps.empty()) {
      if (!replace) {
        ++result.SkippedExisting;
        continue;
      }
      return Fail(Errorf("der verweis {} konnte nicht angelegt werden: {}", Quote(e->Path),
                         Error::FromErrno(EEXIST, "symlink " + e->LinkTarget + " " + full)));
    }
    auto parentDir = dirCache.Get(comps, comps.size() - 1, false);
    if (!parentDir) {
      return Fail(Errorf("der verweis {} konnte nicht angelegt werden: {}", Quote(e->Path), parentDir.error()));
    }
    const UniqueFd* parent = parentDir->get();
    const std::string& name = comps.back();
    struct stat st {};
    if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!replace) {
        ++result.SkippedExisting;
        continue;
      }
      if (::unlinkat(parent->get(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
        return Fail(Errorf("der vorhandene verweis {} konnte nicht ersetzt werden: {}", Quote(e->Path),
                           Error::FromErrno(errno, "remove " + full)));
      }
      if (S_ISDIR(st.st_mode)) dirCache.Clear();
    }
    int rc;
    do {
      rc = ::symlinkat(e->LinkTarget.c_str(), parent->get(), name.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      return Fail(Errorf("der verweis {} konnte nicht angelegt werden: {}", Quote(e->Path),
                         Error::FromErrno(errno, "symlink " + e->LinkTarget + " " + full)));
    }
    ++result.SymlinksCreated;
  }
  return Ok();
}

// Deepest first, so that a directory made read-only is set after everything below it.
Status restoreDirectoryModes(const std::vector<const repository::ManifestEntry*>& dirs, const std::string& target,
                             DirectoryCache& dirCache) {
  std::vector<const repository::ManifestEntry*> byDepth = dirs;
  std::stable_sort(byDepth.begin(), byDepth.end(),
                   [](const auto* a, const auto* b) { return a->Path.size() > b->Path.size(); });
  for (const auto* d : byDepth) {
    auto mode = parseFileMode(d->Mode);
    if (!mode) continue;
    auto comps = componentsOf(d->Path);
    auto fd = dirCache.Get(comps, comps.size(), false);
    if (!fd) return Fail(Errorf("die rechte von {} konnten nicht gesetzt werden: {}", Quote(d->Path), fd.error()));
    if (::fchmod((*fd)->get(), *mode) != 0) {
      return Fail(Errorf("die rechte von {} konnten nicht gesetzt werden: {}", Quote(d->Path),
                         Error::FromErrno(errno, "chmod " + JoinPath({target, d->Path}))));
    }
  }
  return Ok();
}

}  // namespace

Result<RestoreRunResult> RestoreRunner::RunRestore(const Context& ctx, RestoreRunOptions options) const {
  const auto start = std::chrono::steady_clock::now();
  // Files waiting for their flush keep their directory open.
  RaiseOpenFileLimit();
  LimitAllocatorArenas();
  ReturnLargeBlocksToTheSystem();
  VANTREL_ASSIGN_OR_RETURN(std::unique_ptr<backupengine::RestoreSession> session,
                           engine.OpenRestore(ctx, options.BackupID));
  auto abs = AbsPath(options.TargetPath);
  if (!abs) return Fail(Errorf("das zielverzeichnis konnte nicht aufgelöst werden: {}", abs.error()));
  const std::string target = CleanPath(*abs);
  // A position says an earlier run wrote here, whether or not the run keeps the position.
  options.AfterEarlierRun = options.AfterEarlierRun || !options.ResumeAfterPath.empty();
  // The target is opened once, with no link followed on the way, and everything is written below
  // that descriptor: whatever becomes of the path meanwhile, nothing lands anywhere else.
  UniqueFd root;
  std::string real;
  if (options.TargetDirectory >= 0) {
    root = UniqueFd(::fcntl(options.TargetDirectory, F_DUPFD_CLOEXEC, 0));
    if (!root) {
      return Fail(Errorf("das zielverzeichnis konnte nicht geprüft werden: {}", Error::FromErrno(errno, "open " + target)));
    }
  } else {
    auto resolved = ResolveExistingPath(target);
    if (!resolved) return Fail(Errorf("das zielverzeichnis konnte nicht aufgelöst werden: {}", resolved.error()));
    real = std::move(*resolved);
    auto opened = OpenDirectoryNoFollow(real);
    if (opened) {
      root = std::move(*opened);
    } else if (opened.error().Errno() != ENOENT) {
      return Fail(Errorf("das zielverzeichnis konnte nicht geprüft werden: {}", opened.error()));
    }
  }
  if (root) VANTREL_TRY(guardTargetDirectory(root.get(), target, options.OverwriteExisting || options.AfterEarlierRun));

  static const std::vector<repository::ManifestEntry> kNone;
  const auto& all = session->Manifest().Entries ? *session->Manifest().Entries : kNone;
  VANTREL_ASSIGN_OR_RETURN(auto selected, selectAndValidateEntries(all, target, options.PathPrefix));
  if (selected.empty()) return Fail(Errorf("das backup enthält nichts, was auf {} passt", Quote(options.PathPrefix)));
  const std::string given = options.ResumeAfterPath;
  VANTREL_ASSIGN_OR_RETURN(options.ResumeAfterPath,
                           decideResumePosition(root ? root.get() : -1, selected, given, logger));
  if (!root) {
    auto made = OpenDirectoryNoFollow(real, true);
    if (!made) return Fail(Errorf("das zielverzeichnis konnte nicht angelegt werden: {}", made.error()));
    root = std::move(*made);
  }
  logger.Info("wiederherstellung gestartet", {logging::Str("backup_id", options.BackupID), logging::Str("ziel", target),
                                              logging::Int("objekte", static_cast<int64_t>(selected.size()))});

  if (options.BeforeWriting) {
    VANTREL_TRY(options.BeforeWriting(RestoreStart{.Selected = selected,
                                                   .ResumeAfterPath = options.ResumeAfterPath,
                                                   .ResumeDeclined = !given.empty() && options.ResumeAfterPath.empty(),
                                                   .TargetDirectory = root.get()}));
  }

  RestoreRunResult result;
  result.BackupID = options.BackupID;
  result.TargetPath = target;
  if (options.AfterEarlierRun) result.LeftoversRemoved = removeRestoreLeftovers(root.get(), target, logger);

  // Directories below the target are opened through one cache for all steps: entries in manifest
  // order mostly share their parents, and a walk from the target costs calls per component.
  DirectoryCache dirCache(root.get());
  std::vector<const repository::ManifestEntry*> dirs;
  for (const auto* e : selected) {
    if (e->EntryType == "directory") dirs.push_back(e);
  }
  VANTREL_TRY(restoreDirectoriesAndFiles(ctx, *session, dirCache, root.get(), options, selected, dirs, result));
  VANTREL_TRY(restoreSymlinks(selected, target, dirCache, options.OverwriteExisting || options.AfterEarlierRun, result));
  if (options.RestorePermissions) VANTREL_TRY(restoreDirectoryModes(dirs, target, dirCache));

  result.Duration = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  logger.Info("wiederherstellung abgeschlossen",
              {logging::Str("backup_id", options.BackupID), logging::Int("dateien", result.FilesRestored),
               logging::Int("verzeichnisse", result.DirectoriesCreated), logging::Int("uebergangen", result.SkippedExisting),
               logging::Str("dauer", FormatDuration(result.Duration))});
  return result;
}

}  // namespace vantrel::runners
