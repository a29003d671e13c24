/*
 * Pins the manifest's on-disk form and the rules built on it. A golden compact string and its hash
 * are fixed. Sealing, encoding and decoding round-trip, and VerifyManifest refuses changed records
 * and bad versions in a set order. ManifestStream writes the same bytes and hash as the whole
 * record, and HexDigest gives back every text unchanged. LocalRepository::ReadManifest and the
 * pass-wise ManifestEntryReader accept and refuse the same files. GoldenManifest builds the record
 * every test starts from, and the repository tests write files into a fresh temporary repository
 * and read them back.
 */
#include "repository/manifest.h"
#include "repository/manifest_json.h"
#include "repository/manifest_reader.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "repository/test_fixture.h"

namespace vantrel::repository {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// Builds the shared record with values picked to exercise the encoder: an empty OperatingSystem
// that the compact form leaves out, attributes inserted as z then a that come out sorted, an entry
// time with a +02:00 offset, a half second, and a zero Time that prints as year 0001. Any change
// here changes the golden string and hash below.
Manifest GoldenManifest() {
  Manifest m;
  m.ManifestVersion = 1;
  m.BackupID = "b-2024";
  m.ChainID = "b-2024";
  m.BackupType = "full";
  m.ConsistencyLevel = "crash_consistent";
  m.Source = SourceInformation{.SourceType = "filesystem",
                               .SourceID = "src-1",
                               .SourceName = "Daten <&> \"x\"\u2028\t",
                               .Hostname = "host",
                               .OperatingSystem = "",
                               .Attributes = {{"z", "1"}, {"a", "ü"}}};
  // The directory and the symlink carry no chunks or content hash, and the symlink has no mode.
  // The expected string shows those keys, and an empty link_target, left out rather than written
  // empty, while size_bytes 0 is still written.
  m.Entries = std::vector<ManifestEntry>{
      ManifestEntry{.Path = "dir",
                    .EntryType = "directory",
                    .SizeBytes = 0,
                    .ModifiedAt = Time::FromCivil(2024, 5, 1, 10, 0, 0).WithOffset(7200),
                    .Mode = "0755",
                    .LinkTarget = "",
                    .Chunks = {},
                    .ContentHash = ""},
      ManifestEntry{.Path = "dir/f.txt",
                    .EntryType = "file",
                    .SizeBytes = 3,
                    .ModifiedAt = Time::FromCivil(2024, 5, 1, 10, 0, 0, 500000000),
                    .Mode = "0644",
                    .LinkTarget = "",
                    .Chunks = {ChunkReference{.ID = std::string(64, 'a'),
                                              .Offset = 0,
                                              .Length = 3,
                                              .StoredLength = 4,
                                              .StoredDigest = std::string(64, 'b')}},
                    .ContentHash = std::string(64, 'a')},
      ManifestEntry{.Path = "link", .EntryType = "symlink", .SizeBytes = 0, .ModifiedAt = Time(), .Mode = "",
                    .LinkTarget = "dir/f.txt", .Chunks = {}, .ContentHash = ""},
  };
  // Fractions keep only the digits they need: 123456789 ns prints as .123456789Z and 100 ns as
  // .0000001Z.
  m.StartedAt = Time::FromCivil(2024, 5, 1, 10, 0, 0, 123456789);
  m.CompletedAt = Time::FromCivil(2024, 5, 1, 10, 0, 1, 100);
  m.Statistics = SessionStatistics{.ChunksWritten = 1, .ChunksDeduplicated = 0, .LogicalBytes = 3, .StoredBytes = 4,
                                   .DeduplicatedBytes = 0};
  m.CompressionAlgorithm = "zstd";
  m.SelfContainedRestore = true;
  m.CreatedByVersion = "v1.0.0";
  // Both fields are set here, yet the hashed form below holds content_hash "" and complete false:
  // they are blanked before hashing, so the hash can be stored inside the record it covers.
  m.ContentHash = "ignored by the hash";
  m.Complete = true;
  return m;
}

// Every stored backup depends on these bytes: a change of the JSON writer or of the record's
// declarations that alters them makes every existing manifest fail its own check.
TEST(ManifestHashTest, GoldenCompactFormAndHash) {
  // Keys follow the record's declaration order rather than alphabetical order, while the attribute
  // map comes out sorted; there is no whitespace and no trailing line feed.
  const std::string expected =
      R"({"manifest_version":1,"backup_id":"b-2024","chain_id":"b-2024","backup_type":"full",)"
      R"("consistency_level":"crash_consistent","source":{"source_type":"filesystem","source_id":"src-1",)"
      R"("source_name":"Daten \u003c\u0026\u003e \"x\"\u2028\t","hostname":"host","attributes":{"a":"ü","z":"1"}},)"
      R"("entries":[{"path":"dir","type":"directory","size_bytes":0,"modified_at":"2024-05-01T12:00:00+02:00",)"
      R"("mode":"0755"},{"path":"dir/f.txt","type":"file","size_bytes":3,"modified_at":"2024-05-01T10:00:00.5Z",)"
      R"("mode":"0644","chunks":[{"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","offset":0,)"
      R"("length":3,"stored_length":4,"stored_digest":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}],)"
      R"("content_hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},{"path":"link","type":"symlink",)"
      R"("size_bytes":0,"modified_at":"0001-01-01T00:00:00Z","link_target":"dir/f.txt"}],)"
      R"("started_at":"2024-05-01T10:00:00.123456789Z","completed_at":"2024-05-01T10:00:01.0000001Z",)"
      R"("statistics":{"chunks_written":1,"chunks_deduplicated":0,"logical_bytes":3,"stored_bytes":4,)"
      R"("deduplicated_bytes":0},"compression_algorithm":"zstd","self_contained_restore":true,)"
      R"("created_by_version":"v1.0.0","content_hash":"","complete":false})";
  auto compact = compactManifestForHash(GoldenManifest());
  ASSERT_TRUE(compact) << compact.error().Message();
  EXPECT_EQ(*compact, expected);
  // The hash covers exactly the compact bytes above, so this value moves whenever they do.
  auto hash = computeManifestHash(GoldenManifest());
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, "c9f9762b51fce38f8d8795f4e98c346e820ab0258aaa2b066714c336e41559d3");
}

