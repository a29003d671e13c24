/*
 * Tests the retention holds against a real repository in a temporary directory, with a fake clock
 * starting at kStart. Backups are committed with CommitBackup, with or without a protection end in
 * the manifest. Hold files are either written through the operations or planted directly with
 * WriteAll. The tests cover the merge of manifest and hold ends, the descriptions at a given time,
 * extension and legal hold rules, and the protection end as a deletion boundary. They also cover
 * refusals on read-only instances, an unreadable hold file, and the exact bytes and mode of a hold
 * file.
 */
#include "repository/holds.h"
#include "repository/holds_json.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "repository/maintenance_test_support.h"

namespace vantrel::repository {
namespace {

using namespace testing;

// Worked ends used below: +24h is 2024-05-02 10:00, +120h is 05-06, +240h is 05-11, +480h is
// 05-21, and −48h is 04-29.
const Time kStart = Time::FromCivil(2024, 5, 1, 10, 0, 0);
const Context kCtx = Context::Background();

// Members are initialised in declaration order: `path` needs `dir`, and `repo` needs `path` and
// `clock`, so reordering them breaks the fixture.
struct HoldsFixture {
  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStart);
  std::string path = NewRepositoryDir(dir);
  std::shared_ptr<LocalRepository> repo =
      MustOpen(path, OpenOptions{.ReadOnly = false, .Logger = {}, .TimeSource = clock, .Files = {}});

  // Opens a fresh read-only instance on each call, sharing the fake clock.
  std::shared_ptr<LocalRepository> readOnly() {
    return MustOpen(path, OpenOptions{.ReadOnly = true, .Logger = {}, .TimeSource = clock, .Files = {}});
  }
  // Records a test failure when the hold is missing or unreadable, then returns an empty record so
  // that later checks still run.
  RetentionHold hold(std::string_view id) {
    auto h = repo->ReadRetentionHold(id);
    EXPECT_TRUE(h.has_value() && h->has_value()) << (h ? "no hold file" : h.error().Message());
    return h && *h ? **h : RetentionHold{};
  }
};

TEST(ProtectionStatusTest, MergesTheManifestEndWithTheHoldFile) {
  HoldsFixture f;
  const Time manifestEnd = kStart.Add(240h);
  CommitBackup(*f.repo, "with-end", {"a"}, manifestEnd);
  CommitBackup(*f.repo, "without-end", {"b"});

  struct Case {
    std::string id;
    std::string holdJSON;  // empty: no hold file
    std::optional<Time> until;
    bool fromHold;
    bool legalHold;
  };
  // Case 2: a hold end of 05-21 beats the manifest's 05-11 and is marked as from the hold. Case 3:
  // a hold end of 05-06 loses, yet its legal hold still applies. Case 5: with no manifest end, the
  // hold's 05-06 (kStart + 120h) stands.
  const std::vector<Case> cases = {
      {"with-end", "", manifestEnd, false, false},
      {"with-end", R"({"backup_id":"with-end","immutable_until":"2024-05-21T10:00:00Z","legal_hold":false})",
       kStart.Add(480h), true, false},
      {"with-end", R"({"backup_id":"with-end","immutable_until":"2024-05-06T10:00:00Z","legal_hold":true,
                      "legal_hold_reason":"Verfahren 7"})",
       manifestEnd, false, true},
      {"without-end", "", std::nullopt, false, false},
      {"without-end", R"({"backup_id":"without-end","immutable_until":"2024-05-06T10:00:00Z"})", kStart.Add(120h),
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.holdJSON);
    std::string holdPath = f.repo->retentionHoldPath(c.id);
    ::unlink(holdPath.c_str());
    if (!c.holdJSON.empty()) WriteAll(holdPath, c.holdJSON);
    auto status = f.readOnly()->ProtectionStatusOf(kCtx, c.id);
    ASSERT_TRUE(status.has_value()) << status.error().Message();
    EXPECT_EQ(status->BackupID, c.id);
    EXPECT_EQ(status->ImmutableUntil, c.until);
    EXPECT_EQ(status->UntilFromHold, c.fromHold);
    EXPECT_EQ(status->LegalHold, c.legalHold);
    EXPECT_EQ(status->LegalHoldReason, c.legalHold ? "Verfahren 7" : "");
  }
}

