/*
 * Wraps the POSIX calls the repository writes through in a FileSystem object, and builds durable
 * directory creation and atomic file replacement on top of it. An atomic write creates a randomly
 * named temporary file beside the target, fills it from a producer and sets its mode. It then
 * fsyncs and closes the file, optionally runs a guard, renames it into place and fsyncs the
 * directory. Every failure before the rename removes the temporary file. A failure after the
 * rename leaves the new file in place and reports that with a payload.
 */
#include "repository/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "core/files.h"
#include "core/random.h"
#include "core/text.h"

namespace vantrel::repository {

Result<int> FileSystem::Open(const std::string& path, int flags, mode_t mode) {
  // Never blocks on a FIFO or device put where a repository file belongs, never follows a final link.
  VANTREL_ASSIGN_OR_RETURN(UniqueFd fd, OpenStoredFile(path, flags, mode));
  // The descriptor leaves the UniqueFd, so the caller must close it, normally through Close.
  return fd.release();
}

Status FileSystem::Write(int fd, std::string_view data) {
  // write may take only part of the data, so the rest is written in further calls until none is
  // left, and an interrupted call is simply repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status FileSystem::Chmod(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return Fail(Error::FromErrno(errno, "fchmod"));
  return Ok();
}

Status FileSystem::Fsync(int fd) {
  if (::fsync(fd) != 0) return Fail(Error::FromErrno(errno, "fsync"));
  return Ok();
}

Status FileSystem::Close(int fd) {
  // Linux releases the descriptor even when close reports an error; never retry.
  if (::close(fd) != 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "close"));
  return Ok();
}

Status FileSystem::Rename(const std::string& from, const std::string& to, bool noReplace) {
  if (!noReplace) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(Error::FromErrno(errno, "rename " + to));
    return Ok();
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  int err = errno;
  // Only the errors that mean the flag is unsupported lead to the fallback; EEXIST and every other
  // failure are returned as they are.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return Fail(Error::FromErrno(err, "rename " + to));
  // File systems without RENAME_NOREPLACE: link refuses an existing target just as well.
  if (::link(from.c_str(), to.c_str()) != 0) return Fail(Error::FromErrno(errno, "link " + to));
  ::unlink(from.c_str());
  // After link the file has two names, and unlinking the temporary one leaves only the target; a
  // failed unlink is ignored.
  return Ok();
}

Status FileSystem::Mkdir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return Fail(Error::FromErrno(errno, "mkdir " + path));
  return Ok();
}

Status FileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(Error::FromErrno(errno, "remove " + path));
  return Ok();
}

Status FileSystem::SyncFileSystem(int fd) {
  if (::syncfs(fd) != 0) return Fail(Error::FromErrno(errno, "syncfs"));
  return Ok();
}

// A function-local static, so every caller shares one instance, built on first use.
std::shared_ptr<FileSystem> DefaultFileSystem() {
  static const std::shared_ptr<FileSystem> instance = std::make_shared<FileSystem>();
  return instance;
}

