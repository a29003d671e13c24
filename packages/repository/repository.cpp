/*
 * Opens a repository directory and manages its single-writer lock. Open reads and checks
 * format/repository.json; a writable open then creates the top-level directories, takes the lock
 * file and recovers ended sessions, in that order. A read-only open takes no lock and never
 * becomes writable. The lock is a file created with O_EXCL whose descriptor and random token the
 * instance keeps under lockMutex_. checkLockHeld and ReleaseLock compare the device and inode of
 * that descriptor with the file now at the path, so a lock replaced by another writer is neither
 * accepted nor removed. The rest validates identifiers, maps them to paths, counts sessions, lists
 * manifests and routes file writes through the file system chosen at Open.
 */
#include "repository/repository.h"
#include "repository/repository_json.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/encoding.h"
#include "core/files.h"
#include "core/random.h"
#include "core/text.h"
#include "crypto/hash.h"

namespace vantrel::repository {

namespace {

// The top-level directories in the order a writable Open makes them.
constexpr std::string_view kTopLevelDirectories[] = {"format",   "manifests",    "chunks",   "indexes",
                                                     "journals", "verification", "metadata", "staging"};

// The buffer is zeroed and gethostname is given one byte less than its size, so the name stays
// terminated even when truncated. On failure the lock record carries an empty host name.
std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

// ---- identifiers ----

std::string computeChunkIdentifier(std::string_view bytes) { return crypto::Sha256Hex(bytes); }

// A chunk identifier is exactly 64 characters of 0-9 and a-f, so uppercase hex and any other
// length are refused. chunkPath relies on this before slicing the name.
Status validateChunkIdentifier(std::string_view id) {
  if (id.size() != 64) {
    return Fail(Errorf("{}: die kennung hat {} zeichen, erwartet werden {}", ErrInvalidChunkIdentifier, id.size(), 64));
  }
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return Fail(Errorf("{}: die kennung enthält ein unzulässiges zeichen", ErrInvalidChunkIdentifier));
    }
  }
  return Ok();
}

// The checks run in this order, and the error names the first one that fails: empty, a path
// separator or ".." ("../x" stops here), longer than 64, then any character outside letters,
// digits, - and _. A name that passes can be joined under manifests/ without leaving that
// directory.
Status validateBackupIdentifier(std::string_view id) {
  if (id.empty()) return Fail(Errorf("{}: die kennung ist leer", ErrInvalidBackupIdentifier));
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find("..") != std::string_view::npos) {
    return Fail(Errorf("{}: die kennung enthält unzulässige zeichen", ErrInvalidBackupIdentifier));
  }
  if (id.size() > 64) return Fail(Errorf("{}: die kennung ist zu lang", ErrInvalidBackupIdentifier));
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return Fail(Errorf("{}: die kennung enthält unzulässige zeichen", ErrInvalidBackupIdentifier));
  }
  return Ok();
}

// ---- descriptor ----

Result<Descriptor> decodeDescriptor(std::string_view bytes) {
  Descriptor d;
  // Any decode failure is reported as ErrNotARepository rather than as a read error.
  if (!json::DecodeLenient(bytes, d)) return Fail(Errorf("{}: der descriptor ist unlesbar", ErrNotARepository));
  return d;
}

// Only format version 1 passes: 2 and above is reported as too new, 0 and below as invalid, both
// as ErrUnsupportedFormat. The identifier is checked first, so a foreign file reports
// ErrNotARepository whatever its version.
Status Descriptor::Validate() const {
  if (Identifier != kRepositoryIdentifier) return Fail(Error(ErrNotARepository));
  if (FormatVersion >= 2) {
    return Fail(Errorf("{}: gefunden wurde Version {}, unterstützt wird bis Version {}", ErrUnsupportedFormat,
                       FormatVersion, kFormatVersion));
  }
  if (FormatVersion <= 0) {
    return Fail(Errorf("{}: die Formatversion {} ist ungültig", ErrUnsupportedFormat, FormatVersion));
  }
  if (HashAlgorithm != kHashAlgorithmSHA256) {
    return Fail(Errorf("{}: das Hashverfahren {} ist unbekannt", ErrUnsupportedFormat, Quote(HashAlgorithm)));
  }
  if (RepositoryID.empty()) return Fail(Errorf("{}: dem Repository fehlt seine Kennung", ErrNotARepository));
  return Ok();
}