TEST(ProtectionStatusTest, DescribeAtATime) {
  const Time end = Time::FromCivil(2024, 6, 1, 12, 30, 0, 500);
  struct Case {
    ProtectionStatus status;
    Time at;
    std::string text;
  };
  // Rows follow Describe's branches in order. Row 1 shows a legal hold winning over a future end.
  // Row 5 is taken at the end instant itself and reads as ended. Row 6 keeps the +02:00 offset in
  // the text, with the wall clock moved two hours.
  const std::vector<Case> cases = {
      {{"b", end, true, "Verfahren 7", true}, kStart, "Fuer Beweiszwecke gehalten: Verfahren 7"},
      {{"b", std::nullopt, true, "", false}, kStart, "Fuer Beweiszwecke gehalten."},
      {{"b", std::nullopt, false, "", false}, kStart, "Kein Aufbewahrungsschutz."},
      {{"b", end, false, "", false}, kStart, "Geschuetzt bis 2024-06-01T12:30:00Z."},
      {{"b", end, false, "", false}, end, "Die Aufbewahrungsfrist endete am 2024-06-01T12:30:00Z."},
      {{"b", end.WithOffset(7200), false, "", false}, kStart, "Geschuetzt bis 2024-06-01T14:30:00+02:00."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.Describe(c.at), c.text);
  }
  // The boundary of the strict comparison: not protected at the end itself, protected one
  // nanosecond before it.
  EXPECT_FALSE(cases[4].status.IsProtectedAt(end));
  EXPECT_TRUE(cases[4].status.IsProtectedAt(end.Add(-1ns)));
}

TEST(ExtendRetentionTest, OnlyMovesTheEndLaterAndRecordsThePreviousEnd) {
  HoldsFixture f;
  const Time end = kStart.Add(240h);
  CommitBackup(*f.repo, "b1", {"a"}, end);

  // An equal end and an earlier one are both refused, and neither attempt creates a hold file.
  for (Time refused : {end, end.Add(-1s)}) {
    auto r = f.repo->ExtendRetention(kCtx, "b1", refused, "anna", "");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrRetentionNotShortenable));
    EXPECT_EQ(r.error().Message(), std::string(ErrRetentionNotShortenable.Text()) + " (geltend bis " +
                                       FormatRFC3339(end) + ", verlangt bis " + FormatRFC3339(refused) + ")");
  }
  EXPECT_FALSE(Exists(f.repo->retentionHoldPath("b1")));

  // A later end given in another zone is stored in UTC.
  const Time later = end.Add(1s).WithOffset(3600);
  auto status = f.repo->ExtendRetention(kCtx, "b1", later, "anna", "Prüfung");
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(status->ImmutableUntil, later);
  EXPECT_TRUE(status->UntilFromHold);

  RetentionHold hold = f.hold("b1");
  ASSERT_EQ(hold.History.size(), 1u);
  const RetentionChange& row = hold.History[0];
  EXPECT_EQ(row.Action, "retention_extended");
  EXPECT_EQ(row.Actor, "anna");
  EXPECT_EQ(row.Reason, "Prüfung");
  EXPECT_EQ(row.PreviousUntil, end);
  ASSERT_TRUE(row.NewUntil.has_value());
  EXPECT_EQ(row.NewUntil->Offset(), 0);
  EXPECT_EQ(hold.ImmutableUntil->Offset(), 0);

  // The hold file's end is now the one to beat.
  auto again = f.repo->ExtendRetention(kCtx, "b1", later, "anna", "");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrRetentionNotShortenable));
}

TEST(ExtendRetentionTest, WithoutAnEndAcceptsADateInThePast) {
  HoldsFixture f;
  CommitBackup(*f.repo, "b1", {"a"});
  const Time past = kStart.Add(-48h);
  // With no end in the manifest, a date two days in the past is accepted. The backup is then
  // unprotected, so the deletion at the end succeeds.
  auto status = f.repo->ExtendRetention(kCtx, "b1", past, "anna", "");
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(status->Describe(kStart), "Die Aufbewahrungsfrist endete am 2024-04-29T10:00:00Z.");
  RetentionHold hold = f.hold("b1");
  ASSERT_EQ(hold.History.size(), 1u);
  EXPECT_FALSE(hold.History[0].PreviousUntil.has_value());
  EXPECT_TRUE(f.repo->DeleteBackup(kCtx, "b1").has_value());
}

