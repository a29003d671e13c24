#include "repository/manifest.h"
#include "repository/manifest_json.h"
#include "repository/manifest_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files.h"
#include "core/text.h"
#include "crypto/hash.h"
#include "repository/errors.h"
#include "repository/repository.h"
#include "repository/repository_json.h"

namespace vantrel::repository {

int64_t Manifest::TotalChunkCount() const {
  int64_t n = 0;
  if (Entries) {
    for (const auto& e : *Entries) n += static_cast<int64_t>(e.Chunks.size());
  }
  return n;
}

bool Manifest::RecordsEncryption() const {
  return !EncryptionKeyVersion.empty() || Source.Attributes.contains(std::string(kEncryptionAlgorithmAttribute));
}

namespace {

enum class Section { Head, Tail };

// The record's fields before or after its entries, each as the record encoder writes it; in the
// hash form, content_hash "" and complete false.
void encodeSection(json::Writer& w, const Manifest& m, bool hashForm, Section section) {
  bool pastEntries = false;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (f.name == "entries") {
                pastEntries = true;
                return;
              }
              if (pastEntries != (section == Section::Tail)) return;
              if (hashForm && f.name == "content_hash") {
                w.Key(f.name);
                w.String("");
                return;
              }
              if (hashForm && f.name == "complete") {
                w.Key(f.name);
                w.Bool(false);
                return;
              }
              const auto& v = m.*(f.member);
              if ((f.flags & json::OmitEmpty) && json::IsEmptyValue(v)) return;
              w.Key(f.name);
              json::EncodeValue(w, v);
            }(),
            ...);
      },
      JsonFields(static_cast<const Manifest*>(nullptr)));
}

// The whole record, written without copying the manifest (its entries can be large).
void encodeWhole(json::Writer& w, const Manifest& m, bool hashForm) {
  w.BeginObject();
  encodeSection(w, m, hashForm, Section::Head);
  w.Key("entries");
  json::EncodeValue(w, m.Entries);
  encodeSection(w, m, hashForm, Section::Tail);
  w.EndObject();
}

void encodeHashForm(json::Writer& w, const Manifest& m) { encodeWhole(w, m, true); }

// A newer format may mark completeness differently, so its version is looked at first.
Status checkNotNewer(const Manifest& manifest) {
  if (manifest.ManifestVersion > kManifestVersion) {
    return Fail(Errorf("{}: das manifest hat Version {}, unterstützt wird bis Version {}", ErrUnsupportedFormat,
                       manifest.ManifestVersion, kManifestVersion));
  }
  return Ok();
}

// Version 1 is the first this program writes: a sealed manifest below it (0 for a file without the
// key) was not written by it and is refused like one too new.
Status checkNotOlder(const Manifest& manifest) {
  if (manifest.ManifestVersion < kManifestVersion) {
    return Fail(Errorf("{}: das manifest hat die ungültige Version {}", ErrUnsupportedFormat, manifest.ManifestVersion));
  }
  return Ok();
}

Status checkSealed(const Manifest& manifest, const std::string& computedHash) {
  VANTREL_TRY(checkNotNewer(manifest));
  if (!manifest.Complete) return Fail(Error(ErrBackupIncomplete));
  if (manifest.ContentHash.empty()) return Fail(Errorf("{}: dem manifest fehlt die prüfsumme", ErrBackupIncomplete));
  VANTREL_TRY(checkNotOlder(manifest));
  if (computedHash != manifest.ContentHash) {
    return Fail(Errorf("{}: die prüfsumme des manifests stimmt nicht", ErrManifestCorrupted));
  }
  return Ok();
}

}  // namespace

Result<std::string> compactManifestForHash(const Manifest& manifest) {
  json::Writer w(false);
  encodeHashForm(w, manifest);
  auto bytes = std::move(w).Finish();
  if (!bytes) return Fail(Errorf("das manifest konnte nicht für die prüfsumme serialisiert werden: {}", bytes.error()));
  return bytes;
}

Result<std::string> computeManifestHash(const Manifest& manifest) {
  // Hashed while it is written: the compact form of a large manifest is never held whole.
  crypto::Sha256Hasher hasher;
  json::Writer w(false);
  w.SetSink([&](std::string_view piece) { hasher.Update(piece); });
  encodeHashForm(w, manifest);
  if (auto done = std::move(w).Finish(); !done) {
    return Fail(Errorf("das manifest konnte nicht für die prüfsumme serialisiert werden: {}", done.error()));
  }
  return hasher.FinalHex();
}