// ---- open and lock ----

Result<std::shared_ptr<LocalRepository>> Open(const Context& ctx, std::string_view path, bool readOnly,
                                              logging::Logger logger) {
  // Leaves TimeSource and Files empty; the main Open fills in the system clock and the default
  // file system.
  return Open(ctx, path, OpenOptions{.ReadOnly = readOnly, .Logger = std::move(logger), .TimeSource = {}, .Files = {}});
}

// 64 << 10 is 65536 bytes, the cap for each of the two small records read in this file.
constexpr size_t kMaximumDescriptorLength = 64 << 10;
constexpr size_t kMaximumLockFileLength = 64 << 10;

Result<std::shared_ptr<LocalRepository>> Open(const Context&, std::string_view path, OpenOptions options) {
  auto abs = AbsPath(path);
  if (!abs) return Fail(Errorf("der repository-pfad konnte nicht aufgelöst werden: {}", abs.error()));
  // The root is made absolute and cleaned once, so every path derived from rootPath_ stays the
  // same even if the working directory changes later.
  std::string root = CleanPath(*abs);

  // A descriptor is a few hundred bytes; a longer file is not one.
  auto raw = ReadFile(JoinPath({root, "format", "repository.json"}), kMaximumDescriptorLength);
  // A missing descriptor means the path is not a repository. EFBIG from the capped read is
  // reported like a descriptor that does not decode, and any other error is passed on as a read
  // failure.
  if (!raw) {
    if (raw.error().Errno() == ENOENT) return Fail(Errorf("{}: {}", ErrNotARepository, root));
    if (raw.error().Errno() == EFBIG) return Fail(Errorf("{}: der descriptor ist unlesbar", ErrNotARepository));
    return Fail(Errorf("der repository-descriptor konnte nicht gelesen werden: {}", raw.error()));
  }
  VANTREL_ASSIGN_OR_RETURN(Descriptor descriptor, decodeDescriptor(*raw));
  VANTREL_TRY(descriptor.Validate());

  std::shared_ptr<LocalRepository> repo(new LocalRepository());
  repo->rootPath_ = root;
  repo->descriptor_ = std::move(descriptor);
  repo->logger_ = options.Logger.WithComponent("repository");
  // Empty options fall back to the system clock and the default file system, so every later file
  // operation through files_ has a target.
  repo->timeSource_ = options.TimeSource ? options.TimeSource : SystemClock();
  repo->files_ = options.Files ? options.Files : DefaultFileSystem();

  // The directories are created before the lock is taken, so a failure there leaves no lock file
  // behind, and session recovery runs only once the lock is held.
  if (!options.ReadOnly) {
    for (std::string_view dir : kTopLevelDirectories) VANTREL_TRY(repo->ensureDirectory(JoinPath({root, dir})));
    VANTREL_TRY(repo->acquireLock());
    repo->recoverEndedSessions();
  }
  repo->logger_.Info("repository geöffnet", {logging::Str("path", root),
                                             logging::Str("repository_id", repo->descriptor_.RepositoryID),
                                             logging::Bool("read_only", options.ReadOnly)});
  return repo;
}

LocalRepository::~LocalRepository() {
  // A forgotten Close must not leave the repository locked for every later writer.
  (void)ReleaseLock();
}

// The same as ReleaseLock. A second call finds the handle at -1 and returns Ok, so Close followed
// by the destructor does no harm.
Status LocalRepository::Close() { return ReleaseLock(); }

// Writable means holding the lock handle right now: false for a read-only open, and false again
// after ReleaseLock.
bool LocalRepository::IsWritable() const {
  std::lock_guard lock(lockMutex_);
  return lockHandle_ >= 0;
}

