// The repository's file readers, each fed through the real LocalRepository on a scratch repository:
// the first input byte picks the file (manifest, descriptor, lock, catalog, hold, data key), the
// rest is its content.
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "core/context.h"
#include "crypto/secret_store.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/scratch_dir.h"
#include "repository/catalog.h"
#include "repository/catalog_json.h"
#include "repository/create.h"
#include "repository/holds.h"
#include "repository/holds_json.h"
#include "repository/repository.h"
#include "repository/repository_json.h"

namespace vantrel::repository {
namespace {

// The fixed repository id and sealing key of the seed corpus (seed_corpus.cpp writes the same).
constexpr std::string_view kFuzzRepositoryID = "6f1d6c1e-0b0e-4c53-9a55-0d1f0a2b3c4d";
// The key version and filler byte of the fixture's single 32-byte key, and the one backup id whose
// manifest and hold files each input overwrites.
constexpr std::string_view kFuzzKeyVersion = "fuzz";
constexpr char kFuzzKeyFill = 'F';
constexpr std::string_view kBackupID = "fuzz-backup";

// Adapts a crypto::SecretStore to the repository's SecretSealer by forwarding both calls; Encrypt
// moves the store's ciphertext and key version into a Sealed and passes a store error on through
// VANTREL_ASSIGN_OR_RETURN.
class StoreSealer : public SecretSealer {
 public:
  explicit StoreSealer(std::shared_ptr<crypto::SecretStore> store) : store_(std::move(store)) {}
  Result<std::string> Decrypt(std::string_view ciphertext, std::string_view keyVersion) const override {
    return store_->Decrypt(ciphertext, keyVersion);
  }
  Result<Sealed> Encrypt(std::string_view plaintext) const override {
    VANTREL_ASSIGN_OR_RETURN(crypto::EncryptedSecret s, store_->Encrypt(plaintext));
    return Sealed{std::move(s.Ciphertext), std::move(s.KeyVersion)};
  }

 private:
  std::shared_ptr<crypto::SecretStore> store_;
};

// Only ReadOnly is set and every other option keeps its default; the lock check opens with false,
// the other openings with true.
OpenOptions readOnlyOptions(bool readOnly) {
  OpenOptions o;
  o.ReadOnly = readOnly;
  return o;
}

// A plain write: the readers under test never see a half-written file, and a flush per input would
// cost more than the input itself.
void mustWrite(const std::string& path, std::string_view bytes) {
  // Truncation matters: without it a shorter input would leave the tail of the previous input's
  // file behind.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // A failed write shows on the stream state after close; the run aborts rather than test a reader
  // against a stale file.
  if (!out) std::abort();
}

// A new repository whose descriptor carries the fixed id.
std::string makeRepository(const std::string& path) {
  // Any failure aborts, since no input can be tested without a repository to read from.
  auto made = CreateRepository(path, CreateOptions{.Name = "fuzz", .Immutable = false});
  if (!made) std::abort();
  Descriptor d = *made;
  // The descriptor CreateRepository wrote is replaced by one carrying kFuzzRepositoryID, so seed
  // files made for that id belong to this repository.
  d.RepositoryID = std::string(kFuzzRepositoryID);
  auto text = json::Encode(d, true);
  if (!text) std::abort();
  mustWrite(path + "/format/repository.json", *text + "\n");
  return path;
}

// Members initialise in declaration order, so dir exists before the three repositories are made in
// it; separate roots keep descriptor and lock inputs, which break or block opening, away from
// readers, the repository held open for every other file kind.
struct Fixture {
  fuzz::ScratchDir dir{"vantrel-fuzz-repository"};
  std::string readers = makeRepository(dir / "readers");
  std::string descriptorRoot = makeRepository(dir / "descriptor");
  std::string lockRoot = makeRepository(dir / "lock");
  std::shared_ptr<LocalRepository> repo;
  std::unique_ptr<StoreSealer> sealer;

