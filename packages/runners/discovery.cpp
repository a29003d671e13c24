/*
 * Lists what lies at a source path: directories, regular files and symlinks with size,
 * modification time, mode and link target, plus problems for objects that cannot be read or are
 * left out. Discover turns a non-directory into a single entry; a directory is walked by Walker on
 * several threads, each filling its own Part. mergeParts joins the Parts and puts problems into
 * depth-first order, after which entries are sorted by relative path and names that would collide
 * once stored as valid UTF-8 are dropped. isExcluded applies exclude and include patterns to each
 * object during the walk. Host name, platform and build architecture are gathered separately.
 */
#include "runners/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"
#include "runners/glob.h"

namespace vantrel::runners {
namespace {

// Avoids a double slash below the root: "/" and "etc" give "/etc", not "//etc".
std::string childPath(const std::string& dir, std::string_view name) {
  if (dir == "/") return "/" + std::string(name);
  return dir + "/" + std::string(name);
}

// Keeps the nanoseconds of the modification time, in UTC.
Time modificationTime(const struct stat& st) {
  return Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).UTC();
}

// Permission bits only, as four octal digits: a mode of 0100644 gives "0644"; setuid, setgid and
// sticky bits are dropped.
std::string modeText(const struct stat& st) { return fmt::format("{:04o}", st.st_mode & 0777); }

// readlinkat neither terminates nor reports truncation, so a result that fills the buffer may be
// cut off; the buffer doubles (256, 512, ...) until the target is shorter than it.
Result<std::string> readLinkAt(int dirfd, const char* name, const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
    if (n < 0) return Fail(Error::FromErrno(errno, "readlink " + path));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Depth-first order of the walk: components compared one by one, so a directory comes right
// before its content and its content before the next name after it ("a", "a/b", "a-b").
bool walkOrderLess(std::string_view a, std::string_view b) {
  // Compared with byte order, '/' sorts before every other byte: "a/b" comes before "a-b" here,
  // while plain byte order puts '-' (0x2D) before '/' (0x2F).
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  // When one path is a prefix of the other, the shorter one first, so a directory precedes its
  // content.
  return a.size() < b.size();
}

// Walks a tree with several threads, since on a cold cache each directory and each object's
// metadata is a wait for the disk. What comes out is what one depth-first walk gives: entries are
// sorted at the end anyway, and problems are put back into the order of the walk by their
// relative path. A thread walks its subtree depth first and hands subdirectories to idle threads,
// so at most a bounded number of directories wait open.
class Walker {
 public:
  // What one thread found.
  struct Part {
    std::vector<DiscoveredEntry> entries;
    std::vector<std::pair<std::string, DiscoveryProblem>> problems;  // relative path, problem
    // Sum of the sizes of the regular files this thread listed.
    int64_t totalBytes = 0;
    // An excluded directory counts once; nothing below it is visited.
    int skippedByPattern = 0;
  };

  // Keeps a reference: the options must outlive the walker.
  explicit Walker(const DiscoveryOptions& options) : options_(options) {}

  // EACCES and EPERM become a permission-denied problem with a fixed text; any other error keeps
  // its own message.
  static void recordProblem(Part& part, const std::string& path, const std::string& relative, const Error& err) {
    DiscoveryProblem p;
    p.Path = path;
    if (err.Errno() == EACCES || err.Errno() == EPERM) {
      p.IsPermissionDenied = true;
      p.Reason = "Der Zugriff wurde verweigert. Das Konto des Agents besitzt keine Leseberechtigung.";
    } else {
      p.Reason = err.Message();
    }
    part.problems.emplace_back(relative, std::move(p));
  }

  // dirfd/name locate the object for reading a link's target.
  void appendEntry(Part& part, const std::string& path, std::string relative, const struct stat& st, int dirfd,
                   const char* name) {
    DiscoveredEntry e;
    e.AbsolutePath = path;
    e.RelativePath = std::move(relative);
    e.ModifiedAt = modificationTime(st);
    e.Mode = modeText(st);
    if (S_ISDIR(st.st_mode)) {
      // Left out of the list only; walkDirectory still descends into it.
      if (!options_.IncludeDirectories) return;
      e.EntryType = kEntryTypeDirectory;
    } else if (S_ISLNK(st.st_mode)) {
      // An unreadable link target records a problem and lists nothing for the link.
      auto target = readLinkAt(dirfd, name, path);
      if (!target) {
        recordProblem(part, path, e.RelativePath, target.error());
        return;
      }
      e.EntryType = kEntryTypeSymlink;
      e.LinkTarget = std::move(*target);
    } else if (!S_ISREG(st.st_mode)) {
      // Sockets, FIFOs and devices are reported with a text saying they are skipped and that this
      // is no error.
      part.problems.emplace_back(
          e.RelativePath,
          DiscoveryProblem{path,
                           fmt::format("Der Objekttyp {} hat keinen sicherbaren Inhalt und wird übergangen. Das ist kein Fehler.",
                                       describeObjectType(st.st_mode)),
                           false, true});
      return;
    } else if (options_.MaxFileSize > 0 && st.st_size > options_.MaxFileSize) {
      part.problems.emplace_back(
          e.RelativePath,
          DiscoveryProblem{path,
                           fmt::format("Die Datei ist mit {} Byte größer als die zulässige Höchstgröße von {} Byte.",
                                       static_cast<int64_t>(st.st_size), options_.MaxFileSize),
                           false, false});
      return;
    } else {
      e.EntryType = kEntryTypeFile;
      e.SizeBytes = st.st_size;
      part.totalBytes += e.SizeBytes;
    }
    part.entries.push_back(std::move(e));
  }

  // Walks the tree below the directory open at fd (owned) and returns everything found.
  std::vector<Part> Run(UniqueFd fd, const std::string& path, int threads) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(Task{std::move(fd), path, ""});
      active_ = 1;
    }
    std::vector<Part> parts(static_cast<size_t>(std::max(1, threads)));
    std::vector<std::thread> pool;
    // Each thread writes only into its own Part; parts is not resized after this, so the captured
    // references stay valid.
    for (size_t t = 1; t < parts.size(); ++t) pool.emplace_back([this, &part = parts[t]] { work(part); });
    work(parts[0]);
    for (auto& t : pool) t.join();
    return parts;
  }