Status sealManifest(Manifest& manifest) {
  VANTREL_ASSIGN_OR_RETURN(std::string hash, computeManifestHash(manifest));
  manifest.ContentHash = std::move(hash);
  manifest.Complete = true;
  return Ok();
}

Status sealAndVerifyManifest(Manifest& manifest) {
  VANTREL_TRY(sealManifest(manifest));
  // The hash of the sealed record is the one just computed: the two fields it leaves out are the
  // only ones sealing changed.
  std::string hash = manifest.ContentHash;
  if (auto st = checkSealed(manifest, hash); !st) {
    return Fail(Errorf("das erzeugte manifest hat die eigene prüfung nicht bestanden: {}", st.error()));
  }
  return Ok();
}

Status VerifyManifest(const Manifest& manifest) {
  VANTREL_TRY(checkNotNewer(manifest));
  if (!manifest.Complete) return Fail(Error(ErrBackupIncomplete));
  if (manifest.ContentHash.empty()) return Fail(Errorf("{}: dem manifest fehlt die prüfsumme", ErrBackupIncomplete));
  VANTREL_TRY(checkNotOlder(manifest));
  VANTREL_ASSIGN_OR_RETURN(std::string hash, computeManifestHash(manifest));
  return checkSealed(manifest, hash);
}

Status checkManifestNamed(const Manifest& manifest, std::string_view backupID) {
  if (manifest.BackupID == backupID) return Ok();
  return Fail(Errorf("{}: unter der kennung {} liegt das manifest des backups {}", ErrManifestCorrupted, backupID,
                     Quote(manifest.BackupID)));
}

Result<std::string> encodeManifest(const Manifest& manifest) {
  auto bytes = json::Encode(manifest, true);
  if (!bytes) return Fail(Errorf("das manifest konnte nicht erzeugt werden: {}", bytes.error()));
  return *bytes + "\n";
}

Status encodeManifestTo(const Manifest& manifest, const std::function<Status(std::string_view)>& write) {
  Status written = Ok();
  json::Writer w(true);
  w.SetSink([&](std::string_view piece) {
    if (written) written = write(piece);
  });
  encodeWhole(w, manifest, false);
  auto done = std::move(w).Finish();
  if (!done) return Fail(Errorf("das manifest konnte nicht erzeugt werden: {}", done.error()));
  VANTREL_TRY(written);
  return write("\n");
}

ManifestStream::ManifestStream(const Manifest& head, std::function<Status(std::string_view)> write)
    : write_(std::move(write)), hasher_(std::make_unique<crypto::Sha256Hasher>()) {
  hashForm_.SetSink([this](std::string_view piece) { hasher_->Update(piece); });
  file_.SetSink([this](std::string_view piece) {
    if (writeError_) return;
    if (auto st = write_(piece); !st) writeError_ = st.error();
  });
  for (auto [w, hashForm] : {std::pair{&hashForm_, true}, std::pair{&file_, false}}) {
    w->BeginObject();
    encodeSection(*w, head, hashForm, Section::Head);
    w->Key("entries");
    w->BeginArray();
  }
}

ManifestStream::~ManifestStream() = default;

Status ManifestStream::state() const {
  if (finished_) return Fail(Error("das manifest ist bereits abgeschlossen"));
  if (writeError_) return Fail(*writeError_);
  for (const auto* w : {&hashForm_, &file_}) {
    if (w->error()) return Fail(Errorf("das manifest konnte nicht erzeugt werden: {}", *w->error()));
  }
  return Ok();
}

Status ManifestStream::Add(const ManifestEntry& entry) {
  VANTREL_TRY(state());
  json::EncodeValue(hashForm_, entry);
  json::EncodeValue(file_, entry);
  ++entries_;
  chunks_ += static_cast<int64_t>(entry.Chunks.size());
  return state();
}

Status ManifestStream::Finish(Manifest& m) {
  VANTREL_TRY(state());
  finished_ = true;  // the writers are spent, whatever follows
  hashForm_.EndArray();
  encodeSection(hashForm_, m, true, Section::Tail);
  hashForm_.EndObject();
  if (auto done = std::move(hashForm_).Finish(); !done) {
    return Fail(Errorf("das manifest konnte nicht für die prüfsumme serialisiert werden: {}", done.error()));
  }
  m.ContentHash = hasher_->FinalHex();
  m.Complete = true;
  file_.EndArray();
  encodeSection(file_, m, false, Section::Tail);
  file_.EndObject();
  if (auto done = std::move(file_).Finish(); !done) {
    return Fail(Errorf("das manifest konnte nicht erzeugt werden: {}", done.error()));
  }
  if (writeError_) return Fail(*writeError_);
  return write_("\n");
}