TEST(LegalHoldTest, PlaceReplaceReleaseAndDeletion) {
  HoldsFixture f;
  CommitBackup(*f.repo, "b1", {"a", "b"});

  auto empty = f.repo->PlaceLegalHold(kCtx, "b1", "anna", "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "ein legal hold verlangt eine begründung");
  EXPECT_FALSE(Exists(f.repo->retentionHoldPath("b1")));

  ASSERT_TRUE(f.repo->PlaceLegalHold(kCtx, "b1", "anna", "Verfahren 7").has_value());
  f.clock->Advance(1h);
  // A second placement replaces the reason and appends a row. The clock was advanced once, so
  // every later row and UpdatedAt read kStart + 1h.
  auto placed = f.repo->PlaceLegalHold(kCtx, "b1", "bert", " ");  // blanks count as a reason
  ASSERT_TRUE(placed.has_value()) << placed.error().Message();
  EXPECT_TRUE(placed->LegalHold);
  EXPECT_EQ(placed->LegalHoldReason, " ");

  auto refused = f.repo->DeleteBackup(kCtx, "b1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrLegalHoldActive));
  // The reason " " yields the suffix " ( )".
  EXPECT_EQ(refused.error().Message(), std::string(ErrLegalHoldActive.Text()) + " ( )");

  auto noReason = f.repo->ReleaseLegalHold(kCtx, "b1", "anna", "");
  ASSERT_FALSE(noReason.has_value());
  EXPECT_EQ(noReason.error().Message(), "die aufhebung eines legal holds verlangt eine begründung");

  auto released = f.repo->ReleaseLegalHold(kCtx, "b1", "carla", "Verfahren beendet");
  ASSERT_TRUE(released.has_value()) << released.error().Message();
  EXPECT_FALSE(released->LegalHold);
  EXPECT_EQ(released->LegalHoldReason, "");

  RetentionHold hold = f.hold("b1");
  EXPECT_FALSE(hold.LegalHold);
  ASSERT_EQ(hold.History.size(), 3u);
  EXPECT_EQ(hold.History[0].Action, "legal_hold_placed");
  EXPECT_EQ(hold.History[0].Reason, "Verfahren 7");
  EXPECT_EQ(hold.History[1].Action, "legal_hold_placed");
  EXPECT_EQ(hold.History[1].Actor, "bert");
  EXPECT_EQ(hold.History[2].Action, "legal_hold_released");
  EXPECT_EQ(hold.History[2].Reason, "Verfahren beendet");
  EXPECT_EQ(hold.History[2].OccurredAt, kStart.Add(1h));
  EXPECT_EQ(hold.UpdatedAt, kStart.Add(1h));

  // After the release there is no legal hold, so a second release fails with the ErrNoLegalHold
  // text.
  auto twice = f.repo->ReleaseLegalHold(kCtx, "b1", "carla", "nochmal");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Message(), "für dieses backup besteht kein legal hold");

  // With the hold released and no end in the manifest, deletion succeeds and the hold file goes
  // with it.
  ASSERT_TRUE(f.repo->DeleteBackup(kCtx, "b1").has_value());
  EXPECT_FALSE(Exists(f.repo->retentionHoldPath("b1")));
}

TEST(LegalHoldTest, RefusedForMissingBackupsAndReleaseCreatesNoFile) {
  HoldsFixture f;
  // Placing a hold on an unknown backup fails at the manifest read. Releasing where no hold file
  // exists creates none.
  auto placed = f.repo->PlaceLegalHold(kCtx, "missing", "anna", "Verfahren 7");
  ASSERT_FALSE(placed.has_value());
  EXPECT_TRUE(placed.error().Is(ErrBackupNotInRepository));

  CommitBackup(*f.repo, "b1", {"a"});
  auto released = f.repo->ReleaseLegalHold(kCtx, "b1", "anna", "ohne grund");
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error().Message(), "für dieses backup besteht kein legal hold");
  EXPECT_FALSE(Exists(f.repo->retentionHoldPath("b1")));
}

TEST(DeleteBackupTest, WaitsForTheProtectionEndThenRemovesManifestHoldAndCatalogRowButNoChunk) {
  HoldsFixture f;
  const Time end = kStart.Add(24h);
  Manifest m = CommitBackup(*f.repo, "b1", {"a", "b", "a"}, end);
  CommitBackup(*f.repo, "b2", {"c"});
  ASSERT_TRUE(f.repo->PlaceLegalHold(kCtx, "b1", "anna", "kurz").has_value());
  ASSERT_TRUE(f.repo->ReleaseLegalHold(kCtx, "b1", "anna", "vorbei").has_value());

  // One second before the 05-02 10:00 end, deletion is refused and the manifest stays. At the end
  // instant it succeeds.
  f.clock->Set(end.Add(-1s));
  auto refused = f.repo->DeleteBackup(kCtx, "b1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrRetentionActive));
  EXPECT_EQ(refused.error().Message(),
            std::string(ErrRetentionActive.Text()) + " (geschützt bis 2024-05-02T10:00:00Z)");
  EXPECT_TRUE(Exists(f.repo->manifestPath("b1")));

  f.clock->Set(end);
  ASSERT_TRUE(f.repo->DeleteBackup(kCtx, "b1").has_value());
  EXPECT_FALSE(Exists(f.repo->manifestPath("b1")));
  EXPECT_FALSE(Exists(f.repo->retentionHoldPath("b1")));
  // Every chunk of the deleted backup is still on disk, and the catalog keeps only b2.
  for (const ChunkReference& ref : (*m.Entries)[0].Chunks) {
    EXPECT_TRUE(Exists(*f.repo->chunkPath(ref.ID.Text()))) << ref.ID.Text();
  }
  auto catalog = f.repo->Catalog(kCtx);
  ASSERT_TRUE(catalog.has_value());
  ASSERT_EQ(catalog->Entries.size(), 1u);
  EXPECT_EQ(catalog->Entries[0].BackupID, "b2");

  auto status = f.repo->ProtectionStatusOf(kCtx, "b1");
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(ErrBackupNotInRepository));
  // The second deletion fails in ReadManifest, before any protection check.
  auto again = f.repo->DeleteBackup(kCtx, "b1");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrBackupNotInRepository));
}

