#include "recovery/validation.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "backupengine/engine.h"
#include "core/bytes.h"
#include "core/files.h"
#include "core/text.h"
#include "repository/errors.h"
#include "runners/restore_runner.h"

namespace vantrel::recovery {

namespace {

// Sorted, each chunk once.
void sortDistinctChunks(std::vector<repository::HexDigest>& chunks) {
  std::sort(chunks.begin(), chunks.end());
  chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
}

// Adds a reference; duplicates go now and then, so that a backup of many shared chunks stays as
// small as its distinct ones.
void gatherChunk(std::vector<repository::HexDigest>& chunks, size_t& compactedAt, const repository::HexDigest& id,
                 size_t perPass) {
  chunks.push_back(id);
  if (chunks.size() >= perPass && chunks.size() >= 2 * compactedAt) {
    sortDistinctChunks(chunks);
    compactedAt = chunks.size();
  }
}

// Which of `shares` equal parts of the digest space the identifier lies in, by its first four hex
// digits (digests spread evenly); any other text lies in the first.
size_t shareOf(const repository::HexDigest& id, size_t shares) {
  if (shares <= 1 || !id.IsDigest()) return 0;
  char text[64];
  const std::string_view hex = id.View(text);
  size_t value = 0;
  for (char c : hex.substr(0, 4)) value = value * 16 + static_cast<size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return value * shares / 65536;
}

// Chunk lookups of the deep check under way at once.
constexpr size_t kChunkCheckThreads = 16;

void add(ValidationReport& report, std::string code, std::string_view severity, std::string message,
         std::string detail = {}) {
  report.Findings.push_back(ValidationFinding{std::move(code), std::string(severity), std::move(message),
                                              std::move(detail)});
}

// Direct entries of a directory, "." and ".." left out.
Result<int64_t> countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::FromErrno(errno, "open " + dir));
  int64_t n = 0;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") ++n;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::FromErrno(err, "readdir " + dir));
  return n;
}

}  // namespace

bool ValidationReport::CanProceed() const {
  for (const auto& f : Findings) {
    if (f.Severity == SeverityBlocking) return false;
  }
  return true;
}

const ValidationFinding* ValidationReport::Find(std::string_view code) const {
  for (const auto& f : Findings) {
    if (f.Code == code) return &f;
  }
  return nullptr;
}

std::string ValidationReport::Summary() const {
  int blocking = 0, warnings = 0;
  for (const auto& f : Findings) {
    if (f.Severity == SeverityBlocking) ++blocking;
    if (f.Severity == SeverityWarning) ++warnings;
  }
  if (blocking > 0) {
    return fmt::format("NICHT WIEDERHERSTELLBAR: {} Hindernisse, {} fehlende Bloecke.", blocking, MissingChunkCount);
  }
  if (warnings == 0) return fmt::format("Wiederherstellbar: {} Dateien, {}.", FileCount, formatByteCount(TotalBytes));
  return fmt::format("Wiederherstellbar mit {} Hinweisen: {} Dateien, {}.", warnings, FileCount,
                     formatByteCount(TotalBytes));
}

std::string formatByteCount(int64_t n) { return FormatBytes(n); }

Result<int64_t> availableBytesOfFilesystem(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return Fail(Error::FromErrno(errno, "statfs " + path));
  return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_bsize);
}

Result<int64_t> determineAvailableBytes(const std::string& path) {
  std::string current = path;
  struct stat st {};
  while (::stat(current.c_str(), &st) != 0) {
    std::string parent = DirName(current);
    if (parent == current) return Fail(Error("es war kein vorhandenes verzeichnis zu finden"));
    current = std::move(parent);
  }
  return availableBytesOfFilesystem(current);
}

void checkFreeSpace(const std::string& target, int64_t bytesToWrite, ValidationReport& report) {
  auto available = determineAvailableBytes(target);
  if (!available) {
    add(report, "FREE_SPACE_UNKNOWN", SeverityInformation, "Der freie Platz am Ziel liess sich nicht ermitteln.");
    return;
  }
  report.AvailableTargetBytes = *available;
  const auto need = static_cast<int64_t>(static_cast<double>(bytesToWrite) * 1.05);
  if (*available < need) {
    add(report, "INSUFFICIENT_SPACE", SeverityBlocking,
        fmt::format("Am Ziel sind {} frei, benoetigt werden etwa {}. Die Wiederherstellung wuerde unterwegs abbrechen.",
                    formatByteCount(*available), formatByteCount(need)));
  }
}