TEST(ManifestHashTest, SealedFileVerifiesAfterReindentAndFailsAfterAnyChange) {
  Manifest m = GoldenManifest();
  // Both fields are cleared first so the assertions below show that sealManifest itself sets
  // Complete and a 64-character hash.
  m.Complete = false;
  m.ContentHash.clear();
  ASSERT_TRUE(sealManifest(m));
  EXPECT_TRUE(m.Complete);
  EXPECT_EQ(m.ContentHash.size(), 64u);
  auto file = encodeManifest(m);
  ASSERT_TRUE(file);
  // The stored file is the indented form ending in a line feed; the replacements below search for
  // its "key": value spacing.
  EXPECT_EQ(file->back(), '\n');

  // Decoding and then verifying is what a reader of a stored file does; the hash is checked
  // against the decoded record, not the raw text, which is why layout and unknown keys leave it
  // intact.
  auto verify = [](std::string_view text) -> Status {
    VANTREL_ASSIGN_OR_RETURN(Manifest decoded, decodeManifest(text));
    return VerifyManifest(decoded);
  };
  EXPECT_TRUE(verify(*file));
  auto compact = json::Encode(m, false);
  ASSERT_TRUE(compact);
  EXPECT_TRUE(verify(*compact)) << "indentation does not matter";
  std::string reordered = *compact;
  // Inserted right after the opening brace, so the unknown key comes before every known one.
  reordered.insert(1, R"("unknown_key":[1,2],)");
  EXPECT_TRUE(verify(reordered)) << "unknown keys are dropped before hashing";

  struct Change {
    const char* name;
    std::string from, to;
  };
  // Each change keeps the JSON valid. The renamed chunks key is dropped as unknown, so the file
  // entry decodes with no chunks and the recomputed hash no longer matches.
  std::vector<Change> changes = {
      {"size", "\"size_bytes\": 3", "\"size_bytes\": 4"},
      {"time fraction", "10:00:00.5Z", "10:00:00.6Z"},
      {"added attribute", "\"a\": \"ü\"", "\"a\": \"ü\", \"b\": \"2\""},
      {"chunk list dropped", "\"chunks\": [", "\"chunkz\": ["},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    std::string changed = *file;
    auto pos = changed.find(c.from);
    ASSERT_NE(pos, std::string::npos);
    changed.replace(pos, c.from.size(), c.to);
    auto st = verify(changed);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrManifestCorrupted));
    // All four changes end in the same hash-mismatch message rather than a decode error, and the
    // whole message is compared, not only the error kind.
    EXPECT_EQ(st.error().Message(), std::string(ErrManifestCorrupted.Text()) + ": die prüfsumme des manifests stimmt nicht");
  }
}