Result<Manifest> decodeManifest(std::string_view bytes) {
  Manifest m;
  if (!json::DecodeLenient(bytes, m)) return Fail(Errorf("{}: das manifest ist unlesbar", ErrManifestCorrupted));
  return m;
}

namespace {

struct Sanitizer {
  std::vector<LossyText> found;
  void fix(std::string& text, std::string field, const std::string& entryPath = {}) {
    if (IsValidUTF8(text)) return;
    std::string valid = ToValidUTF8(text);
    found.push_back(LossyText{.Field = std::move(field), .EntryPath = entryPath, .Original = text, .Sanitized = valid});
    text = std::move(valid);
  }
  static bool validDigest(const HexDigest& d) { return d.empty() || d.IsDigest() || IsValidUTF8(d.Text()); }
  void fixDigest(HexDigest& d, std::string field, const std::string& entryPath) {
    if (validDigest(d)) return;
    std::string text = d.Text();
    fix(text, std::move(field), entryPath);
    d = HexDigest(text);
  }
  void fixEntry(ManifestEntry& e, size_t i) {
    auto valid = [&] {
      if (!IsValidUTF8(e.Path) || !IsValidUTF8(e.EntryType) || !IsValidUTF8(e.Mode) || !IsValidUTF8(e.LinkTarget) ||
          !validDigest(e.ContentHash)) {
        return false;
      }
      return std::all_of(e.Chunks.begin(), e.Chunks.end(),
                         [](const ChunkReference& c) { return validDigest(c.ID) && validDigest(c.StoredDigest); });
    };
    if (valid()) return;
    std::string prefix = "entries[" + std::to_string(i) + "].";
    const size_t first = found.size();
    fix(e.Path, prefix + "path");
    // A fixed path is reported under its fixed form.
    if (found.size() > first) found.back().EntryPath = found.back().Sanitized;
    fix(e.EntryType, prefix + "type", e.Path);
    fix(e.Mode, prefix + "mode", e.Path);
    fix(e.LinkTarget, prefix + "link_target", e.Path);
    fixDigest(e.ContentHash, prefix + "content_hash", e.Path);
    for (size_t j = 0; j < e.Chunks.size(); ++j) {
      std::string c = prefix + "chunks[" + std::to_string(j) + "].";
      fixDigest(e.Chunks[j].ID, c + "id", e.Path);
      fixDigest(e.Chunks[j].StoredDigest, c + "stored_digest", e.Path);
    }
  }
};

}  // namespace

std::vector<LossyText> SanitizeManifestText(Manifest& m) {
  Sanitizer s;
  s.fix(m.BackupID, "backup_id");
  s.fix(m.ChainID, "chain_id");
  s.fix(m.ParentBackupID, "parent_backup_id");
  s.fix(m.BackupType, "backup_type");
  s.fix(m.ConsistencyLevel, "consistency_level");
  s.fix(m.Source.SourceType, "source.source_type");
  s.fix(m.Source.SourceID, "source.source_id");
  s.fix(m.Source.SourceName, "source.source_name");
  s.fix(m.Source.Hostname, "source.hostname");
  s.fix(m.Source.OperatingSystem, "source.operating_system");
  bool keysValid = true;
  for (auto& [key, value] : m.Source.Attributes) {
    if (!IsValidUTF8(key)) keysValid = false;
    s.fix(value, "source.attributes[" + ToValidUTF8(key) + "]");
  }
  if (!keysValid) {
    std::map<std::string, std::string> fixed;
    for (auto& [key, value] : m.Source.Attributes) {
      std::string k = key;
      s.fix(k, "source.attributes");
      fixed.emplace(std::move(k), std::move(value));  // on a clash the first in byte order stays
    }
    m.Source.Attributes = std::move(fixed);
  }
  if (m.Entries) {
    for (size_t i = 0; i < m.Entries->size(); ++i) s.fixEntry((*m.Entries)[i], i);
  }
  s.fix(m.EncryptionKeyVersion, "encryption_key_version");
  s.fix(m.CompressionAlgorithm, "compression_algorithm");
  s.fix(m.CreatedByVersion, "created_by_version");
  s.fix(m.ContentHash, "content_hash");
  return std::move(s.found);
}

