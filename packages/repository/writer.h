// A write session: how one new backup gets into a repository. BeginBackup of LocalRepository opens
// it (only on an instance that holds the lock); the engine's workers store chunks through it at the
// same time; the thread that runs the backup ends it with Commit or Abort.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "repository/manifest.h"

namespace vantrel::repository {

// Outcome of storing one chunk file.
struct StoredChunk {
  std::string StoredDigest;   // lower-case hex SHA-256 of the chunk file as it is on disk
  bool NewlyStored = false;   // false when the file already existed (never rewritten)
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Ends an open session without a backup; success when already closed.
  virtual Status Abort(const Context& ctx) = 0;
  // Seals and writes the manifest; on success `manifest` holds every value that was written. The
  // manifest's texts are made valid UTF-8 first (see SanitizeManifestText). Never replaces an
  // existing manifest.
  virtual Status Commit(const Context& ctx, Manifest* manifest) = 0;
  // For a backup too large to hold its manifest's entries. BeginEntries takes the fields before
  // the entries and completes them as Commit would (`head` gets the values written); AddEntry
  // writes each entry when it is made, its texts made valid UTF-8 first. Commit then takes a
  // manifest without entries, whose fields before them are those of BeginEntries.
  virtual Status BeginEntries(Manifest& head) = 0;
  virtual Status AddEntry(ManifestEntry& entry) = 0;
  // Counts a chunk found already stored before it was transformed.
  virtual void NoteDeduplicatedChunk(int64_t logicalLength) = 0;
  // A snapshot of the session's statistics.
  virtual SessionStatistics Statistics() const = 0;
  // Stores a transformed chunk unless its file exists; safe from several threads at once.
  virtual Result<StoredChunk> WriteTransformedChunk(const Context& ctx, std::string_view chunkID,
                                                    std::string_view transformed, int64_t logicalLength) = 0;
  // The same store and the same counts, with the chunk file made durable together with others:
  // the temporary file is written before the call returns, and `done` gets the outcome once one
  // flush of the file system has covered the group and the file is in place (on the session's own
  // thread, or at once on the caller's when nothing is left to wait for). Commit makes the new
  // directory entries durable before it writes the manifest. Safe from several threads at once.
  using StoreDone = std::function<void(Result<StoredChunk>)>;
  virtual void StoreTransformedChunk(const Context& ctx, std::string_view chunkID, std::string_view transformed,
                                     int64_t logicalLength, StoreDone done) = 0;
  // Returns once every chunk handed to StoreTransformedChunk has had its outcome delivered.
  virtual void WaitForStoredChunks() = 0;
};

}  // namespace vantrel::repository