// Pins which check VerifyManifest reports first: the version before completeness, completeness
// before a missing hash, and then the hash text itself.
TEST(ManifestHashTest, VerificationOrder) {
  Manifest sealed = GoldenManifest();
  ASSERT_TRUE(sealManifest(sealed));

  // Version 2 together with Complete false still reports the version, so the version check comes
  // first.
  Manifest v2 = sealed;
  v2.ManifestVersion = 2;
  v2.Complete = false;
  auto st = VerifyManifest(v2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            std::string(ErrUnsupportedFormat.Text()) + ": das manifest hat Version 2, unterstützt wird bis Version 1");

  // A hash present but Complete false gives the bare ErrBackupIncomplete text, with no detail.
  Manifest incomplete = sealed;
  incomplete.Complete = false;
  st = VerifyManifest(incomplete);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), ErrBackupIncomplete.Text());

  // Complete true but no hash is also ErrBackupIncomplete, with its own detail.
  Manifest noHash = sealed;
  noHash.ContentHash.clear();
  st = VerifyManifest(noHash);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), std::string(ErrBackupIncomplete.Text()) + ": dem manifest fehlt die prüfsumme");

  Manifest upper = sealed;
  // Uppercasing the hex hash keeps the same hex value but changes the text, and the record is
  // refused as corrupted, so the stored hash is compared as text.
  for (char& c : upper.ContentHash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  st = VerifyManifest(upper);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrManifestCorrupted));

  // A version below 1 was never written: a sealed one is refused like one too new.
  for (int version : {0, -1, INT32_MIN}) {
    // Each version is sealed first, so the hash matches and the version alone causes the refusal.
    Manifest old = GoldenManifest();
    old.ManifestVersion = version;
    ASSERT_TRUE(sealManifest(old));
    st = VerifyManifest(old);
    ASSERT_FALSE(st) << version;
    EXPECT_TRUE(st.error().Is(ErrUnsupportedFormat));
    EXPECT_EQ(st.error().Message(), std::string(ErrUnsupportedFormat.Text()) +
                                        ": das manifest hat die ungültige Version " + std::to_string(version));
  }
}

// Entries left unset, rather than an empty list, must be written as null, decode back as unset and
// still verify.
TEST(ManifestTest, NullEntriesStayNullThroughTheRoundTrip) {
  Manifest m = GoldenManifest();
  m.Entries.reset();
  ASSERT_TRUE(sealManifest(m));
  auto file = encodeManifest(m);
  ASSERT_TRUE(file);
  EXPECT_THAT(*file, HasSubstr("\"entries\": null"));
  auto decoded = decodeManifest(*file);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->Entries.has_value());
  EXPECT_TRUE(VerifyManifest(*decoded));
  // The golden record has one chunk reference, on dir/f.txt.
  EXPECT_EQ(GoldenManifest().TotalChunkCount(), 1);
}

// Each invalid byte becomes one U+FFFD, as the two bytes of the link target turning into two
// replacement characters show. Reports list source fields first, then entries by index, each with
// the sanitized path of its entry. A second run finds nothing left to report.
TEST(ManifestTest, SanitizeReportsEveryTextThatWasNotUtf8) {
  Manifest m = GoldenManifest();
  (*m.Entries)[1].Path = "dir/caf\xe9.txt";
  (*m.Entries)[2].LinkTarget = "\xff\xfe";
  m.Source.Attributes["k\x80"] = "v";
  auto lossy = SanitizeManifestText(m);
  ASSERT_EQ(lossy.size(), 3u);
  EXPECT_EQ(lossy[0].Field, "source.attributes");
  EXPECT_EQ(lossy[1].Field, "entries[1].path");
  EXPECT_EQ(lossy[1].Original, "dir/caf\xe9.txt");
  EXPECT_EQ(lossy[1].Sanitized, "dir/caf\uFFFD.txt");
  EXPECT_EQ(lossy[1].EntryPath, "dir/caf\uFFFD.txt");
  EXPECT_EQ(lossy[2].Field, "entries[2].link_target");
  EXPECT_EQ(lossy[2].EntryPath, "link");
  EXPECT_EQ((*m.Entries)[2].LinkTarget, "\uFFFD\uFFFD");
  EXPECT_TRUE(m.Source.Attributes.contains("k\uFFFD"));
  EXPECT_TRUE(SanitizeManifestText(m).empty()) << "idempotent";
}

