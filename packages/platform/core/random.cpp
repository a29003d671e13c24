/*
 * Fills buffers with random bytes from the kernel's getrandom, or from a test-installed source
 * kept in a function-local static that one mutex guards for both reading and replacing.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>

namespace vantrel {

namespace {

std::mutex& SourceMutex() {
  static std::mutex mu;
  return mu;
}

RandomSource& Source() {
  static RandomSource source;
  return source;
}

Status SystemRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may return fewer bytes than asked, so the loop advances past what arrived and
    // retries after EINTR.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "getrandom"));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return Ok();
}

}  // namespace

Status RandomBytes(void* buf, size_t n) {
  RandomSource source;
  {
    std::lock_guard lock(SourceMutex());
    // Copying the source under the lock lets it run unlocked, so a concurrent replacement cannot
    // destroy it mid-call.
    source = Source();
  }
  // An empty source, the default or one reset with nullptr, falls back to getrandom.
  if (source) return source(buf, n);
  return SystemRandom(buf, n);
}

Result<std::string> RandomString(size_t n) {
  std::string out(n, '\0');
  VANTREL_TRY(RandomBytes(out.data(), n));
  return out;
}

void SetRandomSourceForTesting(RandomSource source) {
  std::lock_guard lock(SourceMutex());
  Source() = std::move(source);
}

}  // namespace vantrel