TEST(DeleteBackupTest, ReadOnlyInstancesChangeNothing) {
  HoldsFixture f;
  CommitBackup(*f.repo, "b1", {"a"});
  auto ro = f.readOnly();

  // Identifier validation comes first, so "a/b" fails as invalid even on a read-only instance.
  auto invalid = ro->DeleteBackup(kCtx, "a/b");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().Is(ErrInvalidBackupIdentifier));
  // Refused before the manifest is looked at, even for an unknown backup.
  auto unknown = ro->DeleteBackup(kCtx, "unknown");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "das repository wurde nur lesend geöffnet; es kann nichts gelöscht werden");

  const std::string readOnlyProtection = "das repository wurde nur lesend geöffnet; der schutz lässt sich nicht ändern";
  EXPECT_EQ(ro->ExtendRetention(kCtx, "b1", kStart.Add(24h), "anna", "").error().Message(), readOnlyProtection);
  EXPECT_EQ(ro->PlaceLegalHold(kCtx, "b1", "anna", "x").error().Message(), readOnlyProtection);
  EXPECT_EQ(ro->ReleaseLegalHold(kCtx, "b1", "anna", "x").error().Message(), readOnlyProtection);
  EXPECT_TRUE(ro->ProtectionStatusOf(kCtx, "b1").has_value());
  EXPECT_TRUE(Exists(f.repo->manifestPath("b1")));
  EXPECT_FALSE(Exists(f.repo->retentionHoldPath("b1")));
}

TEST(DeleteBackupTest, AnUnreadableHoldFileKeepsTheBackup) {
  HoldsFixture f;
  CommitBackup(*f.repo, "b1", {"a"});
  // Truncated JSON that cannot decode. Status, deletion and extension all fail with the same
  // prefix, and the manifest remains.
  WriteAll(f.repo->retentionHoldPath("b1"), "{\"legal_hold\": tru");

  const std::string prefix = "der schutzvermerk von b1 ist unlesbar; das backup gilt weiterhin als geschützt: ";
  auto status = f.repo->ProtectionStatusOf(kCtx, "b1");
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Message().starts_with(prefix)) << status.error().Message();
  auto deleted = f.repo->DeleteBackup(kCtx, "b1");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(deleted.error().Message().starts_with(prefix)) << deleted.error().Message();
  auto extended = f.repo->ExtendRetention(kCtx, "b1", kStart.Add(24h), "anna", "");
  ASSERT_FALSE(extended.has_value());
  EXPECT_TRUE(extended.error().Message().starts_with(prefix));
  EXPECT_TRUE(Exists(f.repo->manifestPath("b1")));
}

TEST(HoldFileTest, IndentedKeysInOrderWithoutFinalLineFeed) {
  HoldsFixture f;
  CommitBackup(*f.repo, "b1", {"a"});
  // Fractional seconds appear as .25 and trailing zeros are dropped. The clock advanced 1500 ms
  // gives the 10:00:01.5Z stamps.
  ASSERT_TRUE(f.repo->ExtendRetention(kCtx, "b1", Time::FromCivil(2024, 6, 1, 0, 0, 0, 250000000), "anna", "").has_value());
  f.clock->Advance(1500ms);
  ASSERT_TRUE(f.repo->PlaceLegalHold(kCtx, "b1", "bert", "Verfahren <7>").has_value());

  const std::string expected = R"({
  "backup_id": "b1",
  "immutable_until": "2024-06-01T00:00:00.25Z",
  "legal_hold": true,
  "legal_hold_reason": "Verfahren \u003c7\u003e",
  "history": [
    {
      "action": "retention_extended",
      "actor": "anna",
      "new_until": "2024-06-01T00:00:00.25Z",
      "occurred_at": "2024-05-01T10:00:00Z"
    },
    {
      "action": "legal_hold_placed",
      "actor": "bert",
      "reason": "Verfahren \u003c7\u003e",
      "occurred_at": "2024-05-01T10:00:01.5Z"
    }
  ],
  "updated_at": "2024-05-01T10:00:01.5Z"
})";
  std::string path = f.repo->retentionHoldPath("b1");
  EXPECT_EQ(ReadAll(path), expected);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The 07777 mask keeps the setuid, setgid and sticky bits in the comparison, so only plain 0600
  // passes.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace vantrel::repository