// A manifest written entry by entry is byte for byte the record written at once, with its hash,
// whatever the pieces the indented form is handed over in.
TEST(ManifestStreamTest, WritesTheBytesAndTheHashOfTheWholeRecord) {
  // 2000 copies of the file entry give 2003 entries in all, enough that the stream must hand its
  // output over in several pieces.
  Manifest many = GoldenManifest();
  for (int i = 0; i < 2000; ++i) {  // far beyond one piece of the writer
    ManifestEntry e = (*many.Entries)[1];
    e.Path = "dir/f" + std::to_string(i);
    many.Entries->push_back(std::move(e));
  }
  // Two optional head fields are set only on this record, so they are covered by the byte
  // comparison too.
  many.ParentBackupID = "parent";
  many.ImmutableUntil = Time::FromCivil(2024, 6, 1, 0, 0, 0);
  Manifest none = GoldenManifest();
  none.Entries->clear();
  // Three shapes: the golden three entries, the 2003 entries, and an empty list (not null).
  for (const Manifest& whole : {GoldenManifest(), many, none}) {
    SCOPED_TRACE(whole.Entries->size());
    Manifest head = whole;
    // The stream gets the record without entries and receives the entries one at a time through
    // Add.
    head.Entries.reset();
    std::string written;
    int pieces = 0;
    ManifestStream stream(head, [&](std::string_view piece) {
      written += piece;
      ++pieces;
      return Ok();
    });
    for (const auto& e : *whole.Entries) ASSERT_TRUE(stream.Add(e));
    Manifest sealed = head;
    ASSERT_TRUE(stream.Finish(sealed));
    EXPECT_EQ(stream.EntryCount(), static_cast<int64_t>(whole.Entries->size()));
    EXPECT_EQ(stream.ChunkCount(), whole.TotalChunkCount());
    EXPECT_TRUE(sealed.Complete);
    // Finish seals the head but leaves Entries unset, because the entries were never held.
    EXPECT_FALSE(sealed.Entries);

    Manifest expected = whole;
    ASSERT_TRUE(sealManifest(expected));
    EXPECT_EQ(sealed.ContentHash, expected.ContentHash);
    // The streamed bytes must equal the whole sealed record encoded at once, and the hashes must
    // match, so a streamed file reads and verifies like any other.
    EXPECT_EQ(written, *encodeManifest(expected));
    // Only the large case checks the piece count, since the small records may fit in one or two
    // pieces.
    if (whole.Entries->size() > 1000) {
      EXPECT_GT(pieces, 2);
    }
    auto decoded = decodeManifest(written);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(VerifyManifest(*decoded));
  }

  // A failed write fails that call and every later one.
  int calls = 0;
  // The sink fails on every call. Adds go on succeeding while the writer only buffers and stop at
  // the first Add that had to write. Finish then returns the same errno, and calls staying at 1
  // shows that nothing was handed to the sink after the failure.
  ManifestStream failing(GoldenManifest(), [&](std::string_view) -> Status {
    ++calls;
    return Fail(Error::FromErrno(ENOSPC, "write"));
  });
  Status st = Ok();
  for (int i = 0; i < 2000 && st; ++i) st = failing.Add((*many.Entries)[static_cast<size_t>(i)]);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), ENOSPC);
  Manifest m = GoldenManifest();
  EXPECT_EQ(failing.Finish(m).error().Errno(), ENOSPC);
  EXPECT_EQ(calls, 1);
}

