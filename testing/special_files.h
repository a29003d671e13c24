// What may lie where a program expects one of its regular files, put there by accident or by
// someone with write access to the directory: a FIFO (whose open blocks until a writer comes), a
// Unix socket, and a symbolic link to /dev/zero (endless bytes). Header only, for tests of any
// package.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vantrel::testing {

enum class SpecialFile { kFifo, kSocket, kLinkToDevZero };

inline const std::vector<SpecialFile>& AllSpecialFiles() {
  static const std::vector<SpecialFile> all{SpecialFile::kFifo, SpecialFile::kSocket, SpecialFile::kLinkToDevZero};
  return all;
}

inline std::string SpecialFileName(SpecialFile kind) {
  switch (kind) {
    case SpecialFile::kFifo: return "fifo";
    case SpecialFile::kSocket: return "socket";
    case SpecialFile::kLinkToDevZero: return "link to /dev/zero";
  }
  return "";
}

// Puts one at path (the parent must exist, path must not); "" on success, else what failed.
inline std::string PutSpecialFile(SpecialFile kind, const std::string& path) {
  switch (kind) {
    case SpecialFile::kFifo:
      return ::mkfifo(path.c_str(), 0600) == 0 ? "" : "mkfifo " + path;
    case SpecialFile::kLinkToDevZero:
      return ::symlink("/dev/zero", path.c_str()) == 0 ? "" : "symlink " + path;
    case SpecialFile::kSocket: {
      // Bound at a short name and moved into place: deep paths do not fit sun_path.
      char dir[] = "/tmp/vsock-XXXXXX";
      if (::mkdtemp(dir) == nullptr) return "mkdtemp";
      const std::string bound = std::string(dir) + "/s";
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::copy(bound.begin(), bound.end(), addr.sun_path);
      const bool bound_ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      if (fd >= 0) ::close(fd);
      const bool moved = bound_ok && ::rename(bound.c_str(), path.c_str()) == 0;
      ::unlink(bound.c_str());
      ::rmdir(dir);
      return moved ? "" : "socket " + path;
    }
  }
  return "unknown kind";
}

// Opens a FIFO for writing once, which releases a reader blocked in open(2) on it; a no-op for
// anything else.
inline void ReleaseFifo(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace vantrel::testing