 private:
  struct Task {
    UniqueFd fd;
    std::string path;
    std::string relative;
  };
  // Directories waiting for a thread; beyond this a thread walks on by itself.
  static constexpr size_t kQueueLimit = 128;

  // Waits for a task or for active_ to reach zero; with the wait's condition, an empty queue here
  // means the whole tree is done.
  void work(Part& part) {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return !queue_.empty() || active_ == 0; });
        if (queue_.empty()) return;
        // Taken from the back, so the most recently offered directory is walked next.
        task = std::move(queue_.back());
        queue_.pop_back();
      }
      walkDirectory(part, std::move(task.fd), task.path, task.relative);
      std::lock_guard lock(mu_);
      // A walk's offers raise active_ before its own decrement, so zero is reached only when
      // nothing is queued or being walked; all waiting threads are then woken to return.
      if (--active_ == 0) changed_.notify_all();
    }
  }

  // Hands a subdirectory to an idle thread when one may take it; false: walk it here.
  bool offer(UniqueFd& fd, const std::string& path, const std::string& relative) {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kQueueLimit) return false;
    queue_.push_back(Task{std::move(fd), path, relative});
    ++active_;
    changed_.notify_one();
    return true;
  }

  // Walks the directory open at fd (owned), depth first, names in byte order.
  void walkDirectory(Part& part, UniqueFd fd, const std::string& path, const std::string& relative) {
    // On success the DIR owns the descriptor, hence the release below so it is closed once by
    // closedir; on failure the UniqueFd still closes it.
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) {
      recordProblem(part, path, relative, Error::FromErrno(errno, "open " + path));
      return;
    }
    fd.release();
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    while (struct dirent* d = ::readdir(dir)) {
      std::string_view n(d->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    const int readErr = errno;
    const int dirfd = ::dirfd(dir);
    // A read error drops the whole directory: names already read are not listed.
    if (readErr != 0) {
      recordProblem(part, path, relative, Error::FromErrno(readErr, "readdirent " + path));
      ::closedir(dir);
      return;
    }
    // Byte order within a directory; the merged entries are sorted again in Discover.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string p = childPath(path, name);
      const std::string rel = relative.empty() ? name : relative + "/" + name;
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW describes a link itself instead of its target.
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        recordProblem(part, p, rel, Error::FromErrno(errno, "lstat " + p));
        continue;
      }
      const bool isDir = S_ISDIR(st.st_mode);
      // Checked before listing, so an excluded directory is neither listed nor entered.
      if (isExcluded(options_, rel, isDir)) {
        ++part.skippedByPattern;
        continue;
      }
      appendEntry(part, p, rel, st, dirfd, name.c_str());
      if (!isDir) continue;
      // O_NOFOLLOW refuses a symlink if the name was swapped for one between the stat and the
      // open.
      int child = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        recordProblem(part, p, rel, Error::FromErrno(errno, "open " + p));
        continue;
      }
      UniqueFd childFd(child);
      // When the queue is full the subdirectory is walked here, recursively, in the current
      // thread.
      if (!offer(childFd, p, rel)) walkDirectory(part, std::move(childFd), p, rel);
    }
    ::closedir(dir);
  }

  const DiscoveryOptions& options_;
  std::mutex mu_;
  std::condition_variable changed_;
  // A stack of directories waiting for a thread; offer keeps it at kQueueLimit at most.
  std::vector<Task> queue_;
  size_t active_ = 0;  // directories queued or being walked
};

