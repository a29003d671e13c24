// The file layer under every repository write. The default forwards to POSIX; tests substitute a
// layer that fails chosen calls (a full disk, a failing fsync) or stops the process at a chosen
// point. Errors carry their errno. Reads do not go through this layer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel::repository {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // OpenStoredFile (core/files.h): open(2) that never blocks, never follows a final link and reaches
  // only a regular file (a directory with O_DIRECTORY); returns the descriptor.
  virtual Result<int> Open(const std::string& path, int flags, mode_t mode);
  // Writes all bytes (loops over short writes).
  virtual Status Write(int fd, std::string_view data);
  virtual Status Chmod(int fd, mode_t mode);
  virtual Status Fsync(int fd);
  virtual Status Close(int fd);
  // rename(2); with noReplace an existing target is never replaced and the call fails with
  // EEXIST (renameat2 RENAME_NOREPLACE, or link and unlink where the file system lacks it).
  virtual Status Rename(const std::string& from, const std::string& to, bool noReplace);
  // mkdir(2) of one directory.
  virtual Status Mkdir(const std::string& path, mode_t mode);
  // unlink(2).
  virtual Status Remove(const std::string& path);
  // syncfs(2): everything written to the file system that holds fd becomes durable.
  virtual Status SyncFileSystem(int fd);
};

// The POSIX layer (a shared instance).
std::shared_ptr<FileSystem> DefaultFileSystem();

// The file primitives over a layer; LocalRepository's writeFileAtomically, syncDirectory and
// ensureDirectory call these with the instance's layer.
//
// `beforePlace`, when given, runs once the new content is durable in its temporary file and right
// before the rename: an error of it removes the temporary file and is returned unchanged, so that
// a write whose right to act ended meanwhile (a lost lock or hold) leaves the target as it was.
using PlaceGuard = std::function<Status()>;
// The payload of a write's error when its file was renamed into place and only the flush of its
// directory failed: the file at the target was the new one, identified by device and inode (when
// fstat could tell them), so that a caller who takes it back removes its own file and nobody else's.
struct PlacedNotDurable {
  bool Identified = false;
  uint64_t Device = 0;
  uint64_t Inode = 0;
};
Status writeFileAtomicallyWith(FileSystem& files, const std::string& target, std::string_view bytes, mode_t mode,
                               bool noReplace, const PlaceGuard& beforePlace = {});
// The same routine for content made in pieces while it is written: `produce` hands each piece to
// the writer it is given. A failed write is reported as the routine reports it; an error of
// `produce` itself is returned unchanged. Either way the temporary file is removed.
using ContentWriter = std::function<Status(std::string_view)>;
using ContentProducer = std::function<Status(const ContentWriter&)>;
Status writeFileAtomicallyStreamWith(FileSystem& files, const std::string& target, const ContentProducer& produce,
                                     mode_t mode, bool noReplace, const PlaceGuard& beforePlace = {});
// The routine's last steps for a file already written and given its mode through `fd`, on the same
// file system as the target: fsync, close, rename into place, flush of the directory. `fd` is
// closed either way; on a failure before the rename the file is removed. A failed flush of the
// directory comes after the rename: the new file is at the target then, but may not be after a
// crash, and the error carries PlacedNotDurable.
Status placeFileAtomicallyWith(FileSystem& files, int fd, const std::string& temp, const std::string& target,
                               bool noReplace, const PlaceGuard& beforePlace = {});
Status syncDirectoryWith(FileSystem& files, const std::string& directory);
Status ensureDirectoryWith(FileSystem& files, const std::string& directory);

// For files written in groups: the steps of the atomic write up to the fsync, and the flush that
// covers a whole group. A group's temporary files become durable with one flush of the file
// system; only then are they renamed into place, so a final name never shows data that is not yet
// durable. New directories are not synced in their parents one by one: the caller flushes once
// more before anything that depends on the new names (a manifest) is written.
//
// ensureDirectoryUnsyncedWith creates missing parents like ensureDirectoryWith, without the syncs.
Status ensureDirectoryUnsyncedWith(FileSystem& files, const std::string& directory);
// Creates, writes, sets the mode of and closes a temporary file beside `target`; returns its path.
// Failures read as writeFileAtomicallyWith's, and leave nothing behind.
Result<std::string> writeTemporaryFileWith(FileSystem& files, const std::string& target, std::string_view bytes,
                                           mode_t mode);
// One flush of the file system that holds `directory`. Failures: "das verzeichnis konnte nicht
// geöffnet werden: %w", or the error of the flush itself.
Status syncFileSystemWith(FileSystem& files, const std::string& directory);

}  // namespace vantrel::repository
