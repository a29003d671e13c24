// Process-wide allocator settings for programs that move data between many threads.
#pragma once

#include <malloc.h>

namespace vantrel {

// glibc gives threads arenas of their own, up to eight per processor; memory freed in one stays
// there, so a backup's or restore's few dozen threads would hold far more than they use at any
// moment. A few shared arenas keep the peak near what is live, at little cost in contention.
// Takes effect for arenas created afterwards; call before the threads start.
inline void LimitAllocatorArenas() { mallopt(M_ARENA_MAX, 4); }

// A fixed threshold for mapping blocks apart (which also stops glibc from moving it). Below the
// threshold a freed block stays with the process; from it up, a freed block goes back at once.
inline void MapBlocksFrom(size_t bytes) { mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)); }

// glibc raises its threshold for mapping large blocks apart each time such a block is freed, so
// chunk-sized buffers soon come from the arenas and their freed space stays with the process. A
// fixed threshold gives every block from 128 KiB up back to the system when it is freed. Worth it
// where the disk, not the processor, sets the pace (a restore); a backup pays for the fresh pages.
inline void ReturnLargeBlocksToTheSystem() {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace vantrel
