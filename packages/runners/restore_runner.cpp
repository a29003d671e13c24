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
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/allocator.h"
#include "core/encoding.h"
#include "core/directory_open.h"
#include "core/files.h"
#include "core/hold.h"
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
// The caller hands the files over one at a time as it reads them (Add) and takes them back in the
// same order; at most kAhead files wait between the two, so memory stays flat whatever the
// backup's size. A worker writes a file into a temporary file beside its place; the file then
// waits for a flush of the file system, which covers everything written meanwhile. Taking renames
// each file into place once it is durable, so the files in place are always an unbroken run from
// the first one on, and each file is reported only once it is in place. Finish, which the
// destructor calls on every path, stops taking new files, joins the threads and removes every
// temporary file not yet in place: a run that ends early leaves no file past the last one it
// reported.
class ParallelFileRestore {
 public:
  enum class Taken { Kept, Placed };
  struct TakenFile {
    Taken how = Taken::Kept;
    repository::ManifestEntry entry;
  };
  using TakeFn = std::function<Status(TakenFile&)>;

  ParallelFileRestore(const Context& ctx, backupengine::RestoreSession& session, DirectoryCache& dirs, int rootfd,
                      const RestoreRunOptions& options, int64_t expectedFiles)
      : ctx_(ctx), session_(session), dirs_(dirs), rootfd_(rootfd), options_(options) {
    if (options.EngineProgress) {
      progress_ = [this](backupengine::Progress p) {
        std::lock_guard lock(progressMutex_);
        options_.EngineProgress(p);
      };
    }
    flusher_ = std::thread([this] { flushLoop(); });
    const size_t threads = std::min<size_t>(kFileWorkers, static_cast<size_t>(std::max<int64_t>(expectedFiles, 0)));
    for (size_t t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
  }
  ParallelFileRestore(const ParallelFileRestore&) = delete;
  ParallelFileRestore& operator=(const ParallelFileRestore&) = delete;
  ~ParallelFileRestore() { Finish(); }

  // Hands over the next file. The files done by now are taken first, and while kAhead files wait,
  // the oldest is waited for.
  Status Add(repository::ManifestEntry entry, const TakeFn& taken) {
    for (;;) {
      VANTREL_ASSIGN_OR_RETURN(auto t, takeFront(false));
      if (!t) break;
      VANTREL_TRY(taken(*t));
    }
    while (waiting() >= kAhead) {
      VANTREL_ASSIGN_OR_RETURN(auto t, takeFront(true));
      if (t) VANTREL_TRY(taken(*t));
    }
    // A destination named twice is restored in order: the later one waits for the earlier.
    std::string key = CleanPath(entry.Path);
    int64_t before = -1;
    const size_t seq = added_;
    if (auto it = lastOf_.find(key); it != lastOf_.end()) {
      before = static_cast<int64_t>(it->second);
      it->second = seq;
    } else {
      lastOf_.emplace(std::move(key), seq);
    }
    {
      std::lock_guard lock(mu_);
      Slot& s = slots_.emplace_back();
      s.entry = std::move(entry);
      s.before = before;
      ++added_;
    }
    workReady_.notify_one();
    return Ok();
  }

  // No more files come: takes the rest in order.
  Status Drain(const TakeFn& taken) {
    {
      std::lock_guard lock(mu_);
      inputDone_ = true;
    }
    workReady_.notify_all();
    cv_.notify_all();
    for (;;) {
      VANTREL_ASSIGN_OR_RETURN(auto t, takeFront(true));
      if (!t) return Ok();
      VANTREL_TRY(taken(*t));
    }
  }

  void Finish() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    workReady_.notify_all();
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
  // Files handed over and not yet taken, at most: each holds its entry, and once written a
  // temporary file and its directory open until its turn comes.
  static constexpr size_t kAhead = 8192;

  enum class State { Pending, Written, Durable, Kept, Failed };
  struct Slot {
    State state = State::Pending;
    repository::ManifestEntry entry;
    int64_t before = -1;              // the file handed over earlier with the same destination
    std::optional<WrittenFile> file;  // Written and Durable: the temporary file
    Error error{""};                  // Failed
  };

  // Files are numbered in the order handed over; slots_ holds those from taken_ on. A slot's
  // address stays put until it is taken (a deque grows and shrinks at its ends only).
  Slot& slot(size_t seq) { return slots_[seq - taken_]; }
  size_t waiting() {
    std::lock_guard lock(mu_);
    return slots_.size();
  }

  // Takes the oldest file not yet taken: kept because it exists, or, once durable, renamed into
  // place. nullopt when there is none, or when it is not done and `wait` is false.
  Result<std::optional<TakenFile>> takeFront(bool wait) {
    // A cancelled run puts nothing more in place.
    if (auto err = ctx_.Err()) return Fail(*err);
    std::unique_lock lock(mu_);
    auto done = [&] {
      const State st = slots_.front().state;
      return st == State::Durable || st == State::Kept || st == State::Failed;
    };
    if (slots_.empty()) return std::optional<TakenFile>();
    if (wait) {
      cv_.wait(lock, done);
    } else if (!done()) {
      return std::optional<TakenFile>();
    }
    Slot& s = slots_.front();
    if (s.state == State::Failed) return Fail(s.error);
    TakenFile t;
    if (s.state == State::Durable) {
      WrittenFile f = std::move(*s.file);
      s.file.reset();
      s.state = State::Failed;
      lock.unlock();
      // Asked right before the file goes in place: once another instance may have taken the
      // restore over, this one puts nothing more where a later restore writes.
      Status placed = CheckHold(ctx_);
      if (placed) {
        placed = placeWrittenFile(f);
      } else {
        discardWrittenFile(f);
      }
      lock.lock();
      if (!placed) {
        s.error = placed.error();
        return Fail(placed.error());
      }
      t.how = Taken::Placed;
    }
    t.entry = std::move(s.entry);
    slots_.pop_front();
    const size_t seq = taken_++;
    cv_.notify_all();
    lock.unlock();
    if (auto it = lastOf_.find(CleanPath(t.entry.Path)); it != lastOf_.end() && it->second == seq) lastOf_.erase(it);
    return std::optional<TakenFile>(std::move(t));
  }

  void flushLoop() {
    std::unique_lock lock(mu_);
    auto lastFlush = std::chrono::steady_clock::time_point{};
    for (;;) {
      cv_.wait(lock, [&] { return flusherStop_ || !unflushed_.empty(); });
      if (flusherStop_) return;
      // Early when no worker can go on: every file handed over is started, and either none can
      // come any more or the caller waits for the oldest.
      cv_.wait_until(lock, lastFlush + kFlushGap, [&] {
        return flusherStop_ ||
               (writing_ == 0 && (stop_ || (next_ >= added_ && (inputDone_ || slots_.size() >= kAhead))));
      });
      if (flusherStop_) return;
      lastFlush = std::chrono::steady_clock::now();
      std::vector<size_t> group = std::move(unflushed_);
      unflushed_.clear();
      lock.unlock();
      const int err = ::syncfs(rootfd_) == 0 ? 0 : errno;
      lock.lock();
      for (size_t i : group) {
        Slot& s = slot(i);
        if (err == 0) {
          s.state = State::Durable;
          continue;
        }
        discardWrittenFile(*s.file);
        s.error = Errorf("die datei {} konnte nicht dauerhaft gesichert werden: {}", Quote(s.entry.Path),
                         Error::FromErrno(err, "syncfs"));
        s.file.reset();
        s.state = State::Failed;
      }
      cv_.notify_all();
    }
  }

  // Writes file seq outside the lock; the lock is held on entry and exit.
  void writeOne(std::unique_lock<std::mutex>& lock, size_t seq) {
    ++writing_;
    Slot& s = slot(seq);
    // A destination named twice waits until its earlier file was taken.
    const int64_t before = s.before;
    cv_.wait(lock, [&] { return stop_ || before < 0 || static_cast<size_t>(before) < taken_; });
    if (stop_) {
      --writing_;
      cv_.notify_all();
      return;
    }
    lock.unlock();
    Result<std::optional<WrittenFile>> r = std::optional<WrittenFile>();
    if (auto err = ctx_.Err()) {
      r = Fail(*err);
    } else if (auto held = CheckHold(ctx_); !held) {
      r = Fail(held.error());
    } else {
      const FileJob job{&s.entry, componentsOf(s.entry.Path)};
      r = writeSingleFile(ctx_, session_, dirs_, job, options_, progress_);
    }
    lock.lock();
    --writing_;
    if (!r) {
      s.error = r.error();
      s.state = State::Failed;
    } else if (!*r) {
      s.state = State::Kept;
    } else {
      s.file = std::move(**r);
      s.state = State::Written;
      unflushed_.push_back(seq);
    }
    cv_.notify_all();
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stop_) return;
      if (next_ < added_) {
        writeOne(lock, next_++);
        continue;
      }
      if (inputDone_) return;
      // The flusher was told when this worker's last file was written.
      workReady_.wait(lock);
    }
  }

  const Context& ctx_;
  backupengine::RestoreSession& session_;
  DirectoryCache& dirs_;
  const int rootfd_;
  const RestoreRunOptions& options_;
  // The engine's progress callback is never called concurrently.
  std::mutex progressMutex_;
  backupengine::ProgressCallback progress_;
  // The caller's thread alone: the latest file handed over for each destination not yet taken.
  std::unordered_map<std::string, size_t> lastOf_;

  std::mutex mu_;
  // Idle workers wait on workReady_ alone, so that a file handed over wakes one of them and the
  // flusher and the caller are not woken by every worker that goes idle.
  std::condition_variable cv_;
  std::condition_variable workReady_;
  std::deque<Slot> slots_;
  size_t added_ = 0;  // the files handed over
  size_t next_ = 0;   // the next file a worker starts
  size_t taken_ = 0;  // the files before it are taken
  bool inputDone_ = false;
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


