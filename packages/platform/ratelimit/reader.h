// The byte stream that the limiter wraps and the backup engine reads: a file, a guest archive
// streamed from a hypervisor, a test buffer. One reader belongs to one task at a time.
#pragma once

#include <cstddef>
#include <optional>

#include "core/error.h"

namespace vantrel::ratelimit {

// The end of the stream. A read that reaches it may deliver its last bytes together with it.
inline const Sentinel ErrEndOfInput{"EOF"};

struct ReadResult {
  size_t Bytes = 0;
  // ErrEndOfInput at the end (possibly wrapped), another error on failure; the bytes delivered
  // by the same call are valid either way.
  std::optional<Error> Err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most `length` bytes into `buffer`. Zero bytes without an error is allowed and means
  // "try again".
  virtual ReadResult Read(char* buffer, size_t length) = 0;
};

}  // namespace vantrel::ratelimit
