// The immutable attribute primitive and the write-side wrapper that stored chunks, manifests and
// the data key use.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "repository/repository.h"

namespace vantrel::repository {

namespace {
// Prints as "<operation> <path>: <system error>".
Error pathError(std::string_view op, const std::string& path, int errnum) {
  return Error::FromErrno(errnum, std::string(op) + " " + path);
}
}  // namespace

Status setImmutableFlag(const std::string& path, bool on) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return Fail(pathError("open", path, errno));
  // The kernel reads and writes an int, but the word travels in a 64-bit variable.
  long flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return Fail(pathError("ioctl(FS_IOC_GETFLAGS)", path, errno));
  long updated = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~static_cast<long>(FS_IMMUTABLE_FL));
  if (updated == flags) return Ok();
  if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &updated) != 0) {
    return Fail(pathError("ioctl(FS_IOC_SETFLAGS)", path, errno));
  }
  return Ok();
}

void LocalRepository::protectStoredChunk(const std::string& path) const {
  if (!descriptor_.Immutable) return;
  if (auto st = setImmutableFlag(path, true); !st) {
    logger_.Warn("ein datenblock konnte nicht gegen löschung geschützt werden",
                 {logging::Str("pfad", path), logging::Err("grund", st.error())});
  }
}

}  // namespace vantrel::repository