// Threads of a walk: enough to keep a disk busy with metadata reads; they mostly wait.
constexpr int kWalkThreads = 16;

// Entries are concatenated in part order, so they are not sorted across threads; each part's list
// is freed right after it is moved. Problems are gathered with their relative paths and then
// ordered by walkOrderLess, whichever thread found them.
void mergeParts(std::vector<Walker::Part>& parts, DiscoveryResult& result) {
  size_t entries = 0;
  size_t problems = 0;
  for (const auto& p : parts) {
    entries += p.entries.size();
    problems += p.problems.size();
  }
  result.Entries.reserve(std::max<size_t>(64, entries));
  std::vector<std::pair<std::string, DiscoveryProblem>> found;
  found.reserve(problems);
  for (auto& p : parts) {
    for (auto& e : p.entries) result.Entries.push_back(std::move(e));
    p.entries = {};
    for (auto& pr : p.problems) found.push_back(std::move(pr));
    result.TotalBytes += p.totalBytes;
    result.SkippedByPattern += p.skippedByPattern;
  }
  // One problem per path at most, so the walk order is a total order here.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return walkOrderLess(a.first, b.first); });
  for (auto& pr : found) result.Problems.push_back(std::move(pr.second));
}

}  // namespace

int DiscoveryResult::FileCount() const {
  return static_cast<int>(std::count_if(Entries.begin(), Entries.end(),
                                        [](const DiscoveredEntry& e) { return e.EntryType == kEntryTypeFile; }));
}

int DiscoveryResult::PermissionProblemCount() const {
  return static_cast<int>(std::count_if(Problems.begin(), Problems.end(),
                                        [](const DiscoveryProblem& p) { return p.IsPermissionDenied; }));
}

