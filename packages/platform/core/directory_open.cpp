#include "core/directory_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vantrel {

Result<std::string> ResolveExistingPath(std::string_view path) {
  VANTREL_ASSIGN_OR_RETURN(std::string abs, AbsPath(path));
  std::string existing = abs;
  std::string rest;
  struct stat st {};
  while (::stat(existing.c_str(), &st) != 0) {
    std::string parent = DirName(existing);
    if (parent == existing) return abs;
    rest = rest.empty() ? BaseName(existing) : BaseName(existing) + "/" + rest;
    existing = std::move(parent);
  }
  char buf[PATH_MAX];
  if (::realpath(existing.c_str(), buf) == nullptr) return Fail(Error::FromErrno(errno, "realpath " + existing));
  return CleanPath(rest.empty() ? std::string(buf) : std::string(buf) + "/" + rest);
}

namespace {

// The walk: one component at a time below its opened parent, never through a link.
Result<UniqueFd> walkNoFollow(const std::string& path, bool create) {
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(Error::FromErrno(errno, "open /"));
  std::string walked;
  size_t start = 1;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string name = path.substr(start, slash - start);
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    walked += "/" + name;
    if (name == "..") return Fail(Error::FromErrno(EINVAL, "open " + walked));
    if (create && ::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno(errno, "mkdir " + walked));
    }
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Fail(Error::FromErrno(errno, "open " + walked));
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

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

}  // namespace vantrel