void checkTarget(std::string_view targetPath, bool overwriteAllowed, ValidationReport& report, bool freeSpace) {
  if (TrimSpace(targetPath).empty()) {
    add(report, "TARGET_MISSING", SeverityBlocking, "Es wurde kein Zielverzeichnis angegeben.");
    return;
  }
  const std::string target(targetPath);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      add(report, "TARGET_UNREACHABLE", SeverityBlocking, "Auf das Zielverzeichnis kann nicht zugegriffen werden.",
          Error::FromErrno(errno, "stat " + target).Message());
      return;
    }
    // A link that leads nowhere: the restore could neither create the target nor write through it.
    struct stat lst {};
    if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      std::string to(PATH_MAX, '\0');
      const ssize_t n = ::readlink(target.c_str(), to.data(), to.size());
      to.resize(n > 0 ? static_cast<size_t>(n) : 0);
      add(report, "TARGET_UNREACHABLE", SeverityBlocking, "Auf das Zielverzeichnis kann nicht zugegriffen werden.",
          fmt::format("das ziel {} ist ein verweis auf {}, das nicht vorhanden ist", Quote(target), Quote(to)));
      return;
    }
    const std::string parent = DirName(target);
    struct stat pst {};
    if (::stat(parent.c_str(), &pst) != 0) {
      add(report, "TARGET_PARENT_MISSING", SeverityBlocking,
          "Das uebergeordnete Verzeichnis des Ziels existiert nicht.", parent);
    } else if (!S_ISDIR(pst.st_mode)) {
      add(report, "TARGET_PARENT_NOT_DIRECTORY", SeverityBlocking,
          "Das uebergeordnete Verzeichnis des Ziels ist kein Verzeichnis.", parent);
    }
    if (freeSpace) checkFreeSpace(target, report.TotalBytes, report);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    add(report, "TARGET_NOT_DIRECTORY", SeverityBlocking, "Das Ziel ist kein Verzeichnis.");
    return;
  }
  auto n = countEntries(target);
  if (!n) {
    add(report, "TARGET_UNREADABLE", SeverityBlocking, "Das Zielverzeichnis laesst sich nicht lesen.",
        n.error().Message());
  } else if (*n > 0) {
    if (overwriteAllowed) {
      add(report, "TARGET_WILL_BE_OVERWRITTEN", SeverityWarning,
          fmt::format("Das Zielverzeichnis enthaelt {} Objekte, die ueberschrieben werden. Diese Daten sind danach "
                      "verloren.",
                      *n));
    } else {
      add(report, "TARGET_NOT_EMPTY", SeverityBlocking,
          fmt::format("Das Zielverzeichnis enthaelt bereits {} Objekte. Ohne ausdrueckliche Zustimmung zum "
                      "Ueberschreiben wird nicht wiederhergestellt.",
                      *n));
    }
  }
  if (freeSpace) checkFreeSpace(target, report.TotalBytes, report);
}

void Validator::checkEncryptionKey(const Context& ctx, const repository::Manifest& manifest,
                                   ValidationReport& report) const {
  if (manifest.EncryptionKeyVersion.empty()) {
    add(report, "BACKUP_UNENCRYPTED", SeverityWarning, "Dieses Backup ist unverschluesselt abgelegt.");
    return;
  }
  auto missing = [&](const Error& why) {
    add(report, "DATA_KEY_MISSING", SeverityBlocking,
        "Der Datenschluessel des Repositorys ist nicht auffindbar. Die Bloecke liegen vor, lassen sich aber nicht "
        "entschluesseln.",
        why.Message());
  };
  // A key of the same version name may still be another key: only opening the data key tells.
  if (!secrets_) {
    missing(Errorf("{}: es ist kein schlüssel eingerichtet", repository::ErrDataKeyUnavailable));
    return;
  }
  const backupengine::SecretStoreSealer sealer(secrets_);
  if (auto opened = repository_->LoadDataKey(ctx, sealer); !opened) {
    missing(opened.error());
    return;
  }
  auto version = repository_->DataKeyVersion();
  if (!version) {
    missing(version.error());
    return;
  }
  if (*version != manifest.EncryptionKeyVersion) {
    add(report, "KEY_VERSION_MISMATCH", SeverityWarning,
        fmt::format("Das Backup wurde mit Schluesselversion {} erzeugt, das Repository fuehrt {}. Der aeltere "
                    "Schluessel muss weiterhin verfuegbar sein.",
                    manifest.EncryptionKeyVersion, *version));
  }
}