std::vector<LossyText> SanitizeManifestEntryText(ManifestEntry& entry, size_t index) {
  Sanitizer s;
  s.fixEntry(entry, index);
  return std::move(s.found);
}

namespace {

// The lenient decoding over the whole text only decides documents that the decoding in pieces
// refused, which makes them unreadable either way; beyond this length they are not read whole.
constexpr size_t kMaximumRefusedManifestLength = size_t{256} << 20;

}  // namespace

Result<Manifest> readManifestFile(const std::string& path) {
  VANTREL_ASSIGN_OR_RETURN(UniqueFd fd, OpenRegularFile(path));
  // Decoded while it is read, so a large manifest's text is never held whole beside its records.
  std::optional<Error> readError;
  Manifest m;
  const bool decoded = json::detail::DecodeDirectFrom(
      [&](char* buffer, size_t length) -> ptrdiff_t {
        for (;;) {
          const ssize_t n = ::read(fd.get(), buffer, length);
          if (n >= 0) return n;
          if (errno == EINTR) continue;
          readError = Error::FromErrno(errno, "read " + path);
          return -1;
        }
      },
      m);
  if (readError) return Fail(*readError);
  if (decoded) return m;
  auto raw = ReadFile(path, kMaximumRefusedManifestLength);
  if (!raw && raw.error().Errno() == EFBIG) return Fail(Errorf("{}: das manifest ist unlesbar", ErrManifestCorrupted));
  if (!raw) return Fail(raw.error());
  return decodeManifest(*raw);
}

namespace {

// What one streamed pass over a manifest file found.
struct ManifestPassState {
  // False when a field before the entries came after them, or the entries came twice: the hash of
  // the record cannot then be taken on the way.
  bool followable = true;
  bool entriesSeen = false;
  int64_t count = 0;
};

// Decodes one manifest record at the cursor as the direct decoding would, every field but the
// entries into `head`. `atEntries` is called where the entries start (with true for a list, false
// for null), `onEntry` with each entry; false from it stops the pass. False on anything the direct
// decoding refuses.
bool streamManifestRecord(json::detail::Cursor& c, Manifest& head, ManifestPassState& pass,
                          const std::function<void(bool)>& atEntries,
                          const std::function<bool(ManifestEntry&)>& onEntry) {
  using json::detail::Direct;
  if (c.Peek() != '{' || !c.Take('{')) return false;
  if (c.Take('}')) return true;
  const auto fields = JsonFields(static_cast<const Manifest*>(nullptr));
  auto streamEntries = [&]() -> bool {
    if (pass.entriesSeen) pass.followable = false;
    pass.entriesSeen = true;
    if (c.Peek() == 'n') {
      if (!c.Literal("null")) return false;
      if (atEntries) atEntries(false);
      return true;
    }
    if (!c.Take('[')) return false;
    if (atEntries) atEntries(true);
    if (c.Take(']')) return true;
    for (;;) {
      ManifestEntry item{};
      if (!Direct(c, item, 2)) return false;
      ++pass.count;
      if (!onEntry(item)) return false;
      if (c.Take(',')) continue;
      return c.Take(']');
    }
  };
  std::string key;
  for (;;) {
    if (c.Peek() != '"' || !c.String(key) || !c.Take(':')) return false;
    bool matched = false;
    bool ok = true;
    auto visit = [&](bool exact) {
      bool afterEntries = false;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  const bool isEntries = f.name == "entries";
                  if (!matched && (exact ? f.name == key : json::KeyMatches(f.name, key))) {
                    matched = true;
                    if (isEntries) {
                      ok = streamEntries();
                    } else {
                      if (pass.entriesSeen && !afterEntries) pass.followable = false;
                      ok = Direct(c, head.*(f.member), 1);
                    }
                  }
                  if (isEntries) afterEntries = true;
                }(),
                ...);
          },
          fields);
    };
    visit(true);
    if (!matched) visit(false);
    if (!matched) ok = c.Skip(1);
    if (!ok) return false;
    if (c.Take(',')) continue;
    if (!c.Take('}')) return false;
    return c.AtEnd();
  }
}