// Identifiers are held as bytes when they are digests; every other text must come back as it was
// given, or a manifest holding one would no longer match its own hash.
TEST(HexDigestTest, EveryTextComesBackAsGiven) {
  // The texts mix exact digests (a real one, all zeros, all f) with near misses (an uppercase
  // letter, 63 and 65 characters, one character, 64 g's), plus the empty string and non-ASCII
  // UTF-8. Only the three exact ones count as digests, yet every text must come back unchanged
  // through Text, comparison and formatting.
  const std::string digest = crypto::Sha256Hex("x");
  std::string upper = digest;
  upper[0] = 'A';
  for (const std::string& text : {digest, std::string(64, '0'), std::string(64, 'f'), std::string(), upper,
                                  digest.substr(1), digest + "0", std::string("d"), std::string("caf\xc3\xa9"),
                                  std::string(64, 'g')}) {
    SCOPED_TRACE(text);
    const HexDigest d(text);
    EXPECT_EQ(d.Text(), text);
    EXPECT_EQ(d.empty(), text.empty());
    EXPECT_EQ(d.IsDigest(), text == digest || text == std::string(64, '0') || text == std::string(64, 'f'));
    EXPECT_TRUE(d == text);
    EXPECT_EQ(fmt::format("{}", d), text);

    // The same text goes into ID and StoredDigest, passes through JSON by the direct lenient
    // decoder and by the tree decoder, and must re-encode to identical bytes both ways.
    ChunkReference ref{.ID = text, .Offset = 0, .Length = 1, .StoredLength = 0, .StoredDigest = text};
    const std::string json = *json::Encode(ref);
    for (bool throughTree : {false, true}) {
      ChunkReference back;
      ASSERT_TRUE(throughTree ? json::DecodeLenientThroughTree(json, back) : json::DecodeLenient(json, back));
      EXPECT_EQ(back.ID, d);
      EXPECT_EQ(*json::Encode(back), json);
    }
  }
  // Digests sort as their texts do.
  std::vector<std::string> texts;
  // Fifty real digests compared pairwise: HexDigest's less-than must agree with plain string order
  // for every pair.
  for (int i = 0; i < 50; ++i) texts.push_back(crypto::Sha256Hex(std::to_string(i)));
  for (const auto& a : texts) {
    for (const auto& b : texts) EXPECT_EQ(HexDigest(a) < HexDigest(b), a < b);
  }

  // A chunk ID with an uppercase letter and a content hash that is not hex at all still seal,
  // round-trip and verify, and the ID keeps its exact text.
  Manifest m = GoldenManifest();
  (*m.Entries)[1].Chunks[0].ID = upper;
  (*m.Entries)[1].ContentHash = "not a digest";
  ASSERT_TRUE(sealManifest(m));
  auto decoded = decodeManifest(*encodeManifest(m));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(VerifyManifest(*decoded));
  EXPECT_EQ((*decoded->Entries)[1].Chunks[0].ID.Text(), upper);
}

// Covers each refusal ReadManifest gives for a name: an invalid identifier, a missing file,
// unreadable JSON, and a sound manifest stored under the wrong name.
TEST(ReadManifestTest, Errors) {
  TempDir dir;
  auto repo = MustOpen(NewRepositoryDir(dir));
  auto ctx = Context::Background();

  // "../x" is refused by identifier validation before any file is opened.
  auto invalid = repo->ReadManifest(ctx, "../x");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().Is(ErrInvalidBackupIdentifier));

  auto missing = repo->ReadManifest(ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), std::string(ErrBackupNotInRepository.Text()) + " (kennung nope)");

  // A manifest cut off in the middle of a value reads as corrupted, not as missing.
  WriteAll(dir / "repo/manifests/bad.manifest.json", "{\"manifest_version\":");
  auto bad = repo->ReadManifest(ctx, "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), std::string(ErrManifestCorrupted.Text()) + ": das manifest ist unlesbar");

  Manifest m = GoldenManifest();
  ASSERT_TRUE(sealManifest(m));
  WriteAll(dir / "repo/manifests/b-2024.manifest.json", *encodeManifest(m));
  auto own = repo->ReadManifest(ctx, "b-2024");
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(own->BackupID, "b-2024");

  // A sound manifest under another backup's name is not that backup: restored, it would give the
  // other backup's files. Both readers refuse it.
  WriteAll(dir / "repo/manifests/copy.manifest.json", *encodeManifest(m));
  auto copy = repo->ReadManifest(ctx, "copy");
  ASSERT_FALSE(copy);
  EXPECT_TRUE(copy.error().Is(ErrManifestCorrupted));
  EXPECT_EQ(copy.error().Message(), std::string(ErrManifestCorrupted.Text()) +
                                        ": unter der kennung copy liegt das manifest des backups \"b-2024\"");
  // The pass-wise reader must refuse with exactly the same message text.
  auto copyInPasses = OpenManifestEntries(*repo, ctx, "copy");
  ASSERT_FALSE(copyInPasses);
  EXPECT_EQ(copyInPasses.error().Message(), copy.error().Message());

  // The compact layout, without a single line feed, reads the same.
  WriteAll(dir / "repo/manifests/b-2024.manifest.json", *json::Encode(m));
  auto compact = repo->ReadManifest(ctx, "b-2024");
  ASSERT_TRUE(compact) << compact.error().Message();
  EXPECT_EQ(*encodeManifest(*compact), *encodeManifest(m));
}