  Fixture() {
    auto opened = Open(Context::Background(), readers, readOnlyOptions(true));
    if (!opened) std::abort();
    repo = *opened;
    // The store holds one key under kFuzzKeyVersion, 32 copies of kFuzzKeyFill, and that version
    // is also its current one.
    auto store = crypto::NewLocalSecretStore({{std::string(kFuzzKeyVersion), std::string(32, kFuzzKeyFill)}},
                                             std::string(kFuzzKeyVersion));
    if (!store) std::abort();
    sealer = std::make_unique<StoreSealer>(*store);
  }
};

// The function-local static builds the fixture on the first input only and keeps it for all later
// inputs.
Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string described(const Manifest& m) {
  auto text = encodeManifest(m);
  return text ? *text : "error: " + text.error().Message();
}

void manifestFile(Fixture& f, std::string_view bytes) {
  mustWrite(f.repo->manifestPath(kBackupID), bytes);
  auto read = f.repo->ReadManifest(Context::Background(), kBackupID);
  // The streamed read and the whole-text decoding agree.
  auto decoded = decodeManifest(bytes);
  const bool verified = decoded && VerifyManifest(*decoded);
  // Acceptance must match in both directions: the reader may neither refuse a manifest that
  // decodes and verifies nor accept one that fails either step.
  FUZZ_CHECK(read.has_value() == verified, "the manifest reader and decode plus verify agree");
  if (!read) return;
  // Compared through described, so two manifests that fail to encode compare by their error texts.
  FUZZ_CHECK(described(*read) == described(*decoded), "streamed and whole decoding give the same manifest");

  // A verified manifest, written again, is still verified.
  auto again = encodeManifest(*read);
  FUZZ_CHECK(again.has_value(), "a verified manifest encodes");
  auto reread = decodeManifest(*again);
  FUZZ_CHECK(reread.has_value() && VerifyManifest(*reread).has_value(), "a re-encoded manifest verifies");

  Manifest copy = *read;
  SanitizeManifestText(copy);
  // The first call changes copy as needed; a second call on the result must find nothing left to
  // change.
  FUZZ_CHECK(SanitizeManifestText(copy).empty(), "sanitizing is idempotent");
  CatalogEntry row = catalogEntryFromManifest(*read);
  FUZZ_CHECK(row.ChunkCount == read->TotalChunkCount(), "the catalog row counts the chunks");
  (void)read->RecordsEncryption();
}

void descriptorFile(Fixture& f, std::string_view bytes) {
  mustWrite(f.descriptorRoot + "/format/repository.json", bytes);
  auto opened = Open(Context::Background(), f.descriptorRoot, readOnlyOptions(true));
  auto decoded = decodeDescriptor(bytes);
  // Open must take exactly what decodeDescriptor followed by Validate takes, checked in both
  // directions.
  FUZZ_CHECK(opened.has_value() == (decoded && decoded->Validate()), "open takes exactly the valid descriptors");
  if (!opened) return;
  auto text = json::Encode((*opened)->Descriptor());
  FUZZ_CHECK(text.has_value(), "an accepted descriptor encodes");
  auto again = decodeDescriptor(*text);
  FUZZ_CHECK(again && again->Validate(), "an accepted descriptor, written again, is accepted");
}

void lockFile(Fixture& f, std::string_view bytes) {
  mustWrite(f.lockRoot + "/repository.lock", bytes);
  auto opened = Open(Context::Background(), f.lockRoot, readOnlyOptions(false));
  // Any bytes, even an empty file, must make a writable Open fail with ErrRepositoryBusy: the
  // file's presence alone counts as a held lock.
  FUZZ_CHECK(!opened.has_value() && opened.error().Is(ErrRepositoryBusy),
             "an existing lock file refuses the writer, whatever it holds");
}

void catalogFile(Fixture& f, std::string_view bytes) {
  mustWrite(f.repo->catalogPath(), bytes);
  auto catalog = f.repo->Catalog(Context::Background());
  // The repository's own Catalog must succeed on every content; the decode below then checks the
  // codec's round trip only on catalogs it takes.
  FUZZ_CHECK(catalog.has_value(), "an unreadable catalog is rebuilt, never an error");
  auto decoded = decodeCatalog(bytes);
  if (!decoded) return;
  auto text = encodeCatalog(*decoded);
  if (!text) return;  // times outside the years the format can write
  auto again = decodeCatalog(*text);
  FUZZ_CHECK(again.has_value(), "a written catalog reads back");
  auto twice = encodeCatalog(*again);
  // After one write the form must be fixed: decoding and writing it again gives identical text.
  FUZZ_CHECK(twice.has_value() && *twice == *text, "a catalog's written form is stable");
  // Sorting runs only for crashes; its result is not checked.
  sortCatalogEntries(again->Entries);
}

void holdFile(Fixture& f, std::string_view bytes) {
  mustWrite(f.repo->retentionHoldPath(kBackupID), bytes);
  auto hold = f.repo->ReadRetentionHold(kBackupID);
  // hold is a Result of an optional, so a read error and an absent hold both end the check here.
  if (!hold || !*hold) return;
  auto text = json::Encode(**hold);
  if (!text) return;
  RetentionHold again;
  // The written hold is read back with the lenient decoder, not the strict one.
  FUZZ_CHECK(json::DecodeLenient(*text, again).has_value(), "a written hold reads back");
}

void dataKeyFile(Fixture& f, std::string_view bytes) {
  mustWrite(f.repo->dataKeyPath(), bytes);
  // The sealer uses the fixture's key, so only a data key sealed with that key can load; other
  // bytes must fail.
  auto key = f.repo->LoadDataKey(Context::Background(), *f.sealer);
  if (!key) {
    // Every failure, whatever its cause, must carry ErrDataKeyUnavailable.
    FUZZ_CHECK(key.error().Is(ErrDataKeyUnavailable), "a bad data key reads as unavailable");
    return;
  }
  FUZZ_CHECK(key->size() == kDataKeyLength, "a loaded data key has the key length");
}

}  // namespace
}  // namespace vantrel::repository

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::repository;
  vantrel::fuzz::Input in(data, size);
  // The first byte chooses the file modulo 6, so 6 gives the manifest and 11 the data key; the
  // rest is the file's content.
  const uint8_t which = in.Byte();
  const std::string_view bytes = in.Rest();
  // The first call builds the scratch repositories and the sealer; later inputs reuse them.
  Fixture& f = fixture();
  switch (which % 6) {
    case 0: manifestFile(f, bytes); break;
    case 1: descriptorFile(f, bytes); break;
    case 2: lockFile(f, bytes); break;
    case 3: catalogFile(f, bytes); break;
    case 4: holdFile(f, bytes); break;
    default: dataKeyFile(f, bytes); break;
  }
  return 0;
}
