/*
 * Provides file helpers: lexical path operations that never touch the disk, an atomic file
 * replacement, an open that accepts only regular files (or directories when asked) without
 * following a final link, and a size-bounded read built on that open. UniqueFd owns one descriptor
 * and closes it when reset or replaced; WriteFileAtomic releases it where the result of close must
 * be checked. Failures come back as Errors built from errno, with the operation and path in the
 * text.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/random.h"

namespace vantrel {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Purely lexical: repeated slashes and "." go, and each ".." removes the element before it.
// "/../x" becomes "/x" because ".." cannot climb over the root, "a/.." becomes ".", and "../../a"
// keeps both leading ".." because dotdot moves past each one kept.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] may not be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Empty parts are skipped, and an all-empty list gives "" rather than "."; {"a", "", "../b"} joins
// to "a/../b" and cleans to "b".
std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined.push_back('/');
    joined += p;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(Error::FromErrno(errno, "getwd"));
  return JoinPath({buf, path});
}

// Example: base "a/b" and target "a/c/d" share "a". One base element, "b", is left, so one ".." is
// emitted and the target's rest follows, giving "../c/d". A ".." left in the base cannot be undone
// lexically, and an absolute path against a relative one fails.
Result<std::string> RelPath(std::string_view basepath, std::string_view targpath) {
  std::string base = CleanPath(basepath);
  std::string targ = CleanPath(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  auto fail = [&] {
    return Fail(Error(fmt::format("Rel: can't make {} relative to {}", targpath, basepath)));
  };
  if (base_slashed != targ_slashed) return fail();
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    // Base elements left: go up before going down.
    size_t seps = 0;
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') ++seps;
    }
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out += std::string_view(targ).substr(t0);
    }
    return out;
  }
  return std::string(std::string_view(targ).substr(t0));
}

// Trailing slashes are ignored: "a/b/" gives "b", and a path made only of slashes gives "/".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (auto i = path.rfind('/'); i != std::string_view::npos) path.remove_prefix(i + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

// Keeps everything up to the last slash and cleans it: "a/b" gives "a", "b" gives "." and "/b"
// gives "/".
std::string DirName(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && path[i - 1] != '/') --i;
  return CleanPath(path.substr(0, i));
}

// Syncing the directory makes a rename or a newly created entry in it durable.
Status SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return Fail(Wrap(Error::FromErrno(errno, dir), "das verzeichnis konnte nicht geöffnet werden"));
  }
  if (::fsync(fd.get()) != 0) {
    return Fail(Wrap(Error::FromErrno(errno, dir), "das verzeichnis konnte nicht dauerhaft gesichert werden"));
  }
  return Ok();
}

namespace {

// write may take only part of the data, so the loop resumes where it stopped, and it retries on
// EINTR.
Status WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write " + name));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

// The temporary file sits in the target's directory, so the rename stays on one filesystem and
// replaces the target in one step. Data and mode are synced before the rename, so the new name
// never shows an incomplete file, and the directory is synced after it.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = DirName(path);
  // Create the temporary file: ".tmp-" and a random number, another number on a clash.
  UniqueFd fd;
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    uint64_t r = 0;
    if (auto st = RandomBytes(&r, sizeof r); !st) {
      return Fail(Wrap(st.error(), "die temporäre datei konnte nicht angelegt werden"));
    }
    tmp = JoinPath({dir, fmt::format(".tmp-{}", r)});
    // O_EXCL never opens an existing file. A clash draws a new number, up to 101 tries in all, and
    // the file stays 0600 until fchmod sets the final mode.
    fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) break;
    if (errno != EEXIST || attempt >= 100) {
      return Fail(Wrap(Error::FromErrno(errno, "open " + tmp), "die temporäre datei konnte nicht angelegt werden"));
    }
  }
  auto cleanup = [&](Error err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  if (auto st = WriteAll(fd.get(), data, tmp); !st) {
    return cleanup(Wrap(st.error(), "die daten konnten nicht geschrieben werden"));
  }
  if (::fchmod(fd.get(), mode & 0777) != 0) {
    return cleanup(Wrap(Error::FromErrno(errno, "chmod " + tmp), "die dateirechte konnten nicht gesetzt werden"));
  }
  if (::fsync(fd.get()) != 0) {
    return cleanup(Wrap(Error::FromErrno(errno, "sync " + tmp), "die daten konnten nicht dauerhaft gesichert werden"));
  }
  // Released first, so the cleanup's reset cannot close the descriptor a second time.
  if (::close(fd.release()) != 0) {
    return cleanup(Wrap(Error::FromErrno(errno, "close " + tmp), "die temporäre datei konnte nicht geschlossen werden"));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return cleanup(Wrap(Error::FromErrno(errno, "rename " + tmp + " " + path),
                        "die datei konnte nicht an ihren platz gebracht werden"));
  }
  return SyncDir(dir);
}

namespace {

std::string_view fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "Verzeichnis";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "Socket";
  if (S_ISLNK(mode)) return "symbolische Verknüpfung";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "Gerätedatei";
  return "unbekannte Dateiart";
}

Error notRegular(const std::string& path, mode_t mode, int errnum) {
  std::string text = fmt::format("open {}: {} ({})", path, ErrNotRegularFile, fileKind(mode));
  if (errnum == 0) return Error(std::move(text)).Mark(ErrNotRegularFile);
  // The errno stays in the chain for callers that tell failures apart by it.
  return Error::Wrapping(std::move(text), {Error::FromErrno(errnum, "open " + path)}).Mark(ErrNotRegularFile);
}

}  // namespace

Result<UniqueFd> OpenStoredFile(const std::string& path, int flags, mode_t mode) {
  const bool directory = (flags & O_DIRECTORY) != 0;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before the type check, and it is
  // cleared once the file is shown to be regular. Directories are opened without O_NOFOLLOW, so a
  // final link to one is followed.
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | (directory ? 0 : O_NOFOLLOW), mode));
  if (!fd) {
    const int err = errno;
    // A final link (ELOOP), a socket (ENXIO) and a directory opened for writing (EISDIR) are refused
    // by open itself: name what lies there.
    struct stat st {};
    const bool refusedKind = err == ELOOP || err == ENXIO || err == EISDIR;
    // A regular file behind one of these errnos falls through to the plain errno error.
    if (!directory && refusedKind && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return Fail(notRegular(path, st.st_mode, err));
    }
    return Fail(Error::FromErrno(err, "open " + path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(errno, "fstat " + path));
  // The check uses the opened descriptor rather than the path, so it judges the object actually
  // opened. A directory opened read-only passes open and is refused here, with EISDIR kept in the
  // chain.
  if (!directory && !S_ISREG(st.st_mode)) {
    return Fail(notRegular(path, st.st_mode, S_ISDIR(st.st_mode) ? EISDIR : 0));
  }
  if (const int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<UniqueFd> OpenRegularFile(const std::string& path) { return OpenStoredFile(path, O_RDONLY); }

Status ReadFileInto(const std::string& path, std::string& out, size_t maxBytes) {
  VANTREL_ASSIGN_OR_RETURN(UniqueFd fd, OpenRegularFile(path));
  struct stat st {};
  // A size of 0, or a failed fstat, leaves size at 0, and the file is then read by doubling the
  // buffer.
  const size_t size = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  auto tooLarge = [&] { return Fail(Error::FromErrno(EFBIG, "read " + path)); };
  if (size > maxBytes) return tooLarge();
  size_t done = 0;
  // The size handed to the operation may be the grown capacity: the requested size is returned.
  auto grow = [&](size_t n) { out.resize_and_overwrite(n, [n](char*, size_t) { return n; }); };
  // One byte beyond the limit tells a file that grew past it.
  const size_t ceiling = maxBytes == SIZE_MAX ? SIZE_MAX : maxBytes + 1;
  // Example: maxBytes 10 and a 4-byte file give ceiling 11 and a 5-byte buffer; one read of 4 ends
  // at size and breaks. A file that grew to 20 bytes fills 5, then 10, then 11 bytes, and the next
  // turn finds done at the ceiling and fails with EFBIG.
  grow(std::min(size + 1, ceiling));
  for (;;) {
    if (done == out.size()) {
      if (done >= ceiling) return tooLarge();
      grow(std::min(out.size() * 2, ceiling));
    }
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    const size_t asked = out.size() - done;
    done += static_cast<size_t>(n);
    // A short read that ends at the size seen at opening is the end of the file: the read that
    // would only confirm it is spared.
    if (static_cast<size_t>(n) < asked && done == size) break;
  }
  // End of file can arrive after exactly ceiling bytes, which is one past the limit.
  if (done > maxBytes) return tooLarge();
  out.resize(done);
  return Ok();
}

Result<std::string> ReadFile(const std::string& path, size_t maxBytes) {
  std::string out;
  VANTREL_TRY(ReadFileInto(path, out, maxBytes));
  return out;
}

// Raises the soft descriptor limit to the hard one; a failure leaves the limit unchanged and is
// not reported.
void RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace vantrel
