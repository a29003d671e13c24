// Process-wide allocator settings for programs that move data between many threads.
#pragma once

#include <malloc.h>

namespace vantrel {

// glibc gives threads arenas of their own, up to eight per processor; memory freed in one stays
// there, so a backup's or restore's few dozen threads would hold far more than they use at any
// moment. A few shared arenas keep the peak near what is live, at little cost in contention.
// Takes effect for arenas created afterwards; call before the threads start.
inline void LimitAllocatorArenas() { mallopt(M_ARENA_MAX, 4); }

}  // namespace vantrel
