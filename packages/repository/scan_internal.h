// Reading the chunk directories, shared by the integrity scan and the sweep of a retention run.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace vantrel::repository {

struct ChunkDirectoryEntry {
  std::string Name;
  unsigned char Type;  // as the directory gives it (DT_UNKNOWN where the file system gives none)
};

// The entries of one directory but "." and ".." into `out`; a directory that does not exist reads
// as empty.
Status ReadChunkDirectory(const std::string& directory, std::vector<ChunkDirectoryEntry>& out);

}  // namespace vantrel::repository