// Reads the whole file from its start, whatever was read of it before; what it reads goes into
// `seen` too, so that a later pass can tell whether it read the same bytes.
json::detail::Cursor::More manifestFileReader(int fd, const std::string& path, std::optional<Error>& readError,
                                              crypto::Sha256Hasher& seen, int64_t& seenBytes) {
  auto offset = std::make_shared<off_t>(0);
  return [fd, offset, &path, &readError, &seen, &seenBytes](char* buffer, size_t length) -> ptrdiff_t {
    for (;;) {
      const ssize_t n = ::pread(fd, buffer, length, *offset);
      if (n >= 0) {
        *offset += n;
        seen.Update(std::string_view(buffer, static_cast<size_t>(n)));
        seenBytes += n;
        return n;
      }
      if (errno == EINTR) continue;
      readError = Error::FromErrno(errno, "read " + path);
      return -1;
    }
  };
}

}  // namespace

ManifestEntryReader::ManifestEntryReader(ManifestEntryReader&&) noexcept = default;
ManifestEntryReader& ManifestEntryReader::operator=(ManifestEntryReader&&) noexcept = default;
ManifestEntryReader::~ManifestEntryReader() = default;

Result<ManifestEntryReader> ManifestEntryReader::Open(const std::string& path, const Observer& observe) {
  ManifestEntryReader r;
  r.path_ = path;
  VANTREL_ASSIGN_OR_RETURN(r.fd_, OpenRegularFile(path));
  // The hash form is written while the file is read: the head once the entries start (all of
  // it is known then in a file in the record's own order), each entry as it comes, then the tail.
  crypto::Sha256Hasher hasher;
  json::Writer hashForm(false);
  hashForm.SetSink([&](std::string_view piece) { hasher.Update(piece); });
  bool inList = false;
  auto atEntries = [&](bool list) {
    hashForm.BeginObject();
    encodeSection(hashForm, r.head_, true, Section::Head);
    hashForm.Key("entries");
    if (list) {
      hashForm.BeginArray();
      inList = true;
    } else {
      hashForm.Null();
    }
    if (observe) observe(nullptr);
  };
  auto onEntry = [&](ManifestEntry& e) {
    json::EncodeValue(hashForm, e);
    if (observe) observe(&e);
    return true;
  };
  std::optional<Error> readError;
  ManifestPassState pass;
  bool decoded = false;
  crypto::Sha256Hasher seen;
  {
    json::detail::Cursor c(manifestFileReader(r.fd_.get(), r.path_, readError, seen, r.readBytes_));
    decoded = streamManifestRecord(c, r.head_, pass, atEntries, onEntry);
  }
  if (readError) return Fail(*readError);
  r.readDigest_ = seen.FinalHex();
  if (decoded && pass.followable) {
    if (!pass.entriesSeen) {
      hashForm.BeginObject();
      encodeSection(hashForm, r.head_, true, Section::Head);
      hashForm.Key("entries");
      hashForm.Null();
      if (observe) observe(nullptr);
    } else if (inList) {
      hashForm.EndArray();
    }
    encodeSection(hashForm, r.head_, true, Section::Tail);
    hashForm.EndObject();
    if (auto done = std::move(hashForm).Finish(); !done) {
      return Fail(Errorf("das manifest konnte nicht für die prüfsumme serialisiert werden: {}", done.error()));
    }
    VANTREL_TRY(checkSealed(r.head_, hasher.FinalHex()));
    r.head_.Entries.reset();
    r.count_ = pass.count;
    return r;
  }
  // What the passes cannot follow is read and checked whole, as before.
  VANTREL_ASSIGN_OR_RETURN(Manifest m, readManifestFile(path));
  VANTREL_TRY(VerifyManifest(m));
  r.whole_ = std::make_unique<std::vector<ManifestEntry>>(m.Entries ? std::move(*m.Entries) : std::vector<ManifestEntry>{});
  m.Entries.reset();
  r.head_ = std::move(m);
  r.count_ = static_cast<int64_t>(r.whole_->size());
  if (observe) {
    observe(nullptr);
    for (const auto& e : *r.whole_) observe(&e);
  }
  return r;
}

