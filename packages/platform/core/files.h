// Lexical path helpers and the file primitives every package uses.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vantrel {

// A file descriptor owned by RAII.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Lexical path handling with the usual results: Clean("a//b/../c/") == "a/c", Clean("") == ".",
// Clean("/..") == "/"; Join skips empty elements and cleans; Rel fails when target cannot be
// made relative to base lexically.
std::string CleanPath(std::string_view path);
std::string JoinPath(std::initializer_list<std::string_view> parts);
Result<std::string> AbsPath(std::string_view path);
Result<std::string> RelPath(std::string_view base, std::string_view target);
std::string BaseName(std::string_view path);  // "/a/b" -> "b", "" -> ".", "/" -> "/"
std::string DirName(std::string_view path);   // "/a/b" -> "/a", "b" -> "."
bool IsAbsPath(std::string_view path);

// Writes data to path atomically: a temporary file beside the target (same directory, O_CLOEXEC,
// O_EXCL), write, fsync, rename over the target, fsync of the directory. On failure the target is
// untouched and the temporary file removed.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// open(2) of a file the programs keep (a repository's files, the agent's state): O_CLOEXEC, never
// blocking (a FIFO or a device in its place would hold the caller in open(2) or read(2) for good),
// never through a final symbolic link, and only onto a regular file, or onto a directory where
// flags hold O_DIRECTORY (a directory may be reached through a link: a repository's root can be
// one). Anything else fails at once with "open <path>: keine reguläre Datei (<kind>)"; errno stays
// in the error where the system gave one. The descriptor is returned blocking again.
Result<UniqueFd> OpenStoredFile(const std::string& path, int flags, mode_t mode = 0);
// Marks OpenStoredFile's refusal of anything but a regular file (or directory).
inline const Sentinel ErrNotRegularFile{"keine reguläre Datei"};
// OpenStoredFile for reading.
Result<UniqueFd> OpenRegularFile(const std::string& path);

// Reads a whole file, opened with OpenRegularFile. Errors carry errno (ENOENT for a missing file). A file longer
// than maxBytes fails with EFBIG before its size is allocated: a file's length is no reason to
// take memory when the reader knows how long a sound one can be.
Result<std::string> ReadFile(const std::string& path, size_t maxBytes = SIZE_MAX);
// The same into `out`, whose capacity is reused.
Status ReadFileInto(const std::string& path, std::string& out, size_t maxBytes = SIZE_MAX);

// fsync of a directory.
Status SyncDir(const std::string& dir);

// Raises the soft open-file limit to the hard limit (both programs do this at start).
void RaiseOpenFileLimit();

}  // namespace vantrel
