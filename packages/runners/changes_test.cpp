/*
 * Tests the change detection and parent lookup declared in changes.h. compareAgainstParent is
 * checked case by case, including whether a decision hands on the parent entry it was given.
 * DetectChanges is checked for added and deleted paths, the counts, the overload that moves its
 * entries in, copies whose decisions point into their own entries, and equal results for sorted,
 * unsorted and duplicated lists. FindParentBackup runs against a local repository on a temporary
 * directory whose fake clock gives each commit a chosen completion time.
 */
#include "runners/changes.h"
#include "runners/changes_json.h"

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "backupengine/test_support.h"
#include "core/text.h"

namespace vantrel::runners {
namespace {

using repository::ChunkReference;
using repository::Manifest;
using repository::ManifestEntry;

// kBefore lies an hour before the parent's start and has a fraction of a second, so the "mtime
// below the second" case can differ by 1ns while both times print the same.
const Time kParentStart = Time::FromCivil(2024, 5, 1, 12);
const Time kBefore = Time::FromCivil(2024, 5, 1, 11, 0, 0, 500);

// A regular file below /src with an empty link target; the relative path is the given name.
DiscoveredEntry File(std::string path, int64_t size, Time mtime, std::string mode = "0644") {
  return DiscoveredEntry{"/src/" + path, path, "file", size, mtime, std::move(mode), ""};
}

// With chunks set and a positive size the entry gets one chunk reference, which content reuse
// needs; chunks=false or size 0 leaves it without any.
ManifestEntry ParentFile(std::string path, int64_t size, Time mtime, std::string mode = "0644", bool chunks = true) {
  ManifestEntry e{path, "file", size, mtime, std::move(mode), "", {}, "hash-" + path};
  if (chunks && size > 0) e.Chunks.push_back(ChunkReference{std::string(64, 'a'), 0, size, size + 1, "d"});
  return e;
}

// Each case gives a parent entry, a discovered entry, the expected kind and reason text, and
// whether the content is taken over from that parent entry.
TEST(CompareAgainstParentTest, Decisions) {
  struct Case {
    const char* name;
    ManifestEntry parent;
    DiscoveredEntry entry;
    std::string_view kind;
    std::string reason;
    // True only for unchanged files, files whose mode alone changed, and the empty file without
    // chunks; the directory whose mode changed is metadata_only but takes nothing over.
    bool reused;
  } cases[] = {
      {"unchanged file", ParentFile("f", 10, kBefore), File("f", 10, kBefore), kChangeUnchanged, "", true},
      {"mode only", ParentFile("f", 10, kBefore), File("f", 10, kBefore, "0600"), kChangeMetadataOnly,
       "Der Inhalt ist unverändert, die Rechte wechselten von 0644 zu 0600.", true},
      {"size", ParentFile("f", 10, kBefore), File("f", 11, kBefore), kChangeModified,
       "Die Größe wechselte von 10 auf 11 Byte.", false},
      {"mtime below the second", ParentFile("f", 10, kBefore), File("f", 10, kBefore.Add(1ns)), kChangeModified,
       "Der Änderungszeitpunkt wechselte von 2024-05-01T11:00:00Z auf 2024-05-01T11:00:00Z.", false},
      {"modified at the parent's start", ParentFile("f", 10, kParentStart), File("f", 10, kParentStart),
       kChangeModified,
       "Der Änderungszeitpunkt liegt nicht vor dem Beginn des Elternbackups; der Inhalt könnte sich unbemerkt "
       "geändert haben.",
       false},
      {"empty file without chunks", ParentFile("f", 0, kBefore, "0644", false), File("f", 0, kBefore),
       kChangeUnchanged, "", true},
      {"content without chunks", ParentFile("f", 10, kBefore, "0644", false), File("f", 10, kBefore),
       kChangeModified, "Das Elternbackup enthält für dieses Objekt keine Blockverweise.", false},
      {"file became a directory", ParentFile("f", 10, kBefore),
       DiscoveredEntry{"/src/f", "f", "directory", 0, kBefore, "0755", ""}, kChangeModified,
       "Die Art des Objekts wechselte von file zu directory.", false},
      {"directory mode", ManifestEntry{"d", "directory", 0, kBefore, "0755", "", {}, ""},
       DiscoveredEntry{"/src/d", "d", "directory", 0, kBefore, "0700", ""}, kChangeMetadataOnly,
       "Die Rechte wechselten von 0755 zu 0700.", false},
      {"link target", ManifestEntry{"l", "symlink", 0, kBefore, "0777", "a\"b", {}, ""},
       DiscoveredEntry{"/src/l", "l", "symlink", 0, kBefore, "0777", "c"}, kChangeModified,
       "Das Verweisziel wechselte von \"a\\\"b\" zu \"c\".", false},
  };
  // ParentEntry is compared by address, so it must be the address of the very parent argument
  // passed in, not of a copy.
  for (const auto& c : cases) {
    ChangeDecision d = compareAgainstParent(c.parent, kParentStart, c.entry);
    EXPECT_EQ(d.Kind, c.kind) << c.name;
    EXPECT_EQ(d.Reason, c.reason) << c.name;
    EXPECT_EQ(d.ParentEntry == &c.parent, c.reused) << c.name;
  }
}

// Parent holds a, b and c; the walk finds b unchanged, d as a new 7-byte file and e as a new
// symlink. So one file is changed (d; e is no file), one is reused (b), and only d's 7 bytes must
// be read.
TEST(DetectChangesTest, AddedDeletedAndCounts) {
  Manifest parent;
  parent.BackupID = "parent";
  parent.StartedAt = kParentStart;
  parent.Entries = std::vector<ManifestEntry>{ParentFile("a", 1, kBefore), ParentFile("b", 5, kBefore),
                                              ParentFile("c", 1, kBefore)};
  std::vector<DiscoveredEntry> now{File("b", 5, kBefore), File("d", 7, kBefore),
                                   DiscoveredEntry{"/src/e", "e", "symlink", 0, kBefore, "0777", "x"}};
  ChangeSet set = DetectChanges(now, &parent);
  ASSERT_EQ(set.Decisions.size(), 3u);
  EXPECT_EQ(set.Decisions[0].Kind, kChangeUnchanged);
  EXPECT_EQ(set.Decisions[1].Kind, kChangeAdded);
  EXPECT_EQ(set.Decisions[1].Reason, "Das Objekt kam im Elternbackup nicht vor.");
  // a and c were not discovered; they are listed in manifest order.
  EXPECT_EQ(set.DeletedPaths, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(set.ParentBackupID, "parent");
  EXPECT_EQ(set.ParentStartedAt, kParentStart);
  EXPECT_EQ(set.ChangedFileCount(), 1);
  EXPECT_EQ(set.ReusedFileCount(), 1);
  EXPECT_EQ(set.BytesToRead(), 7);

  // Without a parent every object is added with the no-parent reason, nothing counts as deleted,
  // and the parent id and start stay empty.
  ChangeSet none = DetectChanges(now, nullptr);
  for (const auto& d : none.Decisions) {
    EXPECT_EQ(d.Kind, kChangeAdded);
    EXPECT_EQ(d.Reason, "Es gibt kein Elternbackup zum Vergleichen.");
  }
  EXPECT_TRUE(none.DeletedPaths.empty());
  EXPECT_TRUE(none.ParentBackupID.empty());
  EXPECT_TRUE(none.ParentStartedAt.IsZero());

  // Moving the entries in gives the same set; short paths (kept inside the string) included, whose
  // moved copies are the deletion check's keys.
  for (const Manifest* p : std::initializer_list<const Manifest*>{&parent, nullptr}) {
    // A copy is moved in, so the source vector can be checked for emptiness and the result
    // compared, as JSON, with the copying overload.
    std::vector<DiscoveredEntry> moved = now;
    ChangeSet viaMove = DetectChanges(std::move(moved), p);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(*json::Encode(viaMove), *json::Encode(DetectChanges(now, p)));
  }

  // The decisions point into the set's own entries; a copy points into its own and outlives the
  // set it was copied from, by construction and by assignment.
  auto original = std::make_unique<ChangeSet>(DetectChanges(now, &parent));
  // Both copies are checked after the original is destroyed, so any decision still pointing into
  // the original's entries would show up.
  ChangeSet copied(*original);
  ChangeSet assigned;
  assigned = *original;
  original.reset();
  for (const ChangeSet* c : {&copied, &assigned}) {
    ASSERT_EQ(c->Decisions.size(), c->Entries.size());
    // Each decision must point at the entry with the same index in its own set.
    for (size_t i = 0; i < c->Decisions.size(); ++i) EXPECT_EQ(c->Decisions[i].Entry, &c->Entries[i]);
    EXPECT_EQ(*json::Encode(*c), *json::Encode(DetectChanges(now, &parent)));
  }
}

// Paired in one pass when both lists are sorted by path, through a table otherwise: the same
// decisions either way, and of duplicate parent paths the later one counts.
TEST(DetectChangesTest, SortedAndUnsortedListsGiveTheSameDecisions) {
  // Paths include "b" and "b/x" so that a directory-like prefix sits between other names in the
  // sorted order.
  Manifest parent;
  parent.StartedAt = kParentStart;
  parent.Entries = std::vector<ManifestEntry>{ParentFile("a", 1, kBefore), ParentFile("b", 5, kBefore),
                                              ParentFile("b/x", 3, kBefore), ParentFile("c", 1, kBefore),
                                              ParentFile("e", 9, kBefore)};
  // b is unchanged, b/x grew from 3 to 4 bytes, d is new and e only changed its mode; a and c are
  // deleted.
  std::vector<DiscoveredEntry> now{File("b", 5, kBefore), File("b/x", 4, kBefore), File("d", 7, kBefore),
                                   File("e", 9, kBefore, "0600")};
  // Renders each decision as path, kind, reason and the reused parent entry as path/size (or "-");
  // deleted paths are sorted so their order on the table path does not matter.
  auto summary = [](const ChangeSet& set) {
    std::vector<std::string> out;
    for (const auto& d : set.Decisions) {
      out.push_back(d.Entry->RelativePath + " " + d.Kind + " " + d.Reason + " " +
                    (d.ParentEntry ? d.ParentEntry->Path + "/" + std::to_string(d.ParentEntry->SizeBytes) : "-"));
    }
    std::vector<std::string> deleted = set.DeletedPaths;
    std::sort(deleted.begin(), deleted.end());
    for (auto& p : deleted) out.push_back("deleted " + p);
    return out;
  };
  const auto expected = summary(DetectChanges(now, &parent));
  // "b unchanged  b/5" has two spaces because an unchanged decision has an empty reason.
  EXPECT_EQ(expected, (std::vector<std::string>{
                          "b unchanged  b/5", "b/x modified Die Größe wechselte von 3 auf 4 Byte. -",
                          "d added Das Objekt kam im Elternbackup nicht vor. -",
                          "e metadata_only Der Inhalt ist unverändert, die Rechte wechselten von 0644 zu 0600. e/9",
                          "deleted a", "deleted c"}));

  // Reversing the parent's entries makes that list unsorted, so the pairing must go through the
  // table.
  Manifest reversed = parent;
  std::reverse(reversed.Entries->begin(), reversed.Entries->end());
  EXPECT_EQ(summary(DetectChanges(now, &reversed)), expected);
  // Decisions come out in input order, so the unsorted walk's decisions are sorted by path before
  // comparing.
  std::vector<DiscoveredEntry> shuffled{now[2], now[0], now[3], now[1]};
  auto viaTable = DetectChanges(shuffled, &parent);
  std::sort(viaTable.Decisions.begin(), viaTable.Decisions.end(),
            [](const ChangeDecision& x, const ChangeDecision& y) {
              return x.Entry->RelativePath < y.Entry->RelativePath;
            });
  EXPECT_EQ(summary(viaTable), expected);

  // A second "b" of 4 bytes is inserted before the 5-byte one; the later one counts, so b still
  // matches with size 5 and the summary names b/5.
  Manifest duplicated = parent;
  duplicated.Entries->insert(duplicated.Entries->begin() + 1, ParentFile("b", 4, kBefore));
  EXPECT_EQ(summary(DetectChanges(now, &duplicated)), expected);
}

// A fresh writable repository in a temporary directory, opened with a fake clock so that commit
// times are chosen by the test.
class FindParentTest : public ::testing::Test {
 protected:
  // Sets the clock to the completion time, then begins and commits a backup with no entries whose
  // source information names the source path and the host.
  void Commit(const std::string& id, const std::string& source, const std::string& host, Time completed) {
    clock->Set(completed);
    auto writer = repo->BeginBackup(Context::Background(), id);
    ASSERT_TRUE(writer) << writer.error().Message();
    Manifest m;
    m.Source = repository::SourceInformation{"filesystem", source, source, host, "linux", {}};
    m.Entries = std::vector<ManifestEntry>{};
    auto st = (*writer)->Commit(Context::Background(), &m);
    ASSERT_TRUE(st) << st.error().Message();
  }
  backupengine::enginetest::TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Time::FromCivil(2024, 1, 1));
  std::shared_ptr<repository::LocalRepository> repo = *repository::Open(
      Context::Background(), backupengine::enginetest::NewRepositoryDir(dir),
      repository::OpenOptions{.ReadOnly = false, .Logger = {}, .TimeSource = clock, .Files = nullptr});
};

// For /data on host-a "eleven" is newest, since the later backups are of another source or another
// host; host-b gets its own backup, host-c none.
TEST_F(FindParentTest, NewestCompleteBackupOfTheSourceOnThisHost) {
  Commit("ten", "/data", "host-a", Time::FromCivil(2024, 5, 1, 10));
  Commit("eleven", "/data", "host-a", Time::FromCivil(2024, 5, 1, 11));
  Commit("twelve-other-source", "/other", "host-a", Time::FromCivil(2024, 5, 1, 12));
  Commit("thirteen-other-host", "/data", "host-b", Time::FromCivil(2024, 5, 1, 13));

  auto parent = FindParentBackup(Context::Background(), *repo, "/data", "host-a");
  ASSERT_TRUE(parent) << parent.error().Message();
  EXPECT_EQ(parent->BackupID, "eleven");
  auto other = FindParentBackup(Context::Background(), *repo, "/data", "host-b");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->BackupID, "thirteen-other-host");