Status ManifestEntryReader::ForEachEntry(const std::function<Status(ManifestEntry&)>& take) const {
  if (whole_) {
    for (ManifestEntry e : *whole_) VANTREL_TRY(take(e));
    return Ok();
  }
  std::optional<Error> readError;
  std::optional<Error> takeError;
  ManifestPassState pass;
  Manifest head;
  bool decoded = false;
  crypto::Sha256Hasher seen;
  int64_t seenBytes = 0;
  {
    json::detail::Cursor c(manifestFileReader(fd_.get(), path_, readError, seen, seenBytes));
    decoded = streamManifestRecord(c, head, pass, nullptr, [&](ManifestEntry& e) {
      auto st = take(e);
      if (!st) takeError = st.error();
      return static_cast<bool>(st);
    });
  }
  if (takeError) return Fail(*takeError);
  if (readError) return Fail(Errorf("das manifest konnte nicht gelesen werden: {}", *readError));
  // The entries handed over were checked only if these are the bytes the hash was checked over.
  if (!decoded || pass.count != count_ || !(head.ContentHash == head_.ContentHash) || seenBytes != readBytes_ ||
      seen.FinalHex() != readDigest_) {
    return Fail(Errorf("{}: das manifest hat sich seit seiner prüfung geändert", ErrManifestCorrupted));
  }
  return Ok();
}

Result<ManifestEntryReader> OpenManifestEntries(const LocalRepository& repo, const Context&, std::string_view backupID,
                                                const ManifestEntryReader::Observer& observe) {
  VANTREL_TRY(validateBackupIdentifier(backupID));
  auto r = ManifestEntryReader::Open(repo.manifestPath(backupID), observe);
  if (!r) {
    // The checks' refusals come as they are; everything else failed to read the file, as in
    // ReadManifest (a file that is no regular file carries no errno).
    if (r.error().Is(ErrManifestCorrupted) || r.error().Is(ErrBackupIncomplete)) return Fail(r.error());
    if (r.error().Errno() == ENOENT) return Fail(Errorf("{} (kennung {})", ErrBackupNotInRepository, backupID));
    return Fail(Errorf("das manifest konnte nicht gelesen werden: {}", r.error()));
  }
  VANTREL_TRY(checkManifestNamed(r->Head(), backupID));
  return r;
}

Result<bool> manifestExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Errorf("das manifest konnte nicht geprüft werden: {}", Error::FromErrno(errno, "lstat " + path)));
}

Result<ManifestEntryReader> OpenCommittedManifest(const LocalRepository& repo, const Context& ctx,
                                                  std::string_view backupID) {
  const std::string path = repo.manifestPath(backupID);
  auto notEnded = [&]() -> Error { return Errorf("{} (kennung {})", ErrCommitNotEnded, backupID); };
  auto missing = [&]() -> Error { return Errorf("{} (kennung {})", ErrBackupNotInRepository, backupID); };
  // Asked before the manifest is read, which spares reading a large one again and again while its
  // writer is inside its commit; a session that has not placed its manifest yet has none.
  VANTREL_ASSIGN_OR_RETURN(bool ended, repo.commitEnded(backupID));
  if (!ended) {
    VANTREL_ASSIGN_OR_RETURN(bool placed, manifestExists(path));
    return Fail(placed ? notEnded() : missing());
  }
  VANTREL_ASSIGN_OR_RETURN(ManifestEntryReader reader, OpenManifestEntries(repo, ctx, backupID));
  // Asked again: the commit may have ended meanwhile by taking the manifest back. Once no session
  // of the backup is open, nothing takes it back, so a manifest still there then stays.
  VANTREL_ASSIGN_OR_RETURN(ended, repo.commitEnded(backupID));
  if (!ended) return Fail(notEnded());
  VANTREL_ASSIGN_OR_RETURN(bool stays, manifestExists(path));
  if (!stays) return Fail(missing());
  return reader;
}

Result<Manifest> LocalRepository::ReadManifest(const Context&, std::string_view backupID) const {
  VANTREL_TRY(validateBackupIdentifier(backupID));
  const std::string path = manifestPath(backupID);
  auto m = readManifestFile(path);
  if (!m) {
    if (m.error().Is(ErrManifestCorrupted)) return Fail(m.error());
    if (m.error().Errno() == ENOENT) return Fail(Errorf("{} (kennung {})", ErrBackupNotInRepository, backupID));
    return Fail(Errorf("das manifest konnte nicht gelesen werden: {}", m.error()));
  }
  VANTREL_TRY(VerifyManifest(*m));
  VANTREL_TRY(checkManifestNamed(*m, backupID));
  return m;
}

}  // namespace vantrel::repository