bool SelectsPath(std::string_view path, std::string_view normalizedPrefix) { return selects(path, normalizedPrefix); }

std::string NormalizePathPrefix(std::string_view prefix) {
  std::string_view p = TrimSpace(prefix);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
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

// What the manifest's check pass finds out about a run's entries, keeping none of them. Trusted
// only once the manifest's own hash held.
struct RestoreEntryCheck {
  std::string target;
  std::string prefix;  // normalised
  std::optional<Error> unsafePath;  // the first path that would lead outside the target
  int64_t selected = 0;
  int64_t files = 0;
  int64_t symlinks = 0;
  // True while the selected files come in byte order of their paths, the order in which a resume
  // skips what lies at or before its position.
  bool filesInByteOrder = true;
  std::string lastFile;

  void See(const repository::ManifestEntry* e) {
    if (e == nullptr) {  // the entries start (again)
      *this = RestoreEntryCheck{.target = std::move(target), .prefix = std::move(prefix)};
      return;
    }
    if (!unsafePath) {
      if (auto st = validateManifestPath(e->Path, target); !st) unsafePath = st.error();
    }
    if (!selects(e->Path, prefix)) return;
    ++selected;
    if (e->EntryType == "symlink") ++symlinks;
    if (e->EntryType != "file") return;
    // std::string compares as unsigned bytes, as the skip does.
    if (files > 0 && e->Path < lastFile) filesInByteOrder = false;
    ++files;
    lastFile = e->Path;
  }
};

// The first selected file at or before resumeAfter that is no longer a regular file in the target
// (-1: the target does not exist), or nullopt when all are (what someone changed in them since
// stays theirs). A resume skips those files, so over a target that lost them it would end without
// them.
Result<std::optional<std::string>> firstMissingBeforePosition(int targetDir, const backupengine::RestoreSession& session,
                                                              const std::string& prefix, std::string_view resumeAfter) {
  std::optional<std::string> missing;
  VANTREL_TRY(session.ForEachEntry([&](repository::ManifestEntry& e) -> Status {
    if (missing || e.EntryType != "file" || e.Path > resumeAfter || !selects(e.Path, prefix)) return Ok();
    const std::string path = CleanPath(e.Path);
    if (path == "." || path == ".." || path.starts_with("../")) return Ok();
    if (targetDir < 0) {
      missing = path;
      return Ok();
    }
    struct stat st {};
    if (::fstatat(targetDir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        missing = path;
        return Ok();
      }
      return Fail(Errorf("{}: {}", ErrResumeUncheckable, Error::FromErrno(errno, "stat " + path)));
    }
    if (!S_ISREG(st.st_mode)) missing = path;
    return Ok();
  }));
  return missing;
}

// The position the run keeps: the given one when the files come in byte order and those up to it
// are still in the target, else none (from the beginning).
Result<std::string> decideResumePosition(int targetDir, const backupengine::RestoreSession& session,
                                         const RestoreEntryCheck& check, const std::string& resumeAfter,
                                         const logging::Logger& logger) {
  if (resumeAfter.empty()) return std::string();
  // A resume skips every file that sorts at or before its position. That matches what was
  // written only when the files come in byte order; otherwise it starts again from the beginning.
  if (!check.filesInByteOrder) {
    logger.Warn("die dateien des backups liegen nicht in bytefolge; die wiederherstellung beginnt von vorn",
                {logging::Str("ab_pfad", resumeAfter)});
    return std::string();
  }
  // The files up to the position are skipped, so they must still be where the earlier run put
  // them; a target emptied or removed since starts again from the beginning.
  VANTREL_ASSIGN_OR_RETURN(auto missing, firstMissingBeforePosition(targetDir, session, check.prefix, resumeAfter));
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

Status restoreOneSymlink(const repository::ManifestEntry& e, const std::string& target, DirectoryCache& dirCache,
                         bool replace, RestoreRunResult& result) {
  auto comps = componentsOf(e.Path);
  const std::string full = JoinPath({target, e.Path});
  // A link cannot take the place of the target itself.
  if (comps.empty()) {
    if (!replace) {
      ++result.SkippedExisting;
      return Ok();
    }
    return Fail(Errorf("der verweis {} konnte nicht angelegt werden: {}", Quote(e.Path),
                       Error::FromErrno(EEXIST, "symlink " + e.LinkTarget + " " + full)));
  }
  auto parentDir = dirCache.Get(comps, comps.size() - 1, false);
  if (!parentDir) {
    return Fail(Errorf("der verweis {} konnte nicht angelegt werden: {}", Quote(e.Path), parentDir.error()));
  }
  const UniqueFd* parent = parentDir->get();
  const std::string& name = comps.back();
  struct stat st {};
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!replace) {
      ++result.SkippedExisting;
      return Ok();
    }
    if (::unlinkat(parent->get(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      return Fail(Errorf("der vorhandene verweis {} konnte nicht ersetzt werden: {}", Quote(e.Path),
                         Error::FromErrno(errno, "remove " + full)));
    }
    if (S_ISDIR(st.st_mode)) dirCache.Clear();
  }
  int rc;
  do {
    rc = ::symlinkat(e.LinkTarget.c_str(), parent->get(), name.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Fail(Errorf("der verweis {} konnte nicht angelegt werden: {}", Quote(e.Path),
                       Error::FromErrno(errno, "symlink " + e.LinkTarget + " " + full)));
  }
  ++result.SymlinksCreated;
  return Ok();
}

// A directory whose permission bits are set once everything below it is in place.
struct DirectoryMode {
  std::string path;
  unsigned mode = 0;
};

// Deepest first, so that a directory made read-only is set after everything below it.
Status restoreDirectoryModes(std::vector<DirectoryMode> dirs, const std::string& target, DirectoryCache& dirCache) {
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const auto& a, const auto& b) { return a.path.size() > b.path.size(); });
  for (const auto& d : dirs) {
    auto comps = componentsOf(d.path);
    auto fd = dirCache.Get(comps, comps.size(), false);
    if (!fd) return Fail(Errorf("die rechte von {} konnten nicht gesetzt werden: {}", Quote(d.path), fd.error()));
    if (::fchmod((*fd)->get(), d.mode) != 0) {
      return Fail(Errorf("die rechte von {} konnten nicht gesetzt werden: {}", Quote(d.path),
                         Error::FromErrno(errno, "chmod " + JoinPath({target, d.path}))));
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
  auto abs = AbsPath(options.TargetPath);
  if (!abs) return Fail(Errorf("das zielverzeichnis konnte nicht aufgelöst werden: {}", abs.error()));
  const std::string target = CleanPath(*abs);
  // The manifest is never held: its check pass verifies its hash and finds out what the run needs
  // to know before writing (unsafe paths, the selection, the order of its files); later passes
  // hand the entries over as they are written.
  RestoreEntryCheck check{.target = target, .prefix = NormalizePathPrefix(options.PathPrefix)};
  VANTREL_ASSIGN_OR_RETURN(
      std::unique_ptr<backupengine::RestoreSession> session,
      engine.OpenRestore(ctx, options.BackupID, [&check](const repository::ManifestEntry* e) { check.See(e); }));
  // A position says an earlier run wrote here, whether or not the run keeps the position.
  options.AfterEarlierRun = options.AfterEarlierRun || !options.ResumeAfterPath.empty();
  const bool replace = options.OverwriteExisting || options.AfterEarlierRun;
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
  if (root) VANTREL_TRY(guardTargetDirectory(root.get(), target, replace));

  if (check.unsafePath) return Fail(*check.unsafePath);
  if (check.selected == 0) return Fail(Errorf("das backup enthält nichts, was auf {} passt", Quote(options.PathPrefix)));
  const std::string given = options.ResumeAfterPath;
  VANTREL_ASSIGN_OR_RETURN(options.ResumeAfterPath,
                           decideResumePosition(root ? root.get() : -1, *session, check, given, logger));
  if (!root) {
    auto made = OpenDirectoryNoFollow(real, true);
    if (!made) return Fail(Errorf("das zielverzeichnis konnte nicht angelegt werden: {}", made.error()));
    root = std::move(*made);
  }
  logger.Info("wiederherstellung gestartet", {logging::Str("backup_id", options.BackupID), logging::Str("ziel", target),
                                              logging::Int("objekte", check.selected)});

  const std::string& prefix = check.prefix;
  // Each pass reads the manifest again, and the paths are checked again on the way.
  auto forEachSelected = [&](const std::function<Status(repository::ManifestEntry&)>& take) -> Status {
    return session->ForEachEntry([&](repository::ManifestEntry& e) -> Status {
      VANTREL_TRY(validateManifestPath(e.Path, target));
      if (!selects(e.Path, prefix)) return Ok();
      return take(e);
    });
  };
  if (options.BeforeWriting) {
    VANTREL_TRY(options.BeforeWriting(RestoreStart{
        .ForEachSelected =
            [&](const std::function<Status(const repository::ManifestEntry&)>& see) {
              return forEachSelected([&](repository::ManifestEntry& e) { return see(e); });
            },
        .SelectedCount = check.selected,
        .ResumeAfterPath = options.ResumeAfterPath,
        .ResumeDeclined = !given.empty() && options.ResumeAfterPath.empty(),
        .TargetDirectory = root.get()}));
  }

  RestoreRunResult result;
  result.BackupID = options.BackupID;
  result.TargetPath = target;
  // Every write into the target from here on asks the hold first: the leftovers removed could be
  // a later restore's files in flight.
  VANTREL_TRY(CheckHold(ctx));
  if (options.AfterEarlierRun) result.LeftoversRemoved = removeRestoreLeftovers(root.get(), target, logger);

  // Directories below the target are opened through one cache for all steps: entries in manifest
  // order mostly share their parents, and a walk from the target costs calls per component.
  DirectoryCache dirCache(root.get());
  std::vector<DirectoryMode> dirModes;
  {
    // Directories are made as the pass meets them, while the workers restore the files before
    // them (a file makes its own parents).
    ParallelFileRestore files(ctx, *session, dirCache, root.get(), options, check.files);
    const auto taken = [&](ParallelFileRestore::TakenFile& t) -> Status {
      if (t.how == ParallelFileRestore::Taken::Kept) {
        ++result.SkippedExisting;
        return Ok();
      }
      ++result.FilesRestored;
      result.BytesRestored += t.entry.SizeBytes;
      if (!t.entry.ContentHash.empty()) ++result.VerifiedFiles;
      if (options.FileRestored) options.FileRestored(t.entry.Path, t.entry.SizeBytes);
      return Ok();
    };
    const std::string& position = options.ResumeAfterPath;
    VANTREL_TRY(forEachSelected([&](repository::ManifestEntry& e) -> Status {
      if (auto err = ctx.Err()) return Fail(*err);
      if (e.EntryType == "directory") {
        VANTREL_TRY(CheckHold(ctx));
        auto comps = componentsOf(e.Path);
        auto fd = dirCache.Get(comps, comps.size(), true);
        if (!fd) return Fail(Errorf("das verzeichnis {} konnte nicht angelegt werden: {}", Quote(e.Path), fd.error()));
        ++result.DirectoriesCreated;
        if (options.RestorePermissions) {
          if (auto mode = parseFileMode(e.Mode)) dirModes.push_back(DirectoryMode{std::move(e.Path), *mode});
        }
        return Ok();
      }
      if (e.EntryType != "file") return Ok();
      if (!position.empty() && e.Path <= position) {
        ++result.SkippedResumed;
        return Ok();
      }
      return files.Add(std::move(e), taken);
    }));
    VANTREL_TRY(files.Drain(taken));
  }
  if (check.symlinks > 0) {
    VANTREL_TRY(forEachSelected([&](repository::ManifestEntry& e) -> Status {
      if (e.EntryType != "symlink") return Ok();
      VANTREL_TRY(CheckHold(ctx));
      return restoreOneSymlink(e, target, dirCache, replace, result);
    }));
  }
  if (options.RestorePermissions) {
    VANTREL_TRY(CheckHold(ctx));
    VANTREL_TRY(restoreDirectoryModes(std::move(dirModes), target, dirCache));
  }

  result.Duration = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  logger.Info("wiederherstellung abgeschlossen",
              {logging::Str("backup_id", options.BackupID), logging::Int("dateien", result.FilesRestored),
               logging::Int("verzeichnisse", result.DirectoriesCreated), logging::Int("uebergangen", result.SkippedExisting),
               logging::Str("dauer", FormatDuration(result.Duration))});
  return result;
}

}  // namespace vantrel::runners
