// Writes the seed corpora of the fuzz targets from the real encoders: manifests, descriptors,
// catalogs, holds and data keys as the repository writes them, chunks as the transformers store
// them, and a few requests and parser inputs. Run by hand after a format change:
//   build/sanitize/bin/fuzz_seed_corpus fuzz/corpus
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/encoding.h"
#include "core/json.h"
#include "crypto/hash.h"
#include "crypto/secret_store.h"
#include "repository/catalog.h"
#include "repository/catalog_json.h"
#include "repository/chunk.h"
#include "repository/chunk_json.h"
#include "repository/holds.h"
#include "repository/holds_json.h"
#include "repository/repository.h"
#include "repository/repository_json.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace repository;

// root is the corpus directory from the command line. main sets it before any generator runs, and
// put resolves every seed path against it.
fs::path root;

// put writes one seed to root/target/name, creating the directory and truncating any existing
// file, so rerunning overwrites seeds of the same name in place. A failed write ends the program
// with status 1.
void put(const std::string& target, const std::string& name, std::string_view bytes) {
  fs::create_directories(root / target);
  std::ofstream out(root / target / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
}

// must unwraps a Result or prints its error and exits with status 1, so the first failing encoder
// stops the run. Seeds written before that point stay on disk.
template <class T>
T must(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// with prepends one selector byte to the payload. For example, with(3, "00ffAb") yields the byte
// 0x03 followed by the six characters.
std::string with(char selector, std::string_view rest) { return std::string(1, selector) + std::string(rest); }

// sampleManifest builds a sealed manifest holding one directory, the given number of one-chunk
// files and one symlink. The encrypted flag adds an encryption-algorithm attribute and a key
// version.
Manifest sampleManifest(bool encrypted, int files) {
  Manifest m;
  m.ManifestVersion = kManifestVersion;
  m.BackupID = "fuzz-backup";
  m.ChainID = "chain-1";
  m.BackupType = std::string(kBackupTypeFull);
  m.ConsistencyLevel = std::string(kConsistencyCrashConsistent);
  // The source name mixes a non-ASCII letter with <, & and >, so the seeds carry characters that
  // encoders escape.
  m.Source = SourceInformation{.SourceType = "filesystem", .SourceID = "/daten", .SourceName = "Daten ü <&>",
                               .Hostname = "host", .OperatingSystem = "linux",
                               .Attributes = {{"vantrel.encryption_algorithm", encrypted ? "aes-256-gcm" : ""}}};
  // The attribute map is always built with the encryption entry; clearing it here leaves plain
  // manifests with no attributes at all rather than one attribute with an empty value.
  if (!encrypted) m.Source.Attributes.clear();
  std::vector<ManifestEntry> entries;
  entries.push_back(ManifestEntry{.Path = "dir", .EntryType = "directory", .SizeBytes = 0,
                                  .ModifiedAt = Time::FromCivil(2026, 12, 1, 10, 0, 0).WithOffset(3600), .Mode = "0755",
                                  .LinkTarget = "", .Chunks = {}, .ContentHash = ""});
  for (int i = 0; i < files; ++i) {
    const std::string content = "content " + std::to_string(i);
    const std::string id = crypto::Sha256Hex(content);
    entries.push_back(ManifestEntry{
        .Path = "dir/file-" + std::to_string(i) + ".txt", .EntryType = "file",
        .SizeBytes = static_cast<int64_t>(content.size()),
        .ModifiedAt = Time::FromCivil(2026, 12, 2, 11, 30, 0, 250000000), .Mode = "0644", .LinkTarget = "",
        .Chunks = {ChunkReference{.ID = id, .Offset = 0, .Length = static_cast<int64_t>(content.size()),
                                  .StoredLength = static_cast<int64_t>(content.size()) + 1,
                                  .StoredDigest = crypto::Sha256Hex("x" + content)}},
        .ContentHash = id});
  }
  // The symlink keeps a default-constructed Time, so one entry carries the default time value.
  entries.push_back(ManifestEntry{.Path = "dir/link", .EntryType = "symlink", .SizeBytes = 0, .ModifiedAt = Time(),
                                  .Mode = "0777", .LinkTarget = "file-0.txt", .Chunks = {}, .ContentHash = ""});
  m.Entries = std::move(entries);
  m.StartedAt = Time::FromCivil(2026, 12, 14, 9, 0, 0, 123456789);
  m.CompletedAt = Time::FromCivil(2026, 12, 14, 9, 0, 5);
  m.Statistics = SessionStatistics{.ChunksWritten = files, .ChunksDeduplicated = 0, .LogicalBytes = 40,
                                   .StoredBytes = 48, .DeduplicatedBytes = 0};
  if (encrypted) m.EncryptionKeyVersion = "fuzz";
  m.CompressionAlgorithm = "zstd";
  m.ImmutableUntil = Time::FromCivil(2027, 1, 1);
  m.CreatedByVersion = "v1.0.0-rc5";
  // Sealing comes after every field is set. Any later change to the manifest must be resealed, as
  // the incremental seed below does.
  if (!sealManifest(m)) std::exit(1);
  return m;
}

void repositoryFiles() {
  const std::string t = "repository_files";
  const Manifest plain = sampleManifest(false, 2);
  // The plain manifest goes through encodeManifest and the encrypted one through json::Encode.
  // Both go under selector 0, giving two encodings of the same kind of record.
  put(t, "manifest-indented", with(0, must(encodeManifest(plain))));
  put(t, "manifest-compact", with(0, must(json::Encode(sampleManifest(true, 1)))));
  Manifest incremental = sampleManifest(false, 0);
  incremental.BackupType = std::string(kBackupTypeIncremental);
  incremental.ParentBackupID = "fuzz-parent";
  // Resetting Entries makes the seed encode its entry list as null. The manifest is then sealed
  // again because its fields changed after the first seal.
  incremental.Entries.reset();
  if (!sealManifest(incremental)) std::exit(1);
  put(t, "manifest-null-entries", with(0, must(encodeManifest(incremental))));

  Descriptor d{.Identifier = std::string(kRepositoryIdentifier), .FormatVersion = kFormatVersion,
               .RepositoryID = "6f1d6c1e-0b0e-4c53-9a55-0d1f0a2b3c4d", .Name = "fuzz", .Kind = "local",
               .HashAlgorithm = std::string(kHashAlgorithmSHA256), .ChunkFanoutDepth = 2, .Immutable = true,
               .RetentionSeconds = 86400, .MinimumRetentionSeconds = 3600, .EncryptionRequired = true,
               .CreatedAt = Time::FromCivil(2026, 12, 14, 8, 0, 0), .CreatedByVersion = "v1.0.0-rc5"};
  // The descriptor, lock, hold and data key are each encoded with json::Encode(..., true) plus a
  // trailing newline, under selectors 1, 2, 4 and 5.
  put(t, "descriptor", with(1, must(json::Encode(d, true)) + "\n"));

  lockInformation lock{.ProcessID = 4242, .Hostname = "host", .AcquiredAt = Time::FromCivil(2026, 12, 14, 9, 0, 0)};
  put(t, "lock", with(2, must(json::Encode(lock, true)) + "\n"));

  Catalog c{.CatalogVersion = kCatalogVersion, .RepositoryID = d.RepositoryID,
            .Entries = {catalogEntryFromManifest(plain), catalogEntryFromManifest(incremental)},
            .GeneratedAt = Time::FromCivil(2026, 12, 14, 9, 1, 0), .RebuiltFromManifests = true};
  // The catalog is sorted with sortCatalogEntries before encoding, so the seed holds entries in
  // that function's order.
  sortCatalogEntries(c.Entries);
  put(t, "catalog", with(3, must(encodeCatalog(c))));

  // The hold combines a legal hold with a two-step history, an extension and a placement, so the
  // seed has both filled and empty PreviousUntil and NewUntil times.
  RetentionHold hold{.BackupID = "fuzz-backup", .ImmutableUntil = Time::FromCivil(2027, 6, 1), .LegalHold = true,
                     .LegalHoldReason = "Prüfung",
                     .History = {RetentionChange{.Action = std::string(kRetentionExtended), .Actor = "admin",
                                                 .Reason = "Frist", .PreviousUntil = Time::FromCivil(2027, 1, 1),
                                                 .NewUntil = Time::FromCivil(2027, 6, 1),
                                                 .OccurredAt = Time::FromCivil(2026, 12, 14, 9, 2, 0)},
                                 RetentionChange{.Action = std::string(kLegalHoldPlaced), .Actor = "admin",
                                                 .Reason = "Prüfung", .PreviousUntil = {}, .NewUntil = {},
                                                 .OccurredAt = Time::FromCivil(2026, 12, 14, 9, 3, 0)}},
                     .UpdatedAt = Time::FromCivil(2026, 12, 14, 9, 3, 0)};
  put(t, "hold", with(4, must(json::Encode(hold, true)) + "\n"));

  // A 32-byte store key of version "fuzz" seals a kDataKeyLength run of 'D', the same data key
  // that chunk_restore_fuzz uses for its encrypted chunks.
  auto store = must(crypto::NewLocalSecretStore({{"fuzz", std::string(32, 'F')}}, "fuzz"));
  auto sealed = must(store->Encrypt(std::string(kDataKeyLength, 'D')));
  DataKeyRecord key{sealed.Ciphertext, sealed.KeyVersion, Time::FromCivil(2026, 12, 14, 8, 0, 1)};
  put(t, "data-key", with(5, must(json::Encode(key, true)) + "\n"));
}

// Each seed follows the layout LLVMFuzzerTestOneInput in chunk_restore_fuzz reads: a selector
// byte, an 8-byte plaintext length, the 32-byte SHA-256 identifier, then the stored bytes.
void chunkRestore() {
  const std::string t = "chunk_restore";
  const std::string dataKey(kDataKeyLength, 'D');
  struct Case {
    const char* name;
    uint8_t selector;  // reader: 0 none, 1 key expected, 2 key not expected
    const char* level;
    bool encrypt;
    std::string plaintext;
  };
  std::string repetitive;
  for (int i = 0; i < 200; ++i) repetitive += "line " + std::to_string(i % 7) + "\n";
  // Bits 2 and up of the selector pick the target's round-trip writer through (which >> 2) % 4.
  // For example, 3 << 2 selects writers[3].
  const Case cases[] = {
      {"raw-plain", 0, "off", false, "hello chunk"},
      {"zstd-plain", 0 | (1 << 2), "fast", false, repetitive},
      {"zstd-sealed", 1 | (2 << 2), "balanced", true, repetitive},
      {"raw-sealed", 1 | (3 << 2), "maximum", true, "tiny"},
      {"sealed-unexpected", 2, "balanced", true, repetitive},
      {"empty", 0, "off", false, ""},
  };
  for (const auto& c : cases) {
    // An empty data key gives a transformer that does not encrypt. The level comes from the case
    // and runs from "off" to "maximum".
    auto writer = must(NewChunkTransformer(c.level, c.encrypt ? dataKey : ""));
    const std::string stored = writer->Transform(c.plaintext).Stored;
    std::string input(1, static_cast<char>(c.selector));
    const auto length = static_cast<uint64_t>(c.plaintext.size());
    // The length is written little-endian, the byte order of Input::Uint64. For "tiny" this gives
    // 04 followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) input += static_cast<char>((length >> (8 * i)) & 0xFF);
    // HexDecode turns the 64 hex digits into 32 raw bytes, the width the target takes with
    // Bytes(32) before its stored bytes.
    input += must(HexDecode(crypto::Sha256Hex(c.plaintext)));
    input += stored;
    put(t, c.name, input);
  }
}

// The JSON seeds carry no selector byte. Together they cover the largest uint64, a null array,
// nested unknown members, a timestamp with offset, and two documents back to back.
void jsonDocuments() {
  const std::string t = "json";
  put(t, "sample",
      R"({"name":"a","count":3,"small":-2,"port":8080,"big":18446744073709551615,"ratio":0.25,"enabled":true,)"
      R"("tags":["x","y"],"maybe_tags":null,"comment":"c","labels":{"b":2,"a":1},"when":"2026-12-14T10:00:00.5+01:00",)"
      R"("timeout":1500000000,"id":"6f1d6c1e-0b0e-4c53-9a55-0d1f0a2b3c4d","part":{"count":1,"note":"n",)"
      R"("seen":"2026-01-01T00:00:00Z"},"parts":[{"count":2}],"nested":{"k":[{"count":3}]},"extra":{"z":[1,2.5e3,null]}})");
  put(t, "indented", "{\n  \"Name\": \"ü\\u00fc\\ud83d\\ude00\",\n  \"TAGS\": [],\n  \"unknown\": {\"deep\": [[[]]]}\n}\n");
  put(t, "escapes", R"(["\u003c\u0026\u2028","\\\"\/\b\f\n\r\t",-0,1e-7,123456789012345678901234567890])");
  put(t, "first-value", "{\"name\":\"first\"} {\"name\":\"second\"}");
  put(t, "scalars", "  null  ");
}

// The parser seeds use selectors 0 to 6. The base-encoding seeds under selector 3 add a second
// byte from 0 to 3 that chooses the variant.
void parserInputs() {
  const std::string t = "parsers";
  put(t, "duration", with(0, "1h30m0.5s"));
  put(t, "duration-units", with(0, "-1.5µs2ns3us4ms"));
  put(t, "time", with(1, "2026-12-14T23:40:00.123456789+02:00"));
  put(t, "time-z", with(1, "0001-01-01t00:00:00z"));
  put(t, "uuid", with(2, "{6F1D6C1E-0B0E-4C53-9A55-0D1F0A2B3C4D}"));
  put(t, "uuid-urn", with(2, "urn:uuid:6f1d6c1e0b0e4c539a550d1f0a2b3c4d"));
  put(t, "base64", with(3, std::string(1, '\0') + Base64Encode("vantrel\xff")));
  put(t, "base64url", with(3, std::string(1, '\1') + Base64URLEncodeRaw("vantrel\xfe")));
  put(t, "base32", with(3, std::string(1, '\2') + Base32Encode("vantrel")));
  put(t, "hex", with(3, std::string(1, '\3') + "00ffAb"));
  // Pattern and subject are separated by a 0 byte, the terminator at which Input::Text stops.
  put(t, "glob", with(4, std::string("dir/*.[a-c]x?\\*") + '\0' + "dir/file.bxy*"));
  put(t, "glob-negated", with(4, std::string("[^a-z0-9]*") + '\0' + "Zeta"));
  put(t, "config",
      with(5, "ENV=production\nDB_HOST=db\nDB_PORT=5432\nDB_NAME=vantrel\nDB_USER=v\nDB_PASSWORD=geheim\n"
              "HTTP_LISTEN_ADDRESS=:8080\nHTTP_READ_TIMEOUT=15s\nHTTP_ALLOWED_ORIGINS=https://a.example,https://b.example\n"
              "ENCRYPTION_KEYS=v1:" + Base64Encode(std::string(32, 'k')) + "\nENCRYPTION_CURRENT_KEY=v1\n"
              "AUTH_ACCESS_TOKEN_TTL=15m\nAUTH_MAX_FAILED_LOGIN_ATTEMPTS=5\nLOG_LEVEL=debug\nLOG_FORMAT=json\n"
              "RESTORE_ALLOWED_ROOTS=/srv,/home\nALLOW_INTERNAL_NOTIFICATION_TARGETS=true\n"));
  // The text holds an em space, a line separator, a lone 0xff byte and a 0xc3 lead byte followed
  // by '(', which is not a continuation byte.
  put(t, "text", with(6, " \u2003Grüße \xff\xc3( \u2028\t"));
}

void httpRequests() {
  const std::string t = "http_request";
  put(t, "health", "GET /health/live HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string body = R"({"name":"a","count":1,"tags":["x"],"due":"2026-12-14T10:00:00Z"})";
  put(t, "item",
      "POST /api/v1/items/6f1d6c1e-0b0e-4c53-9a55-0d1f0a2b3c4d?page=2&page_size=300 HTTP/1.1\r\nHost: h\r\n"
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  put(t, "chunked",
      "PUT /api/v1/items/%7B6f1d6c1e-0b0e-4c53-9a55-0d1f0a2b3c4d%7D/parts/x%20y HTTP/1.1\r\nHost: h\r\n"
      "Transfer-Encoding: chunked\r\nOrigin: https://console.example\r\n\r\n"
      "5\r\n{\"nam\r\n9;ext=1\r\ne\":\"b\"}  \r\n0\r\nTrailer: x\r\n\r\n");
  put(t, "preflight",
      "OPTIONS /api/v1/items/x HTTP/1.1\r\nHost: h\r\nOrigin: https://console.example\r\n"
      "Access-Control-Request-Method: POST\r\n\r\n");
  // Two requests share one input. The second has an invalid percent escape and a + in its query.
  put(t, "pipelined",
      "HEAD /health/ready HTTP/1.1\r\nHost: h\r\n\r\nGET /api/v1/health?x=%zz&y=1+2 HTTP/1.1\r\nHost: h\r\n"
      "Connection: close\r\n\r\n");
  put(t, "http10", "GET / HTTP/1.0\r\n\r\n");
}

}  // namespace
}  // namespace vantrel

// A wrong argument count exits with status 2 before anything is written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  // root must be set before the generators run, because put resolves every path against it. The
  // generators write to separate target directories, so their order does not matter.
  vantrel::root = argv[1];
  vantrel::repositoryFiles();
  vantrel::chunkRestore();
  vantrel::jsonDocuments();
  vantrel::parserInputs();
  vantrel::httpRequests();
  return 0;
}