Status LocalRepository::acquireLock() {
  // 16 random bytes, hex-encoded into the token that is written to the lock file and kept for
  // checkLockHeld.
  auto token = RandomString(16);
  if (!token) return Fail(Errorf("die repository-sperre konnte nicht gesetzt werden: {}", token.error()));
  // O_EXCL makes creating the file the lock itself: of several writers racing, one creates it and
  // the others get EEXIST and a description of the holder.
  auto fd = files_->Open(lockPath(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) {
    if (fd.error().Errno() == EEXIST) return describeExistingLock();
    return Fail(Errorf("die repository-sperre konnte nicht gesetzt werden: {}", fd.error()));
  }
  lockInformation info{.ProcessID = ::getpid(),
                       .Hostname = hostName(),
                       .AcquiredAt = timeSource_->Now().UTC(),
                       .Token = HexEncode(*token)};
  // A failed encode or write leaves the file without its record; only the fsync result decides
  // whether the lock counts as taken.
  if (auto text = json::Encode(info, true)) (void)files_->Write(*fd, *text + "\n");
  if (auto st = files_->Fsync(*fd); !st) {
    (void)files_->Close(*fd);
    // The file is ours and was never held: leaving it would lock out every writer until an
    // operator removes it.
    (void)files_->Remove(lockPath());
    return Fail(Errorf("die repository-sperre konnte nicht gesichert werden: {}", st.error()));
  }
  // The handle and token are published under lockMutex_ only after the file is durable, so
  // IsWritable becomes true only for a lock that is fully set.
  std::lock_guard lock(lockMutex_);
  lockHandle_ = *fd;
  lockToken_ = std::move(info.Token);
  return Ok();
}

// Takes the held descriptor's identity and the token under the mutex, then compares them, outside
// the mutex, with whatever lies at the lock path now.
Status LocalRepository::checkLockHeld() const {
  std::string token;
  struct stat held {};
  {
    std::lock_guard lock(lockMutex_);
    if (lockHandle_ < 0) return Fail(Errorf("{}: das repository ist nicht zum schreiben geöffnet", ErrLockNotHeld));
    if (::fstat(lockHandle_, &held) != 0) {
      return Fail(Errorf("{}: die sperrdatei ist nicht lesbar: {}", ErrLockNotHeld, Error::FromErrno(errno, "fstat")));
    }
    token = lockToken_;
  }
  // Looked at anew each time: an operator may have removed the file, and another writer taken the
  // lock since. The open handle keeps our file's inode from being reused by a new one; the token
  // covers file systems whose inode numbers another host does not see alike. A lock file without
  // its content (the write of the record is not checked, a full disk) is ours by identity alone.
  struct stat current {};
  // lstat does not follow a symlink, so a link placed at the path has its own inode and never
  // counts as our file.
  if (::lstat(lockPath().c_str(), &current) != 0) {
    if (errno == ENOENT) return Fail(Errorf("{}: die sperrdatei fehlt", ErrLockNotHeld));
    return Fail(Errorf("{}: die sperrdatei ist nicht lesbar: {}", ErrLockNotHeld,
                       Error::FromErrno(errno, "lstat " + lockPath())));
  }
  lockInformation info;
  auto raw = ReadFile(lockPath(), kMaximumLockFileLength);
  const bool decoded = raw && json::DecodeLenient(*raw, info).has_value();
  const bool sameFile = current.st_dev == held.st_dev && current.st_ino == held.st_ino;
  // Refused if the path holds another inode, or a record that decodes to a non-empty token other
  // than ours. Same inode with undecodable content is accepted; same inode with a different token
  // is refused; a new inode is refused, with holder details when its record decodes.
  if (!sameFile || (decoded && !info.Token.empty() && info.Token != token)) {
    if (!decoded) return Fail(Errorf("{}: die sperrdatei stammt von einem anderen vorgang", ErrLockNotHeld));
    return Fail(Errorf("{}: die sperrdatei stammt von einem anderen vorgang (Prozess {} auf {}, seit {})",
                       ErrLockNotHeld, info.ProcessID, info.Hostname, FormatRFC3339(info.AcquiredAt)));
  }
  return Ok();
}

// Returns a copy taken under the mutex; the counts may change right after it is taken.
LocalRepository::SessionTally LocalRepository::sessionTally() const {
  std::lock_guard lock(sessionsMutex_);
  return sessions_;
}

// Begun only grows, while Open counts sessions not yet ended; the returned copy already includes
// this session.
LocalRepository::SessionTally LocalRepository::noteSessionBegun() {
  std::lock_guard lock(sessionsMutex_);
  sessions_.Begun++;
  sessions_.Open++;
  return sessions_;
}

// Open never drops below zero, even for an end that has no matching begin.
void LocalRepository::noteSessionEnded() {
  std::lock_guard lock(sessionsMutex_);
  if (sessions_.Open > 0) sessions_.Open--;
}

// Names the holder's process, host and time when the lock file reads and decodes; otherwise it
// returns the bare ErrRepositoryBusy.
Status LocalRepository::describeExistingLock() const {
  auto raw = ReadFile(lockPath(), kMaximumLockFileLength);
  if (!raw) return Fail(Error(ErrRepositoryBusy));
  lockInformation info;
  if (!json::DecodeLenient(*raw, info)) return Fail(Error(ErrRepositoryBusy));
  return Fail(Errorf("{} (Prozess {} auf {}, seit {})", ErrRepositoryBusy, info.ProcessID, info.Hostname,
                     FormatRFC3339(info.AcquiredAt)));
}

// Calling it without a handle returns Ok. The whole release runs under lockMutex_, so
// checkLockHeld never sees a half-released state.
Status LocalRepository::ReleaseLock() {
  std::lock_guard lock(lockMutex_);
  if (lockHandle_ < 0) return Ok();
  struct stat held {};
  // The identity is taken before closing, while the descriptor can still be queried; if fstat
  // fails, the file is left in place below.
  bool haveIdentity = ::fstat(lockHandle_, &held) == 0;
  int fd = lockHandle_;
  // The kernel frees the descriptor even when close fails, so it is never closed twice.
  lockHandle_ = -1;
  lockToken_.clear();
  // If close fails, the error is returned and the lock file stays on disk, though the instance no
  // longer counts as writable.
  if (auto st = files_->Close(fd); !st) {
    return Fail(Errorf("die repository-sperre konnte nicht geschlossen werden: {}", st.error()));
  }
  // Only our own lock file goes: someone may have removed ours by hand and taken the lock since.
  struct stat current {};
  if (::lstat(lockPath().c_str(), &current) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Errorf("die repository-sperre konnte nicht entfernt werden: {}",
                       Error::FromErrno(errno, "lstat " + lockPath())));
  }
  // A missing file counts as released. A file with another device or inode belongs to someone else
  // and is kept, with a warning.
  if (!haveIdentity || current.st_dev != held.st_dev || current.st_ino != held.st_ino) {
    logger_.Warn("die repository-sperre gehört einem anderen vorgang und bleibt bestehen",
                 {logging::Str("path", lockPath())});
    return Ok();
  }
  // ENOENT here means the file vanished between lstat and remove, which still counts as released.
  if (auto st = files_->Remove(lockPath()); !st && st.error().Errno() != ENOENT) {
    return Fail(Errorf("die repository-sperre konnte nicht entfernt werden: {}", st.error()));
  }
  return Ok();
}