  auto none = FindParentBackup(Context::Background(), *repo, "/data", "host-c");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoParentBackup));
  // The error message ends with the source path.
  EXPECT_EQ(none.error().Message(), "für diese quelle gibt es kein vollständiges elternbackup: /data");
}

// The newest manifest is made unreadable as a manifest; the lookup must fail rather than fall back
// to "old".
TEST_F(FindParentTest, DamagedParentManifestIsReportedNotSkipped) {
  Commit("old", "/data", "h", Time::FromCivil(2024, 5, 1, 10));
  Commit("new", "/data", "h", Time::FromCivil(2024, 5, 1, 11));
  ::chmod(repo->manifestPath("new").c_str(), 0600);
  // An empty JSON object replaces the manifest of "new".
  ASSERT_TRUE(WriteFileAtomic(repo->manifestPath("new"), "{}", 0600));
  auto parent = FindParentBackup(Context::Background(), *repo, "/data", "h");
  ASSERT_FALSE(parent);
  EXPECT_TRUE(parent.error().Is(repository::ErrBackupIncomplete)) << parent.error().Message();
  EXPECT_TRUE(HasPrefix(parent.error().Message(), "das manifest des elternbackups new konnte nicht gelesen werden: "));
}

}  // namespace
}  // namespace vantrel::runners