Status syncDirectoryWith(FileSystem& files, const std::string& directory) {
  auto fd = files.Open(directory, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return Fail(Errorf("das verzeichnis konnte nicht geöffnet werden: {}", fd.error()));
  // The directory is closed whether or not the fsync succeeded, and only the fsync's error is
  // reported.
  auto st = files.Fsync(*fd);
  (void)files.Close(*fd);
  if (!st) return Fail(Errorf("das verzeichnis konnte nicht dauerhaft gesichert werden: {}", st.error()));
  return Ok();
}

namespace {

Status ensureDirectory(FileSystem& files, const std::string& directory, bool sync) {
  struct stat st {};
  if (::stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
  std::string parent = DirName(directory);
  // Parents are made first, from the top down; the parent != directory check ends the recursion at
  // the root.
  if (parent != directory) VANTREL_TRY(ensureDirectory(files, parent, sync));
  if (auto made = files.Mkdir(directory, 0700); !made) {
    // Another process making the same directory at the same moment is not an error, as long as a
    // directory is there afterwards.
    if (made.error().Errno() == EEXIST && ::stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Errorf("das verzeichnis {} konnte nicht angelegt werden: {}", Quote(directory), made.error()));
  }
  // A new directory is durable only once its entry in the parent is.
  if (!sync) return Ok();
  if (auto synced = syncDirectoryWith(files, parent); !synced) {
    return Fail(Errorf("das verzeichnis {} konnte nicht angelegt werden: {}", Quote(directory), synced.error()));
  }
  return Ok();
}

// Steps 1 to 3 of the atomic write; the open descriptor and the temporary path on success.
Result<std::pair<int, std::string>> createAndFill(FileSystem& files, const std::string& target,
                                                  const ContentProducer& produce, mode_t mode) {
  std::string dir = DirName(target);
  std::string temp;
  int fd = -1;
  // Names come from 32 random bits. A name already taken costs another try, and after 101 tries
  // the EEXIST is returned.
  for (int attempt = 0; fd < 0; ++attempt) {
    uint32_t number = 0;
    if (auto r = RandomBytes(&number, sizeof number); !r) {
      return Fail(Errorf("die temporäre datei konnte nicht angelegt werden: {}", r.error()));
    }
    temp = JoinPath({dir, ".tmp-" + std::to_string(number)});
    // O_EXCL refuses any file already at that name, and 0600 keeps the content private until the
    // final mode is set.
    auto opened = files.Open(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (opened) {
      fd = *opened;
    } else if (opened.error().Errno() != EEXIST || attempt >= 100) {
      return Fail(Errorf("die temporäre datei konnte nicht angelegt werden: {}", opened.error()));
    }
  }
  auto discard = [&] {
    (void)files.Close(fd);
    (void)files.Remove(temp);
  };
  std::optional<Error> writeError;
  // The first write error is latched, and later pieces are refused with it, so a producer that
  // ignores a failure cannot write past a gap.
  auto produced = produce([&](std::string_view piece) -> Status {
    if (writeError) return Fail(*writeError);
    if (auto st = files.Write(fd, piece); !st) {
      writeError = st.error();
      return st;
    }
    return Ok();
  });
  // The write error is checked before the producer's own result, so it wins even if the producer
  // swallowed it and reported success.
  if (writeError) {
    discard();
    return Fail(Errorf("die daten konnten nicht geschrieben werden: {}", *writeError));
  }
  if (!produced) {
    discard();
    return Fail(produced.error());
  }
  // The requested mode is applied only once the content is complete, through the open descriptor.
  if (auto st = files.Chmod(fd, mode); !st) {
    discard();
    return Fail(Errorf("die dateirechte konnten nicht gesetzt werden: {}", st.error()));
  }
  // On success the descriptor stays open and belongs to the caller.
  return std::pair<int, std::string>{fd, std::move(temp)};
}

}  // namespace

Status ensureDirectoryWith(FileSystem& files, const std::string& directory) {
  return ensureDirectory(files, directory, true);
}

Status ensureDirectoryUnsyncedWith(FileSystem& files, const std::string& directory) {
  return ensureDirectory(files, directory, false);
}

Result<std::string> writeTemporaryFileWith(FileSystem& files, const std::string& target, std::string_view bytes,
                                           mode_t mode) {
  VANTREL_ASSIGN_OR_RETURN(auto file, createAndFill(files, target, [&](const ContentWriter& write) { return write(bytes); },
                                                    mode));
  // Unlike the atomic write, this closes without fsync and leaves the temporary file for the
  // caller to place or remove.
  if (auto st = files.Close(file.first); !st) {
    (void)files.Remove(file.second);
    return Fail(Errorf("die temporäre datei konnte nicht geschlossen werden: {}", st.error()));
  }
  return std::move(file.second);
}

Status syncFileSystemWith(FileSystem& files, const std::string& directory) {
  auto fd = files.Open(directory, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return Fail(Errorf("das verzeichnis konnte nicht geöffnet werden: {}", fd.error()));
  auto st = files.SyncFileSystem(*fd);
  (void)files.Close(*fd);
  return st;
}

Status writeFileAtomicallyWith(FileSystem& files, const std::string& target, std::string_view bytes, mode_t mode,
                               bool noReplace, const PlaceGuard& beforePlace) {
  return writeFileAtomicallyStreamWith(
      files, target, [&](const ContentWriter& write) { return write(bytes); }, mode, noReplace, beforePlace);
}

Status writeFileAtomicallyStreamWith(FileSystem& files, const std::string& target, const ContentProducer& produce,
                                     mode_t mode, bool noReplace, const PlaceGuard& beforePlace) {
  VANTREL_ASSIGN_OR_RETURN(auto file, createAndFill(files, target, produce, mode));
  return placeFileAtomicallyWith(files, file.first, file.second, target, noReplace, beforePlace);
}

Status placeFileAtomicallyWith(FileSystem& files, int fd, const std::string& temp, const std::string& target,
                               bool noReplace, const PlaceGuard& beforePlace) {
  auto discard = [&](bool close) {
    if (close) (void)files.Close(fd);
    (void)files.Remove(temp);
  };
  // The identity is taken first, so that a placed file whose directory sync then fails can still
  // be named.
  struct stat written {};
  const bool identified = ::fstat(fd, &written) == 0;
  if (auto st = files.Fsync(fd); !st) {
    discard(true);
    return Fail(Errorf("die daten konnten nicht dauerhaft gesichert werden: {}", st.error()));
  }
  if (auto st = files.Close(fd); !st) {
    discard(false);
    return Fail(Errorf("die temporäre datei konnte nicht geschlossen werden: {}", st.error()));
  }
  // The guard runs with the content durable but not yet visible; if it refuses, the target is
  // untouched and the temporary file is deleted.
  if (beforePlace) {
    if (auto st = beforePlace(); !st) {
      discard(false);
      return st;
    }
  }
  if (auto st = files.Rename(temp, target, noReplace); !st) {
    discard(false);
    return Fail(Errorf("die datei konnte nicht an ihren platz gebracht werden: {}", st.error()));
  }
  // The file is already at the target, so a failure here is not undone, only marked with
  // PlacedNotDurable; Identified is false when fstat failed.
  if (auto st = syncDirectoryWith(files, DirName(target)); !st) {
    return Fail(st.error().WithPayload(PlacedNotDurable{.Identified = identified,
                                                        .Device = static_cast<uint64_t>(written.st_dev),
                                                        .Inode = static_cast<uint64_t>(written.st_ino)}));
  }
  return Ok();
}

}  // namespace vantrel::repository