// ---- paths ----

std::string LocalRepository::descriptorPath() const { return JoinPath({rootPath_, "format", "repository.json"}); }
std::string LocalRepository::lockPath() const { return JoinPath({rootPath_, "repository.lock"}); }
std::string LocalRepository::manifestPath(std::string_view backupID) const {
  return JoinPath({rootPath_, "manifests", std::string(backupID) + ".manifest.json"});
}
std::string LocalRepository::retentionHoldPath(std::string_view backupID) const {
  return JoinPath({rootPath_, "manifests", std::string(backupID) + ".hold.json"});
}
// The identifier is validated before slicing, so both substr calls get their characters; an ID
// starting ab12 is stored at chunks/ab/12/ followed by the full ID.
Result<std::string> LocalRepository::chunkPath(std::string_view chunkID) const {
  VANTREL_TRY(validateChunkIdentifier(chunkID));
  return JoinPath({rootPath_, "chunks", chunkID.substr(0, 2), chunkID.substr(2, 2), chunkID});
}
std::string LocalRepository::catalogPath() const { return JoinPath({rootPath_, "indexes", "catalog.json"}); }
std::string LocalRepository::journalPath(std::string_view sessionID) const {
  return JoinPath({rootPath_, "journals", std::string(sessionID) + ".journal.json"});
}
std::string LocalRepository::stagingPath(std::string_view sessionID) const {
  return JoinPath({rootPath_, "staging", sessionID});
}
std::string LocalRepository::dataKeyPath() const { return JoinPath({rootPath_, "metadata", "data-key.json"}); }