// The reader in passes gives what ReadManifest gives, whatever the layout of the file: the same
// refusal, or the same record and entries. A layout its passes cannot follow (a field before the
// entries written after them, the entries twice) is read whole instead, with the same verdict.
TEST(ManifestEntryReaderTest, GivesWhatReadManifestGives) {
  // Each case is written to the same file and read both ways. Validity, and on failure the
  // message, must agree. On success, two passes, the observer and Head must all match the whole
  // read.
  TempDir dir;
  auto repo = MustOpen(NewRepositoryDir(dir));
  auto ctx = Context::Background();
  Manifest m = GoldenManifest();
  ASSERT_TRUE(sealManifest(m));
  const std::string indented = *encodeManifest(m);
  const std::string compact = *json::Encode(m);
  // The compact form with one field of a plain value moved to its end or its start.
  auto moved = [&](const std::string& field, bool toEnd) {
    // Cuts the pair "field":value, up to the next ," and its comma, out of the compact text and
    // inserts it after the opening brace or before the closing one. The field must not be the last
    // one, and its value must not contain ,". For example, moving backup_id to the end puts a head
    // field after the entries.
    std::string text = compact;
    const size_t at = text.find("\"" + field + "\":");
    const size_t end = text.find(",\"", at);
    std::string pair = text.substr(at, end - at);
    text.erase(at, end - at + 1);
    if (toEnd) {
      text.insert(text.size() - 1, "," + pair);
    } else {
      text.insert(1, pair + ",");
    }
    return text;
  };
  Manifest empty = GoldenManifest();
  empty.Entries->clear();
  ASSERT_TRUE(sealManifest(empty));
  Manifest none = GoldenManifest();
  none.Entries.reset();
  ASSERT_TRUE(sealManifest(none));
  std::string changed = indented;
  // 15 is the length of "size_bytes": 3, so exactly one value changes and the stored hash no
  // longer holds.
  changed.replace(changed.find("\"size_bytes\": 3"), 15, "\"size_bytes\": 4");
  std::string twice = compact;
  // A second, empty entries key is added just before the closing brace.
  twice.insert(twice.size() - 1, ",\"entries\":[]");
  std::string incomplete = compact;
  incomplete.replace(incomplete.find("\"complete\":true"), 15, "\"complete\":false");

  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  // The valid cases differ only in layout: an unknown key with nested array and object ahead of
  // everything, moved head and tail fields, an empty list and null entries. The invalid ones cover
  // a hash mismatch, repeated entries, an unsealed record, truncation and a JSON null.
  const std::vector<Case> cases = {
      {"indented", indented, true},
      {"compact", compact, true},
      {"unknown-key-first", "{\"x\":[1,{\"y\":null}]," + compact.substr(1), true},
      {"head-field-after-entries", moved("backup_id", true), true},
      {"tail-field-before-entries", moved("created_by_version", false), true},
      {"no-entries", *encodeManifest(empty), true},
      {"null-entries", *encodeManifest(none), true},
      {"changed-entry", changed, false},
      {"entries-twice", twice, false},
      {"incomplete", incomplete, false},
      {"cut-short", indented.substr(0, indented.size() / 2), false},
      {"not-json", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(dir / "repo/manifests/b-2024.manifest.json", c.text);
    auto whole = repo->ReadManifest(ctx, "b-2024");
    std::vector<std::string> observed;
    // The observer clears its list on null, so when a file is gone over again after being held
    // whole, only the last pass's entries remain for the comparison below.
    auto reader = OpenManifestEntries(*repo, ctx, "b-2024", [&](const ManifestEntry* e) {
      if (e == nullptr) {
        observed.clear();
      } else {
        observed.push_back(*json::Encode(*e));
      }
    });
    ASSERT_EQ(static_cast<bool>(whole), c.valid) << (whole ? "" : whole.error().Message());
    ASSERT_EQ(static_cast<bool>(reader), c.valid);
    if (!c.valid) {
      EXPECT_EQ(reader.error().Message(), whole.error().Message());
      continue;
    }
    std::vector<std::string> expected;
    for (const auto& e : whole->Entries.value_or(std::vector<ManifestEntry>{})) expected.push_back(*json::Encode(e));
    std::vector<std::string> passed;
    // Two passes show that ForEachEntry reads the open file again on each call and gives the same
    // entries every time.
    for (int pass = 0; pass < 2; ++pass) {
      passed.clear();
      ASSERT_TRUE(reader->ForEachEntry([&](ManifestEntry& e) -> Status {
        passed.push_back(*json::Encode(e));
        return Ok();
      }));
      EXPECT_EQ(passed, expected);
    }
    EXPECT_EQ(observed, expected);
    EXPECT_EQ(reader->EntryCount(), static_cast<int64_t>(expected.size()));
    Manifest head = *whole;
    head.Entries.reset();
    // Head must equal the whole record with nothing removed but Entries.
    EXPECT_EQ(*json::Encode(reader->Head()), *json::Encode(head));
  }
}

// A pass stops at the first failure of its caller, and a file changed in place after the check is
// refused instead of read as checked.
TEST(ManifestEntryReaderTest, StopsAtTheCallersFailureAndRefusesAFileChangedSinceItsCheck) {
  // The first callback failure ends the pass: one entry is seen and its error is returned
  // unchanged.
  TempDir dir;
  auto repo = MustOpen(NewRepositoryDir(dir));
  Manifest m = GoldenManifest();
  ASSERT_TRUE(sealManifest(m));
  const std::string path = dir / "repo/manifests/b-2024.manifest.json";
  WriteAll(path, *encodeManifest(m));
  auto reader = OpenManifestEntries(*repo, Context::Background(), "b-2024");
  ASSERT_TRUE(reader) << reader.error().Message();
  int seen = 0;
  auto stopped = reader->ForEachEntry([&](ManifestEntry&) -> Status {
    ++seen;
    return Fail(Error("genug"));
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "genug");
  EXPECT_EQ(seen, 1);

  // The rewrite truncates the same path in place, so the reader's open descriptor sees the new
  // content. That content has one entry fewer and its own valid hash, but it is not what Open
  // checked.
  Manifest other = GoldenManifest();
  other.Entries->pop_back();
  ASSERT_TRUE(sealManifest(other));
  {
    std::ofstream same(path, std::ios::binary | std::ios::trunc);  // the same file, rewritten
    same << *encodeManifest(other);
  }
  auto changed = reader->ForEachEntry([](ManifestEntry&) -> Status { return Ok(); });
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().Is(ErrManifestCorrupted));

  // One byte of an entry changed in place: same length, same count, the stored hash untouched.
  auto again = OpenManifestEntries(*repo, Context::Background(), "b-2024");
  ASSERT_TRUE(again) << again.error().Message();
  // A fresh reader has checked the shorter file. Now the f of the first dir/f.txt becomes g,
  // keeping the length and entry count while the stored hash no longer fits, and the next pass
  // must still refuse.
  std::string text = *encodeManifest(other);
  const size_t at = text.find("dir/f.txt");
  ASSERT_NE(at, std::string::npos);
  text[at + 4] = 'g';
  {
    std::ofstream same(path, std::ios::binary | std::ios::trunc);
    same << text;
  }
  auto tampered = again->ForEachEntry([](ManifestEntry&) -> Status { return Ok(); });
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(tampered.error().Is(ErrManifestCorrupted));
}

}  // namespace
}  // namespace vantrel::repository
