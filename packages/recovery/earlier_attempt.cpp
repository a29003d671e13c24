/*
 * Decides which objects in a restore target an earlier attempt of the job could not have left
 * there. Gather first copies the selected manifest entries under their cleaned paths and records
 * each directory those paths pass through. Directory then reads one directory, sorts the names and
 * hands each to Object. Object compares the object, without following links, with its entry, then
 * counts it as foreign, accepts it, or opens it and recurses. Each call owns the descriptor it
 * gets, and the walk stops at the first error.
 */
#include "recovery/earlier_attempt.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "core/files.h"
#include "core/text.h"
#include "crypto/hash.h"
#include "runners/restore_runner.h"

namespace vantrel::recovery {

namespace {

constexpr size_t kExamples = 3;

// True when the regular file holds exactly what the entry restores. Without a content hash the
// size and the modification time, which a restore sets from the entry, have to do.
bool sameContent(int dirfd, const std::string& name, const struct stat& st, const repository::ManifestEntry& entry) {
  // A size mismatch decides without reading the file.
  if (st.st_size != entry.SizeBytes) return false;
  if (entry.ContentHash.empty()) {
    // A zero ModifiedAt leaves no fallback, so the file does not match.
    return !entry.ModifiedAt.IsZero() && st.st_mtim.tv_sec == entry.ModifiedAt.Unix() &&
           st.st_mtim.tv_nsec == entry.ModifiedAt.Nanosecond();
  }
  // O_NOFOLLOW makes the open fail if the name is now a link, and a failed open counts as a
  // mismatch.
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  crypto::Sha256Hasher hasher;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A read interrupted by a signal is retried; any other read error counts as a mismatch.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    hasher.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  return hasher.FinalHex() == entry.ContentHash.Text();
}

bool sameLink(int dirfd, const std::string& name, const repository::ManifestEntry& entry) {
  // The buffer is one byte longer than the expected target, so a longer target shows up in the
  // length. For an expected "a/b" the buffer holds 4; an actual "a/bc" returns 4, not 3.
  std::string to(entry.LinkTarget.size() + 1, '\0');
  const ssize_t n = ::readlinkat(dirfd, name.c_str(), to.data(), to.size());
  return n >= 0 && static_cast<size_t>(n) == entry.LinkTarget.size() &&
         std::string_view(to.data(), static_cast<size_t>(n)) == entry.LinkTarget;
}

class Walk {
 public:
  explicit Walk(const runners::RestoreStart& start) : start_(start) {}

  // What the selection names, without the chunk lists, which the judgement does not need.
  Status Gather() {
    return start_.ForEachSelected([&](const repository::ManifestEntry& e) -> Status {
      const std::string path = CleanPath(e.Path);
      // Paths that clean to the target itself or lead above it are dropped, so nothing outside the
      // target can be claimed.
      if (path == "." || path.starts_with("../") || path == "..") return Ok();
      repository::ManifestEntry kept;
      kept.Path = e.Path;
      kept.EntryType = e.EntryType;
      kept.SizeBytes = e.SizeBytes;
      kept.ModifiedAt = e.ModifiedAt;
      kept.LinkTarget = e.LinkTarget;
      kept.ContentHash = e.ContentHash;
      // Two entries that clean to the same path keep only the later one.
      entries_[path] = std::move(kept);
      // Each proper ancestor is recorded: "a/b/c" adds "a" and "a/b".
      for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        throughs_.insert(path.substr(0, slash));
      }
      return Ok();
    });
  }

  // dirfd is owned and closed here.
  Status Directory(int dirfd, const std::string& prefix) {
    // On success the DIR takes ownership of dirfd; on failure it is closed here.
    DIR* dir = ::fdopendir(dirfd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(dirfd);
      return Fail(Error::FromErrno(err, "open " + (prefix.empty() ? std::string(".") : prefix)));
    }
    std::vector<std::string> names;
    // errno is cleared so that a null from readdir can tell the end of the directory from an
    // error.
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
      std::string_view n(d->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
    const int readErr = errno;
    // The examples a refusal names do not depend on the order of the directory.
    std::sort(names.begin(), names.end());
    Status st = Ok();
    // After a read error no name is visited, but the DIR is still closed.
    if (readErr != 0) st = Fail(Error::FromErrno(readErr, "readdir " + prefix));
    for (size_t i = 0; st && i < names.size(); ++i) st = Object(::dirfd(dir), prefix, names[i]);
    ::closedir(dir);
    return st;
  }

  ForeignObjects Take() && { return std::move(foreign_); }

 private:
  Status Object(int dirfd, const std::string& prefix, const std::string& name) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An object that vanished since readdir is simply ignored.
      if (errno == ENOENT) return Ok();
      return Fail(Error::FromErrno(errno, "stat " + rel));
    }
    if (S_ISREG(st.st_mode) && HasPrefix(name, runners::kRestoreTempPrefix)) return Ok();
    bool own = false;
    bool enter = false;
    if (auto it = entries_.find(rel); it != entries_.end()) {
      const repository::ManifestEntry& e = it->second;
      if (e.EntryType == "directory") {
        // lstat means a link to a directory is not a directory here, so it is foreign.
        own = enter = S_ISDIR(st.st_mode);
      } else if (e.EntryType == "file") {
        // A file the run leaves alone belongs to the job whatever lies there.
        own = start_.LeavesAlone(e) ||
              (S_ISREG(st.st_mode) && sameContent(dirfd, name, st, e));
      } else if (e.EntryType == "symlink") {
        own = S_ISLNK(st.st_mode) && sameLink(dirfd, name, e);
      }
    } else if (throughs_.contains(rel)) {
      own = enter = S_ISDIR(st.st_mode);
    }
    // A foreign object is counted once and never entered, so a foreign directory's contents add
    // nothing.
    if (!own) {
      ++foreign_.Count;
      if (foreign_.Examples.size() < kExamples) foreign_.Examples.push_back(rel);
      return Ok();
    }
    if (!enter) return Ok();
    // The new descriptor passes to Directory, which closes it.
    const int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return Fail(Error::FromErrno(errno, "open " + rel));
    return Directory(sub, rel);
  }

  const runners::RestoreStart& start_;
  std::unordered_map<std::string, repository::ManifestEntry> entries_;
  std::unordered_set<std::string> throughs_;
  ForeignObjects foreign_;
};

}  // namespace

Result<ForeignObjects> findForeignObjects(const std::string& target, const runners::RestoreStart& start) {
  // The target itself is opened without O_NOFOLLOW; only objects below it are checked without
  // following links.
  const int root = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    if (errno == ENOENT) return ForeignObjects{};
    return Fail(Error::FromErrno(errno, "open " + target));
  }
  Walk walk(start);
  // If Gather fails, Directory never receives root, so it is closed here.
  if (auto st = walk.Gather(); !st) {
    ::close(root);
    return Fail(st.error());
  }
  VANTREL_TRY(walk.Directory(root, ""));
  return std::move(walk).Take();
}

}  // namespace vantrel::recovery