// ---- queries ----

Result<bool> LocalRepository::HasChunk(const Context&, std::string_view chunkID) const {
  // stat follows symlinks. An invalid identifier is an error rather than false, and any stat
  // failure other than ENOENT is reported.
  VANTREL_ASSIGN_OR_RETURN(std::string path, chunkPath(chunkID));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Errorf("der chunk konnte nicht geprüft werden: {}", Error::FromErrno(errno, "stat " + path)));
}

// A missing manifests directory yields an empty list, not an error.
Result<std::vector<std::string>> LocalRepository::ListManifestBackupIDs() const {
  std::string dir = JoinPath({rootPath_, "manifests"});
  std::vector<std::string> ids;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return ids;
    return Fail(Errorf("das manifestverzeichnis konnte nicht gelesen werden: {}", Error::FromErrno(errno, "open " + dir)));
  }
  constexpr std::string_view kSuffix = ".manifest.json";
  // errno is cleared so that, once readdir returns null, a nonzero value tells a read error apart
  // from the end of the directory.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Names must be longer than the suffix, so a file named exactly .manifest.json yields no empty
    // identifier.
    if (name.size() <= kSuffix.size() || !HasSuffix(name, kSuffix)) continue;
    bool isDir = e->d_type == DT_DIR;
    // When the file system does not report the type, fstatat is used without following links; a
    // name that cannot be examined is kept.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) continue;
    ids.emplace_back(name.substr(0, name.size() - kSuffix.size()));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) {
    return Fail(Errorf("das manifestverzeichnis konnte nicht gelesen werden: {}", Error::FromErrno(err, "readdir " + dir)));
  }
  // Sorted so callers get an order that does not depend on the directory's own order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Both sizes are block size times a block count, cast to int64_t before multiplying.
// AvailableBytes uses f_bavail, the blocks available to unprivileged users, not all free blocks.
Result<Capacity> diskCapacity(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) {
    return Fail(Errorf("die kapazität konnte nicht ermittelt werden: {}", Error::FromErrno(errno, "statfs " + path)));
  }
  return Capacity{.TotalBytes = static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_blocks),
                  .AvailableBytes = static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_bavail)};
}

// ---- file primitives ----

Status LocalRepository::syncDirectory(const std::string& directory) const {
  // These wrappers hand files_, the file system chosen at Open, to the shared helpers, so every
  // directory sync, creation and atomic write goes through the same file system.
  return syncDirectoryWith(*files_, directory);
}

Status LocalRepository::ensureDirectory(const std::string& directory) const {
  return ensureDirectoryWith(*files_, directory);
}

Status LocalRepository::writeFileAtomically(const std::string& target, std::string_view bytes, mode_t mode,
                                            bool noReplace, const PlaceGuard& beforePlace) const {
  return writeFileAtomicallyWith(*files_, target, bytes, mode, noReplace, beforePlace);
}

Status LocalRepository::writeFileAtomicallyStream(const std::string& target, const ContentProducer& produce,
                                                  mode_t mode, bool noReplace, const PlaceGuard& beforePlace) const {
  return writeFileAtomicallyStreamWith(*files_, target, produce, mode, noReplace, beforePlace);
}

}  // namespace vantrel::repository
