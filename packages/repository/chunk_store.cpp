// Chunk files and the wrapped data key.
#include <sys/stat.h>

#include <cerrno>

#include "core/encoding.h"
#include "core/files.h"
#include "core/random.h"
#include "core/text.h"
#include "crypto/hash.h"
#include "repository/repository.h"
#include "repository/repository_json.h"

namespace vantrel::repository {

namespace {

// The on-disk shape of DataKeyRecord: the same three fields, but with EncryptedKey as Base64 text;
// the codec of DataKeyRecord converts through it in both directions.
struct dataKeyFile {
  std::string EncryptedKey;  // standard Base64
  std::string KeyVersion;
  Time CreatedAt;
};
// The field order here is the key order of metadata/data-key.json, so the file begins with
// encrypted_key.
[[maybe_unused]] auto JsonFields(const dataKeyFile*) {
  using T = dataKeyFile;
  return std::make_tuple(json::Field("encrypted_key", &T::EncryptedKey), json::Field("key_version", &T::KeyVersion),
                         json::Field("created_at", &T::CreatedAt));
}

// A data key record is a few hundred bytes.
constexpr size_t kMaximumDataKeyFileLength = 64 << 10;

// The data key file's bytes; a file too long to be one, or anything but a regular file, reads as
// unreadable, while other read failures (absence included) are returned unchanged.
Result<std::string> readDataKeyFile(const std::string& path) {
  // With the 64 KiB bound, ReadFile reports a longer file as EFBIG instead of reading it whole.
  auto raw = ReadFile(path, kMaximumDataKeyFileLength);
  // Only size and file type are mapped to ErrDataKeyUnavailable here; ENOENT passes through
  // unchanged, so the callers can tell a missing key file from a broken one.
  if (!raw && (raw.error().Errno() == EFBIG || raw.error().Is(ErrNotRegularFile))) {
    return Fail(Errorf("{}: die ablage ist unlesbar", ErrDataKeyUnavailable));
  }
  return raw;
}

Result<DataKeyRecord> decodeDataKeyRecord(std::string_view bytes) {
  DataKeyRecord record;
  // Decoding is lenient, and any failure, bad Base64 in encrypted_key included, becomes the same
  // unreadable message with no further detail.
  if (!json::DecodeLenient(bytes, record)) return Fail(Errorf("{}: die ablage ist unlesbar", ErrDataKeyUnavailable));
  return record;
}

}  // namespace

void JsonEncode(json::Writer& w, const DataKeyRecord& record) {
  // The raw ciphertext is Base64-encoded on the way out; KeyVersion and CreatedAt are written as
  // they are.
  json::EncodeValue(w, dataKeyFile{Base64Encode(record.EncryptedKey), record.KeyVersion, record.CreatedAt});
}

Status JsonDecode(const json::Value& j, DataKeyRecord& record, const json::DecodeOptions& opts) {
  dataKeyFile file{Base64Encode(record.EncryptedKey), record.KeyVersion, record.CreatedAt};
  VANTREL_TRY(json::DecodeValue(j, file, opts));
  // A Base64 failure is reported as a type error naming "base64"; `record` is assigned only after
  // both steps succeed, so it stays unchanged on any failure.
  auto raw = Base64Decode(file.EncryptedKey);
  if (!raw) return Fail(json::TypeError(opts, "base64", j));
  record = DataKeyRecord{std::move(*raw), std::move(file.KeyVersion), file.CreatedAt};
  return Ok();
}

// ---- chunk files ----

Result<StoredChunk> LocalRepository::WriteTransformedChunk(const Context&, std::string_view chunkID,
                                                           std::string_view stored) {
  // A chunk identifier that chunkPath rejects fails here, before any file is touched.
  VANTREL_ASSIGN_OR_RETURN(std::string path, chunkPath(chunkID));
  struct stat st {};
  // An existing file is never rewritten, even when `stored` differs from its content; the digest
  // returned is that of the bytes on disk, with NewlyStored false.
  if (::stat(path.c_str(), &st) == 0) {
    VANTREL_ASSIGN_OR_RETURN(std::string existing, digestOfStoredChunk(chunkID));
    return StoredChunk{std::move(existing), false};
  }
  // The digest is of the stored bytes and is taken before the write, so the success path never
  // reads the file back.
  std::string digest = crypto::Sha256Hex(stored);
  VANTREL_TRY(ensureDirectory(DirName(path)));
  // noReplace makes the placement fail with EEXIST instead of overwriting when the file appeared
  // after the stat check.
  if (auto written = writeFileAtomically(path, stored, 0600, /*noReplace=*/true); !written) {
    // Another worker stored the same identifier in the meantime: the file is whole and stays.
    if (written.error().Errno() == EEXIST) {
      VANTREL_ASSIGN_OR_RETURN(std::string existing, digestOfStoredChunk(chunkID));
      return StoredChunk{std::move(existing), false};
    }
    return Fail(Errorf("der chunk konnte nicht geschrieben werden: {}", written.error()));
  }
  protectStoredChunk(path);
  return StoredChunk{std::move(digest), true};
}

// First of two steps: the bytes go to a temporary file beside the target (the directory is created
// without syncing), and placeChunkFile later renames it into place. syncChunkFiles is the separate
// step that syncs the chunks directory.
Result<LocalRepository::PreparedChunk> LocalRepository::prepareChunkFile(std::string_view chunkID,
                                                                         std::string_view stored) {
  VANTREL_ASSIGN_OR_RETURN(std::string path, chunkPath(chunkID));
  struct stat st {};
  // An already stored chunk yields an empty Temp, which placeChunkFile and discardChunkFile both
  // read as nothing to place or remove.
  if (::stat(path.c_str(), &st) == 0) {
    VANTREL_ASSIGN_OR_RETURN(std::string existing, digestOfStoredChunk(chunkID));
    return PreparedChunk{std::move(path), {}, std::move(existing)};
  }
  std::string digest = crypto::Sha256Hex(stored);
  VANTREL_TRY(ensureDirectoryUnsyncedWith(*files_, DirName(path)));
  auto temp = writeTemporaryFileWith(*files_, path, stored, 0600);
  if (!temp) return Fail(Errorf("der chunk konnte nicht geschrieben werden: {}", temp.error()));
  return PreparedChunk{std::move(path), std::move(*temp), std::move(digest)};
}

Result<StoredChunk> LocalRepository::placeChunkFile(std::string_view chunkID, const PreparedChunk& prepared) {
  // Nothing was written when preparing; Digest is then that of the existing file.
  if (prepared.Temp.empty()) return StoredChunk{prepared.Digest, false};
  // The rename refuses to replace, so a file placed by another writer since preparing survives;
  // the temporary file is removed on any rename failure.
  if (auto st = files_->Rename(prepared.Temp, prepared.Path, /*noReplace=*/true); !st) {
    (void)files_->Remove(prepared.Temp);
    // Stored in the meantime: the file is whole and stays.
    if (st.error().Errno() == EEXIST) {
      VANTREL_ASSIGN_OR_RETURN(std::string existing, digestOfStoredChunk(chunkID));
      return StoredChunk{std::move(existing), false};
    }
    return Fail(Errorf("der chunk konnte nicht geschrieben werden: {}",
                       Errorf("die datei konnte nicht an ihren platz gebracht werden: {}", st.error())));
  }
  protectStoredChunk(prepared.Path);
  return StoredChunk{prepared.Digest, true};
}

// For a prepared chunk that will not be placed; a no-op when the chunk already existed.
void LocalRepository::discardChunkFile(const PreparedChunk& prepared) {
  if (!prepared.Temp.empty()) (void)files_->Remove(prepared.Temp);
}

Status LocalRepository::syncChunkFiles() const { return syncFileSystemWith(*files_, JoinPath({rootPath_, "chunks"})); }

Result<std::string> LocalRepository::StoredDigestOfChunk(const Context&, std::string_view chunkID) const {
  return digestOfStoredChunk(chunkID);
}

// The read is bounded by kMaximumStoredChunkLength, so an overlong file reports ErrChunkCorrupted
// (EFBIG) instead of being hashed, and a missing one reports ErrChunkNotFound.
Result<std::string> LocalRepository::digestOfStoredChunk(std::string_view chunkID) const {
  VANTREL_ASSIGN_OR_RETURN(std::string path, chunkPath(chunkID));
  auto raw = ReadFile(path, static_cast<size_t>(kMaximumStoredChunkLength));
  if (!raw) {
    if (raw.error().Errno() == ENOENT) return Fail(Errorf("{} (kennung {})", ErrChunkNotFound, chunkID));
    if (raw.error().Errno() == EFBIG) return Fail(Errorf("{} (kennung {})", ErrChunkCorrupted, chunkID));
    return Fail(Errorf("der chunk konnte nicht gelesen werden: {}", raw.error()));
  }
  return crypto::Sha256Hex(*raw);
}

Status LocalRepository::ReadStoredChunkInto(const Context&, std::string_view chunkID, std::string_view expectedDigest,
                                            std::string& out) const {
  VANTREL_ASSIGN_OR_RETURN(std::string path, chunkPath(chunkID));
  // `out` is overwritten and its capacity reused across calls.
  if (auto st = ReadFileInto(path, out, static_cast<size_t>(kMaximumStoredChunkLength)); !st) {
    if (st.error().Errno() == ENOENT) return Fail(Errorf("{} (kennung {})", ErrChunkNotFound, chunkID));
    // No sound chunk file is that long: its content cannot match any digest.
    if (st.error().Errno() == EFBIG) {
      logger_.Error("beschädigter chunk erkannt",
                    {logging::Str("chunk_id", chunkID), logging::Str("expected_stored_digest", expectedDigest)});
      return Fail(Errorf("{} (kennung {})", ErrChunkCorrupted, chunkID));
    }
    return Fail(Errorf("der chunk konnte nicht gelesen werden: {}", st.error()));
  }
  // An empty expected digest skips verification: the bytes come back unchecked, and only the
  // transform can then detect damage.
  if (expectedDigest.empty()) return Ok();
  std::string actual = crypto::Sha256Hex(out);
  // The comparison is exact, so the same digest in uppercase counts as a mismatch.
  if (actual == expectedDigest) return Ok();
  logger_.Error("beschädigter chunk erkannt",
                {logging::Str("chunk_id", chunkID), logging::Str("expected_stored_digest", expectedDigest),
                 logging::Str("actual_stored_digest", actual)});
  return Fail(Errorf("{} (kennung {})", ErrChunkCorrupted, chunkID));
}

Result<std::string> LocalRepository::ReadStoredChunk(const Context& ctx, std::string_view chunkID,
                                                     std::string_view expectedDigest) const {
  std::string out;
  VANTREL_TRY(ReadStoredChunkInto(ctx, chunkID, expectedDigest, out));
  return out;
}

// ---- data key ----

Result<std::string> LocalRepository::loadDataKey(const SecretSealer& sealer) const {
  // Read errors pass through unchanged, so absence still reaches the callers as ENOENT.
  VANTREL_ASSIGN_OR_RETURN(std::string raw, readDataKeyFile(dataKeyPath()));
  VANTREL_ASSIGN_OR_RETURN(DataKeyRecord record, decodeDataKeyRecord(raw));
  // Any sealer failure is reported with the recorded key version quoted and without the sealer's
  // own error.
  auto key = sealer.Decrypt(record.EncryptedKey, record.KeyVersion);
  if (!key) {
    return Fail(Errorf("{}: der übergeordnete schlüssel der version {} fehlt oder passt nicht", ErrDataKeyUnavailable,
                       Quote(record.KeyVersion)));
  }
  // Every key this returns is therefore exactly kDataKeyLength bytes.
  if (key->size() != kDataKeyLength) return Fail(Errorf("{}: er hat eine unerwartete länge", ErrDataKeyUnavailable));
  return key;
}

Result<std::string> LocalRepository::LoadDataKey(const Context&, const SecretSealer& sealer) const {
  auto key = loadDataKey(sealer);
  // Absence becomes ErrDataKeyUnavailable naming the file; this path never creates a key.
  if (!key && key.error().Errno() == ENOENT) {
    return Fail(Errorf("{}: die datei {} fehlt", ErrDataKeyUnavailable, dataKeyPath()));
  }
  return key;
}

// Corrupted manifests count as not recording encryption, and one that is gone by the time it is
// read is skipped; any other read error stops the check with an error.
Result<bool> LocalRepository::anyManifestRecordsEncryption() const {
  VANTREL_ASSIGN_OR_RETURN(std::vector<std::string> ids, ListManifestBackupIDs());
  for (const auto& id : ids) {
    auto manifest = readManifestFile(manifestPath(id));
    if (!manifest && !manifest.error().Is(ErrManifestCorrupted)) {
      if (manifest.error().Errno() == ENOENT) continue;
      return Fail(Errorf("das manifest konnte nicht gelesen werden: {}", manifest.error()));
    }
    if (manifest && manifest->RecordsEncryption()) return true;
  }
  return false;
}

Result<std::string> LocalRepository::LoadOrCreateDataKey(const Context&, const SecretSealer& sealer) {
  auto loaded = loadDataKey(sealer);
  // A loaded key, or any failure other than absence (wrong sealer, unreadable file, wrong length),
  // is returned as is; only a missing file leads on to creation.
  if (loaded || loaded.error().Errno() != ENOENT) return loaded;
  if (!IsWritable()) {
    return Fail(Errorf("{}: er müsste angelegt werden, das repository ist aber nur lesend geöffnet", ErrDataKeyUnavailable));
  }
  // A new key would not open what the lost one encrypted and would hide the loss.
  VANTREL_ASSIGN_OR_RETURN(bool needed, anyManifestRecordsEncryption());
  if (needed) {
    return Fail(Errorf("{}: die datei {} fehlt, obwohl backups mit ihm verschlüsselt wurden; ein neuer wird nicht angelegt",
                       ErrDataKeyUnavailable, dataKeyPath()));
  }
  // 32 fresh random bytes; if the random source fails, nothing has been written yet.
  std::string key(kDataKeyLength, '\0');
  if (auto st = RandomBytes(key.data(), key.size()); !st) {
    return Fail(Errorf("es konnte kein sicherer datenschlüssel erzeugt werden: {}", st.error()));
  }
  auto sealed = sealer.Encrypt(key);
  if (!sealed) return Fail(Errorf("der datenschlüssel konnte nicht gesichert werden: {}", sealed.error()));
  // CreatedAt comes from the repository's time source, in UTC.
  DataKeyRecord record{sealed->Ciphertext, sealed->KeyVersion, timeSource_->Now().UTC()};
  // Indented JSON with a final line feed; the file holds only the sealer's ciphertext in Base64,
  // never the raw key.
  VANTREL_ASSIGN_OR_RETURN(std::string bytes, json::Encode(record, true));
  // noReplace keeps a key file created meanwhile by another writer, and this call then fails
  // instead of returning a key that does not match the file.
  if (auto st = writeFileAtomically(dataKeyPath(), bytes + "\n", 0600, /*noReplace=*/true); !st) {
    return Fail(Errorf("der datenschlüssel konnte nicht abgelegt werden: {}", st.error()));
  }
  protectStoredChunk(dataKeyPath());
  // Only the key version is logged.
  logger_.Info("datenschlüssel für das repository angelegt", {logging::Str("key_version", record.KeyVersion)});
  return key;
}

// Needs no sealer; absence comes back as the raw read error, not as ErrDataKeyUnavailable.
Result<std::string> LocalRepository::DataKeyVersion() const {
  VANTREL_ASSIGN_OR_RETURN(std::string raw, readDataKeyFile(dataKeyPath()));
  VANTREL_ASSIGN_OR_RETURN(DataKeyRecord record, decodeDataKeyRecord(raw));
  return record.KeyVersion;
}

}  // namespace vantrel::repository