namespace {

// The distinct chunks gathered by one pass of the deep check, looked up: the missing ones, and why
// the lookups stopped early, if they did.
struct ChunkLookups {
  std::vector<repository::HexDigest> missing;  // sorted
  bool cancelled = false;
  std::optional<Error> failure;
};

ChunkLookups lookUpChunks(const Context& ctx, const repository::LocalRepository& repository,
                          const std::vector<repository::HexDigest>& distinct) {
  // On a cold cache every lookup waits for the disk; several at once keep it busy. Each worker
  // takes the next chunk and looks at the request's cancellation before every one.
  const size_t count = distinct.size();
  std::vector<char> missing(count, 0);
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;  // guards the two below
  bool cancelled = false;
  std::optional<Error> failure;
  auto work = [&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      if (ctx.Done()) {
        std::lock_guard lock(mutex);
        cancelled = true;
        stop = true;
        return;
      }
      auto present = repository.HasChunk(ctx, distinct[i].Text());
      if (!present) {
        std::lock_guard lock(mutex);
        if (!failure) failure = present.error();
        stop = true;
        return;
      }
      if (!*present) missing[i] = 1;
    }
  };
  {
    std::vector<std::jthread> helpers;
    const size_t wanted = std::min(kChunkCheckThreads, count) - (count > 0 ? 1 : 0);
    try {
      for (size_t t = 0; t < wanted; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer helpers: the work is shared by whoever runs.
    }
    work();
  }
  ChunkLookups out{.missing = {}, .cancelled = cancelled, .failure = std::move(failure)};
  for (size_t i = 0; i < count; ++i) {
    if (missing[i]) out.missing.push_back(distinct[i]);
  }
  return out;
}

// Looks up each distinct chunk of the selection once. `firstPass` holds the selection's chunks
// from the check pass, unless it had more than one pass gathers (`references` of them in all):
// then each share of the digest space is gathered by a pass of its own.
void checkChunksPresent(const Context& ctx, const repository::LocalRepository& repository,
                        const repository::ManifestEntryReader& manifest, const std::string& prefix,
                        std::optional<std::vector<repository::HexDigest>> firstPass, int64_t references,
                        size_t perPass, ValidationReport& report) {
  const size_t shares =
      firstPass ? 1 : std::min<size_t>(65536, (static_cast<size_t>(references) + perPass - 1) / perPass);
  std::vector<repository::HexDigest> lacking;  // at most perPass, for the examples
  bool cancelled = false;
  std::optional<Error> failure;
  for (size_t share = 0; share < shares && !cancelled && !failure; ++share) {
    std::vector<repository::HexDigest> distinct;
    if (firstPass) {
      distinct = std::move(*firstPass);
    } else {
      size_t compactedAt = 0;
      auto read = manifest.ForEachEntry([&](repository::ManifestEntry& e) -> Status {
        if (!runners::SelectsPath(e.Path, prefix)) return Ok();
        for (const auto& ref : e.Chunks) {
          if (shareOf(ref.ID, shares) == share) gatherChunk(distinct, compactedAt, ref.ID, perPass);
        }
        return Ok();
      });
      if (!read) {
        failure = read.error();
        break;
      }
    }
    sortDistinctChunks(distinct);
    report.UniqueChunkCount += static_cast<int64_t>(distinct.size());
    ChunkLookups found = lookUpChunks(ctx, repository, distinct);
    cancelled = found.cancelled;
    failure = std::move(found.failure);
    report.MissingChunkCount += static_cast<int64_t>(found.missing.size());
    for (auto& id : found.missing) {
      if (lacking.size() < perPass) lacking.push_back(std::move(id));
    }
  }
  std::sort(lacking.begin(), lacking.end());
  // A stopped check keeps the chunks it found missing; it only gives no CHUNKS_MISSING verdict.
  // The examples are the entries that first need a missing chunk, in manifest order: found by a
  // further pass, as the entries are not held (when more chunks are missing than are kept, among
  // those kept).
  std::vector<std::string> examples;
  if (!lacking.empty() && !cancelled && !failure) {
    std::vector<char> named(lacking.size(), 0);
    auto gathered = manifest.ForEachEntry([&](repository::ManifestEntry& e) -> Status {
      if (examples.size() >= 5 || !runners::SelectsPath(e.Path, prefix)) return Ok();
      for (const auto& ref : e.Chunks) {
        auto it = std::lower_bound(lacking.begin(), lacking.end(), ref.ID);
        if (it == lacking.end() || !(*it == ref.ID)) continue;
        const size_t k = static_cast<size_t>(it - lacking.begin());
        if (named[k] || examples.size() >= 5) continue;
        named[k] = 1;
        examples.push_back(e.Path);
      }
      return Ok();
    });
    if (!gathered) failure = gathered.error();
  }
  if (cancelled) {
    add(report, "CHECK_CANCELLED", SeverityBlocking, "Die Pruefung wurde abgebrochen und ist damit ohne Aussage.");
    return;
  }
  if (failure) {
    add(report, "CHUNK_CHECK_FAILED", SeverityBlocking, "Die Bloecke des Backups liessen sich nicht pruefen.",
        failure->Message());
    return;
  }
  if (report.MissingChunkCount == 0) return;
  std::string detail;
  for (const auto& p : examples) {
    if (!detail.empty()) detail += ", ";
    detail += p;
  }
  if (report.MissingChunkCount > static_cast<int64_t>(examples.size())) {
    detail += fmt::format(" und {} weitere", report.MissingChunkCount - static_cast<int64_t>(examples.size()));
  }
  add(report, "CHUNKS_MISSING", SeverityBlocking,
      fmt::format("{} von {} benoetigten Bloecken fehlen im Repository. Die betroffenen Dateien lassen sich nicht "
                  "wiederherstellen.",
                  report.MissingChunkCount, report.UniqueChunkCount),
      detail);
}

}  // namespace

