#include "core/directory_open.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace vantrel {

Result<std::string> ResolveExistingPath(std::string_view path) {
  VANTREL_ASSIGN_OR_RETURN(std::string abs, AbsPath(path));
  std::string existing = abs;
  std::string rest;
  struct stat st {};
  // Climbs to the deepest ancestor that exists: for /a/b/c where only /a exists, rest becomes
  // "b/c" and existing becomes "/a".
  while (::stat(existing.c_str(), &st) != 0) {
    std::string parent = DirName(existing);
    // When DirName gives back the same path, there is no higher ancestor to try, so abs is
    // returned unresolved.
    if (parent == existing) return abs;
    rest = rest.empty() ? BaseName(existing) : BaseName(existing) + "/" + rest;
    existing = std::move(parent);
  }
  char buf[PATH_MAX];
  // Only the existing part has its links resolved; the missing rest is appended as it was written.
  if (::realpath(existing.c_str(), buf) == nullptr) return Fail(Error::FromErrno(errno, "realpath " + existing));
  return CleanPath(rest.empty() ? std::string(buf) : std::string(buf) + "/" + rest);
}

namespace {

// The walk: one component at a time below its opened parent, never through a link.
Result<UniqueFd> walkNoFollow(const std::string& path, bool create) {
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(Error::FromErrno(errno, "open /"));
  std::string walked;
  // Starting at 1 skips the leading slash of the absolute path.
  size_t start = 1;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string name = path.substr(start, slash - start);
    start = slash + 1;
    // Empty components, from doubled or trailing slashes, and "." are skipped.
    if (name.empty() || name == ".") continue;
    walked += "/" + name;
    if (name == "..") return Fail(Error::FromErrno(EINVAL, "open " + walked));
    // EEXIST is accepted, since the directory may already exist or may have been made meanwhile;
    // the openat below then refuses it if it is a link.
    if (create && ::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno(errno, "mkdir " + walked));
    }
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Fail(Error::FromErrno(errno, "open " + walked));
    // Moving next into dir closes the parent's descriptor.
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

// Resolves paths and opens or removes directories without following symbolic links.
// OpenDirectoryNoFollow tries openat2 with RESOLVE_NO_SYMLINKS first and falls back to
// walkNoFollow, which opens one component at a time from "/" and creates missing ones when asked.
// RemoveTreeAt goes down by descriptors, opening each level relative to the one above, so a link
// swapped in is removed rather than entered.
Result<UniqueFd> OpenDirectoryNoFollow(const std::string& path, bool create) {
  if (!IsAbsPath(path)) return Fail(Error::FromErrno(EINVAL, "open " + path));
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  const int err = errno;
  // ENOSYS: an older kernel; EPERM: a sandbox that refuses the call. The walk decides both, and
  // makes what is missing.
  if (err == ENOSYS || err == EPERM || (create && err == ENOENT)) return walkNoFollow(path, create);
  return Fail(Error::FromErrno(err, "open " + path));
}

Status RemoveTreeAt(int dirfd, const std::string& name, const std::string& shownAs) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW inspects a link as itself, so a link is unlinked rather than descended
  // into.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::FromErrno(errno, "stat " + shownAs));
  }
  const bool isDirectory = S_ISDIR(st.st_mode);
  if (isDirectory) {
    // Entered by its descriptor: a link put in its place meanwhile is refused, not followed.
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // The entry vanished between stat and open, so it counts as already removed.
      if (errno == ENOENT) return Ok();
      return Fail(Error::FromErrno(errno, "open " + shownAs));
    }
    UniqueFd dir(fd);
    // A duplicate descriptor is handed over because closedir closes the one it was given; dir
    // stays open for the removals below.
    const int listing = ::dup(dir.get());
    DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
    if (d == nullptr) {
      const int err = errno;
      if (listing >= 0) ::close(listing);
      return Fail(Error::FromErrno(err, "open " + shownAs));
    }
    // Names are gathered first and removed only after closedir, so the directory is never changed
    // while it is being read.
    std::vector<std::string> names;
    // Cleared so that the end of the listing, where errno is left unchanged, can be told apart
    // from a failed readdir.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return Fail(Error::FromErrno(err, "readdir " + shownAs));
    for (const std::string& n : names) VANTREL_TRY(RemoveTreeAt(dir.get(), n, shownAs + "/" + n));
  }
  // ENOENT here means something else removed the entry meanwhile, which counts as success.
  if (::unlinkat(dirfd, name.c_str(), isDirectory ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno(errno, "remove " + shownAs));
  }
  return Ok();
}

}  // namespace vantrel