int DiscoveryResult::DataLossProblemCount() const {
  return static_cast<int>(
      std::count_if(Problems.begin(), Problems.end(), [](const DiscoveryProblem& p) { return p.IsDataLoss(); }));
}

// Names for the non-regular types appendEntry reports; any other type gets the fallback text.
std::string describeObjectType(unsigned mode) {
  if (S_ISSOCK(mode)) return "Socket";
  if (S_ISFIFO(mode)) return "benannte Pipe (FIFO)";
  if (S_ISCHR(mode)) return "Zeichengerät";
  if (S_ISBLK(mode)) return "Blockgerät";
  return "unbekannter Objekttyp";
}

// A pattern matches the whole relative path or just its last component, so "*.log" matches
// "x/y.log" at any depth. A pattern without glob characters also matches the path itself and
// everything below it: "logs" matches "logs/a.txt", but not "logs2".
bool matchesPattern(std::string_view relativePath, std::string_view pattern) {
  if (GlobMatch(pattern, relativePath)) return true;
  const size_t slash = relativePath.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1);
  if (GlobMatch(pattern, last)) return true;
  if (pattern.find_first_of("*?[") != std::string_view::npos) return false;
  if (pattern == relativePath) return true;
  return relativePath.size() > pattern.size() && HasPrefix(relativePath, pattern) &&
         relativePath[pattern.size()] == '/';
}

// Excludes win first. Include patterns apply only to non-directories, so directories are still
// entered to find included files below them; with no include patterns, everything not excluded is
// kept.
bool isExcluded(const DiscoveryOptions& options, std::string_view relativePath, bool isDirectory) {
  for (const auto& p : options.ExcludePatterns) {
    if (matchesPattern(relativePath, p)) return true;
  }
  if (options.IncludePatterns.empty() || isDirectory) return false;
  for (const auto& p : options.IncludePatterns) {
    if (matchesPattern(relativePath, p)) return false;
  }
  return true;
}

// stat follows links, so a root given as a link is first classified by its target; a missing root
// gives ErrSourceMissing.
Result<DiscoveryResult> Discover(std::string_view sourcePath, const DiscoveryOptions& options) {
  auto abs = AbsPath(sourcePath);
  if (!abs) return Fail(Errorf("der pfad {} konnte nicht aufgelöst werden: {}", Quote(sourcePath), abs.error()));
  const std::string root = CleanPath(*abs);

  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) return Fail(Errorf("{}: {}", ErrSourceMissing, root));
    return Fail(Errorf("auf {} kann nicht zugegriffen werden: {}", Quote(root),
                       Error::FromErrno(e, "stat " + root)));
  }

  DiscoveryResult result;
  result.Entries.reserve(64);
  Walker walker(options);
  std::vector<Walker::Part> parts(1);

  // Patterns are not applied; the entry's relative path is the base name. When the parent
  // directory cannot be opened, the full path is used against the current directory instead.
  if (!S_ISDIR(st.st_mode)) {
    // A single file is listed as what the path leads to, whatever the patterns say.
    const std::string parent = DirName(root);
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    walker.appendEntry(parts[0], root, BaseName(root), st, parentFd ? parentFd.get() : AT_FDCWD,
                       parentFd ? BaseName(root).c_str() : root.c_str());
    mergeParts(parts, result);
    return result;
  }

  // The walk itself never follows links, not even at the root.
  struct stat rootLink {};
  // Checked with lstat: a root that is itself a link is left unwalked.
  if (::lstat(root.c_str(), &rootLink) != 0) {
    Walker::recordProblem(parts[0], root, "", Error::FromErrno(errno, "lstat " + root));
  } else if (S_ISDIR(rootLink.st_mode)) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      Walker::recordProblem(parts[0], root, "", Error::FromErrno(errno, "open " + root));
    } else {
      // The walker's parts replace the single part, which is used only when the root cannot be
      // opened.
      parts = walker.Run(UniqueFd(fd), root, kWalkThreads);
    }
  }
  mergeParts(parts, result);
  // Plain byte order here, unlike the problems: "a-b" comes before "a/b".
  std::sort(result.Entries.begin(), result.Entries.end(),
            [](const DiscoveredEntry& a, const DiscoveredEntry& b) { return a.RelativePath < b.RelativePath; });
  leaveOutCollidingNames(result);
  return result;
}