ValidationReport Validator::Validate(const Context& ctx, std::string_view backupID, std::string_view targetPath,
                                     std::string_view pathPrefix, bool overwriteAllowed, bool deepCheck) const {
  const auto start = std::chrono::steady_clock::now();
  ValidationReport report;
  report.CheckedAt = Now().UTC();
  report.BackupID = std::string(backupID);
  report.TargetPath = std::string(targetPath);
  auto finish = [&] {
    report.DurationSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // The entries are not held: the counts and the chunks to look up are gathered while the
  // manifest's hash is checked, and count only once it held.
  const std::string prefix = runners::NormalizePathPrefix(pathPrefix);
  int64_t entries = 0;
  int64_t files = 0;
  int64_t bytes = 0;
  // The chunks are gathered on the way too, until they are more than one pass gathers.
  std::optional<std::vector<repository::HexDigest>> chunks{std::in_place};
  int64_t references = 0;
  size_t compactedAt = 0;
  auto manifest = repository::OpenManifestEntries(*repository_, ctx, backupID, [&](const repository::ManifestEntry* e) {
    if (e == nullptr) {
      entries = files = bytes = references = 0;
      chunks.emplace();
      compactedAt = 0;
      return;
    }
    if (!runners::SelectsPath(e->Path, prefix)) return;
    ++entries;
    if (e->EntryType == "file") {
      ++files;
      bytes += e->SizeBytes;
    }
    if (!deepCheck) return;
    references += static_cast<int64_t>(e->Chunks.size());
    if (!chunks) return;
    for (const auto& ref : e->Chunks) gatherChunk(*chunks, compactedAt, ref.ID, chunksPerPass_);
    // Past half a pass of distinct chunks the next compaction would come later than a pass holds.
    if (compactedAt > chunksPerPass_ / 2) chunks.reset();
  });
  if (!manifest) {
    add(report, "MANIFEST_UNREADABLE", SeverityBlocking,
        "Das Manifest des Backups ist nicht lesbar. Ohne es laesst sich nicht feststellen, was gesichert wurde.",
        manifest.error().Message());
    report.ManifestError = manifest.error();
    finish();
    return report;
  }
  checkEncryptionKey(ctx, manifest->Head(), report);
  // The runner selects the same entries from the same prefix.
  if (entries == 0) {
    add(report, "NO_MATCHING_ENTRIES", SeverityBlocking, "Das Backup enthaelt unter diesem Pfad keine Objekte.",
        std::string(pathPrefix));
  }
  report.EntryCount = entries;
  report.FileCount = files;
  report.TotalBytes = bytes;
  if (deepCheck) {
    checkChunksPresent(ctx, *repository_, *manifest, prefix, std::move(chunks), references, chunksPerPass_, report);
  } else {
    add(report, "CHUNK_CHECK_SKIPPED", SeverityInformation,
        "Die Bloecke wurden nicht einzeln geprueft. Ob die Daten tatsaechlich vorhanden sind, ist damit nicht "
        "festgestellt.");
  }
  checkTarget(targetPath, overwriteAllowed, report);
  finish();
  return report;
}

}  // namespace vantrel::recovery