// Returns at once when every name is valid UTF-8. Entries are sorted, so a directory is seen
// before its content and its drop takes in everything below it; without listed directories, each
// name below is only checked for its own collision.
void leaveOutCollidingNames(DiscoveryResult& result) {
  bool anyInvalid = false;
  for (const auto& e : result.Entries) {
    if (!IsValidUTF8(e.RelativePath)) {
      anyInvalid = true;
      break;
    }
  }
  if (!anyInvalid) return;
  // A backup stores each name with U+FFFD in place of every byte that is not UTF-8, so two names
  // can become one path; the later one (in byte order) and everything below it stay out.
  std::unordered_set<std::string> stored;
  std::unordered_set<std::string> droppedDirectories;
  std::vector<DiscoveredEntry> kept;
  kept.reserve(result.Entries.size());
  for (auto& e : result.Entries) {
    bool belowDropped = false;
    // Tests every ancestor prefix of the path against the dropped directories.
    for (size_t slash = e.RelativePath.find('/'); slash != std::string::npos;
         slash = e.RelativePath.find('/', slash + 1)) {
      if (droppedDirectories.count(e.RelativePath.substr(0, slash)) != 0) {
        belowDropped = true;
        break;
      }
    }
    std::string asStored = ToValidUTF8(e.RelativePath);
    // A failed insert means an earlier name, in byte order, already stored the same text: "x\xfe"
    // and "x\xff" both become "x" plus U+FFFD, and only the first stays.
    if (belowDropped || !stored.insert(asStored).second) {
      if (e.EntryType == kEntryTypeDirectory) droppedDirectories.insert(e.RelativePath);
      // Keeps TotalBytes equal to the sum over the entries that remain.
      if (e.EntryType == kEntryTypeFile) result.TotalBytes -= e.SizeBytes;
      result.Problems.push_back(DiscoveryProblem{
          e.AbsolutePath,
          fmt::format("Der Name ist kein gültiges UTF-8 und fiele im Backup mit einem anderen Objekt unter {} "
                      "zusammen; das Objekt wurde ausgelassen.",
                      Quote(asStored)),
          false, false});
      continue;
    }
    kept.push_back(std::move(e));
  }
  result.Entries = std::move(kept);
}

// An unreadable host name becomes "unbekannt". The architecture is chosen by the compiler's target
// macros at build time, not at run time.
SystemInformation collectSystemInformation(const std::function<Result<std::string>()>& readHostname) {
  SystemInformation info;
  auto host = readHostname();
  info.Hostname = host ? *host : "unbekannt";
  info.Platform = "linux";
#if defined(__x86_64__)
  info.Architecture = "amd64";
#elif defined(__aarch64__)
  info.Architecture = "arm64";
#elif defined(__i386__)
  info.Architecture = "386";
#elif defined(__arm__)
  info.Architecture = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  info.Architecture = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  info.Architecture = "ppc64le";
#elif defined(__s390x__)
  info.Architecture = "s390x";
#else
  info.Architecture = "unknown";
#endif
  return info;
}

SystemInformation CollectSystemInformation() {
  return collectSystemInformation([]() -> Result<std::string> {
    char buf[256] = {};
    // One byte less than the buffer is passed, so the zeroed last byte always ends the string even
    // when the name is cut off; an empty name counts as a failure.
    if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(Error::FromErrno(errno, "gethostname"));
    if (buf[0] == '\0') return Fail(Error("gethostname: leer"));
    return std::string(buf);
  });
}

}  // namespace vantrel::runners
