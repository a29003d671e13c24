/*
 * Tests the baseline statistics, the per-signal deviation decision and the assessment levels as
 * pure functions, then AssessBackup against a test database. The pure tests build history from
 * Normal, whose values drift slightly with the index. The database tests insert repository, chain
 * and backup rows through DetectorTest's helpers and check which rows count as comparable history,
 * and what an unknown id returns.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "database/errors.h"
#include "database/pool.h"
#include "ransomware/detector.h"
#include "testing/pg_harness.h"

namespace vantrel::ransomware {
namespace {

// An ordinary run of a chain: a few changes, compressible data, the usual extensions.
backupSignals Normal(int64_t i = 0) {
  // HasSignals makes the run comparable, and in DetectorTest::Backup it is what writes a non-NULL
  // new_chunk_count.
  backupSignals s;
  s.HasSignals = true;
  // Unique bytes and changed files grow by one MiB and one file per index, and the deleted count
  // cycles 2, 3, 4, so a History has spread rather than identical values; Normal(9) has 59 MiB
  // unique bytes, 49 changed and 2 deleted files.
  s.UniqueBytes = 50 * 1024 * 1024 + i * 1024 * 1024;
  s.LogicalBytes = 10LL * 1024 * 1024 * 1024 + i * 1024 * 1024;
  s.ChangedFileCount = 40 + i;
  s.DeletedFileCount = 2 + i % 3;
  s.IncompressibleChunks = 5 + i % 2;
  s.NewChunkCount = 100;
  // Every run carries the same extension keys, so against a History none of them is new.
  s.ExtensionDistribution = {{".txt", 500 + i}, {".pdf", 200}, {"(ohne)", 10}};
  return s;
}

// Element i is Normal(i), and history is read newest first, so Normal(0) plays the newest earlier
// run.
std::vector<backupSignals> History(int n) {
  std::vector<backupSignals> h;
  for (int i = 0; i < n; ++i) h.push_back(Normal(i));
  return h;
}

// On a miss it records a non-fatal failure and returns a static default result, so the caller gets
// a valid reference and the test keeps running.
const SignalResult& Signal(const Assessment& a, std::string_view name) {
  for (const auto& s : a.signals) {
    if (s.name == name) return s;
  }
  static SignalResult none;
  ADD_FAILURE() << "no signal " << name;
  return none;
}

TEST(BaselineTest, MedianDeviationAndBounds) {
  // The deviation is the median of the sorted distances 1.5 1.5 4.5 4.5, that is the mean of 1.5
  // and 4.5.
  Baseline b = BuildBaseline({10, 1, 4, 7});
  EXPECT_EQ(b.sample_count, 4);
  EXPECT_DOUBLE_EQ(b.median, 5.5);               // mean of 4 and 7
  EXPECT_DOUBLE_EQ(b.absolute_deviation, 3);     // |d| = 4.5 1.5 1.5 4.5
  EXPECT_DOUBLE_EQ(b.minimum, 1);
  EXPECT_DOUBLE_EQ(b.maximum, 10);
  // An empty input gives zero samples, which IsUsable rejects.
  EXPECT_EQ(BuildBaseline({}).sample_count, 0);

  // Only the 20 newest (first) values count.
  std::vector<double> values(20, 1.0);
  // The 1000 is the 21st value, beyond kHistoryLimit, so it is dropped and the maximum stays 1.
  values.push_back(1000);
  Baseline capped = BuildBaseline(values);
  EXPECT_EQ(capped.sample_count, 20);
  EXPECT_DOUBLE_EQ(capped.maximum, 1);
}

TEST(DeviationTest, DecisionSteps) {
  // Sorted 50 50 60 70 70 gives median 60; the distances 10 10 0 10 10 give deviation 10.
  Baseline five = BuildBaseline({50, 60, 70, 50, 70});  // median 60, deviation 10
  // Four samples are one short of kMinimumComparableRuns, so even 1000 yields no statement.
  Baseline four = BuildBaseline({50, 60, 70, 50});
  // Equal values give deviation 0, so no factor can be formed.
  Baseline flatZero = BuildBaseline({0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    double observed;
    Baseline baseline;
    double minimumIncrease;
    bool unusual;
    double factor;
    std::string explanation;
  } cases[] = {
      {"four runs are not enough", 1000, four, 20, false, 0,
       "Es liegen erst 4 von 5 noetigen Laeufen vor. Ohne Basiswert gibt es keine Aussage — eine geratene Schwelle "
       "waere schlechter als keine."},
      {"at the median", 60, five, 20, false, 0,
       "Der Wert liegt bei 60.0 und damit nicht ueber dem ueblichen Stand von 60.0."},
      {"one below the minimum increase", 79, five, 20, false, 0,
       "Der Wert stieg von 60.0 auf 79.0. Der Zuwachs von 19.0 bleibt unter der Untergrenze von 20.0, ab der diese "
       "Groesse etwas aussagt."},
      {"exactly the minimum increase goes on", 80, five, 20, false, 2,
       "Der Wert liegt bei 80.0, ueblich sind 60.0 (2.0-fache der ueblichen Schwankung, 33 Prozent mehr)."},
      {"factor 3 and half again", 90, five, 20, true, 3,
       "Der Wert liegt bei 90.0, ueblich sind 60.0 (3.0-fache der ueblichen Schwankung, 50 Prozent mehr)."},
      {"flat zero history", 20, flatZero, 20, true, 0,
       "Bisher lag der Wert stets bei 0.0, jetzt bei 20.0 (2000 Prozent mehr)."},
  };
  // The cases follow the decision in order: too few runs, not above the median, increase below
  // minimumIncrease, then the factor. 80 is 20 above 60, exactly the minimum, so the factor (80 -
  // 60) / 10 = 2 is computed but stays usual; 90 gives 3 and 30 / 60 = 50 percent and is unusual.
  // The flat-zero case is unusual with factor 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviationResult r = EvaluateDeviation(c.observed, c.baseline, c.minimumIncrease);
    EXPECT_EQ(r.is_unusual, c.unusual);
    EXPECT_DOUBLE_EQ(r.deviation_factor, c.factor);
    EXPECT_EQ(r.explanation, c.explanation);
    // The observed value and the baseline are echoed even when the result makes no statement.
    EXPECT_DOUBLE_EQ(r.observed_value, c.observed);
    EXPECT_EQ(r.baseline.sample_count, c.baseline.sample_count);
  }
}

TEST(AssessmentTest, NormalRunIsNoneAndMassRewriteIsHigh) {
  // Normal(3) lies inside the range of Normal(0) to Normal(9), so no signal stands out, and all
  // ten runs count.
  Assessment normal = buildAssessment(Normal(3), History(10));
  EXPECT_EQ(normal.level, LevelNone);
  EXPECT_EQ(normal.unusual_signal_count, 0);
  EXPECT_EQ(normal.comparable_run_count, 10);
  ASSERT_EQ(normal.signals.size(), 6u);
  EXPECT_EQ(normal.summary, "Der Lauf entspricht dem ueblichen Verlauf.");
  EXPECT_FALSE(normal.IsSuspicious());

  // Every file rewritten encrypted and renamed: new data, changed and vanished objects, nothing
  // compresses, one new extension for nearly all objects.
  backupSignals attacked = Normal(0);
  // 9 GiB of unique bytes against a history of 50 to 59 MiB.
  attacked.UniqueBytes = 9LL * 1024 * 1024 * 1024;
  attacked.ChangedFileCount = 700;
  attacked.DeletedFileCount = 700;
  attacked.IncompressibleChunks = 95;
  // 700 of 710 objects under .locked is 98.6 percent, which the explanation rounds to 99.
  attacked.ExtensionDistribution = {{".locked", 700}, {"(ohne)", 10}};
  Assessment a = buildAssessment(attacked, History(10));
  EXPECT_EQ(a.level, LevelHigh);
  for (auto name : {SignalChangedBytes, SignalChangedFiles, SignalDeletedFiles, SignalIncompressibleShare,
                    SignalNewExtensions}) {
    EXPECT_TRUE(Signal(a, name).deviation.is_unusual) << name;
  }
  // LogicalBytes is left as in Normal(0), so backup size stays within its baseline; five unusual
  // signals of six are expected to give high.
  EXPECT_FALSE(Signal(a, SignalBackupSize).deviation.is_unusual);
  EXPECT_EQ(a.unusual_signal_count, 5);
  EXPECT_EQ(a.summary,
            "5 von 6 Signalen sind auffaellig. Dieses Muster hinterlaesst massenhafte Verschluesselung — ein grosses "
            "Update oder ein Umzug des Datenbestands aber auch.");
  EXPECT_EQ(Signal(a, SignalNewExtensions).deviation.explanation,
            "1 neue Dateiendungen ([.locked]) betreffen 99 Prozent der Objekte.");
  EXPECT_EQ(Signal(a, SignalNewExtensions).detail, "700 Objekte mit bisher unbekannter Endung");
  EXPECT_TRUE(a.IsSuspicious());

  backupSignals one = Normal(0);
  // Only the deleted count moves, 500 against a history of 2 to 4, so one unusual signal gives
  // elevated.
  one.DeletedFileCount = 500;
  Assessment elevated = buildAssessment(one, History(10));
  EXPECT_EQ(elevated.level, LevelElevated);
  EXPECT_EQ(elevated.summary, "1 Signal weicht vom ueblichen Verlauf ab.");
}

TEST(AssessmentTest, UnknownLevels) {
  backupSignals before = Normal(0);
  // A run without signals is unknown even with 20 comparable runs, yet all six signal results are
  // still present.
  before.HasSignals = false;
  Assessment old = buildAssessment(before, History(20));
  EXPECT_EQ(old.level, LevelUnknown);
  EXPECT_EQ(old.summary, "Fuer diesen Lauf wurden keine Signale erhoben.");
  EXPECT_EQ(old.signals.size(), 6u);

  // Runs without signals are skipped: 20 rows, 3 without, give 17.
  std::vector<backupSignals> history = History(20);
  // Indices 1, 5 and 9 lose their signals, leaving 20 - 3 = 17 comparable runs.
  for (int i : {1, 5, 9}) history[i].HasSignals = false;
  EXPECT_EQ(buildAssessment(Normal(0), history).comparable_run_count, 17);

  // Four runs are below kMinimumComparableRuns; the check after it shows five are enough for none.
  Assessment four = buildAssessment(Normal(0), History(4));
  EXPECT_EQ(four.level, LevelUnknown);
  EXPECT_EQ(four.summary, "Es liegen erst 4 von 5 noetigen Vergleichslaeufen vor.");
  EXPECT_EQ(Signal(four, SignalNewExtensions).deviation.explanation,
            "Es liegen erst 4 von 5 noetigen Laeufen vor. Ohne Vergleich waere jede Endung neu.");
  EXPECT_EQ(buildAssessment(Normal(0), History(5)).level, LevelNone);
}

TEST(AssessmentTest, NewExtensionShare) {
  // 25 of 100 objects under new extensions is unusual; "(weitere)" is never new but counts.
  backupSignals s = Normal(0);
  // These counts add up to 100 objects. .txt is known from history and (weitere) is never new,
  // which leaves .a to .f: 5 + 5 + 5 + 5 + 3 + 2 = 25 objects under six new extensions.
  s.ExtensionDistribution = {{".txt", 50}, {"(weitere)", 25}, {".a", 5}, {".b", 5}, {".c", 5},
                             {".d", 5}, {".e", 3}, {".f", 2}};
  // Five history runs are exactly the minimum, so the new-extensions baseline is usable.
  SignalResult r = Signal(buildAssessment(s, History(5)), SignalNewExtensions);
  EXPECT_TRUE(r.deviation.is_unusual);
  EXPECT_DOUBLE_EQ(r.deviation.observed_value, 6);
  EXPECT_EQ(r.deviation.baseline.sample_count, 5);
  EXPECT_EQ(r.detail, "25 Objekte mit bisher unbekannter Endung");
  // Six new extensions: five named, all counted.
  EXPECT_EQ(r.deviation.explanation, "6 neue Dateiendungen ([.a .b .c .d .e]) betreffen 25 Prozent der Objekte.");

  // One new extension on 24 of 100 objects is not unusual, so with this history the line lies
  // between 24 and 25 percent.
  s.ExtensionDistribution = {{".txt", 76}, {".neu", 24}};
  EXPECT_FALSE(Signal(buildAssessment(s, History(5)), SignalNewExtensions).deviation.is_unusual);
}

class DetectorTest : public vantrel::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Without a database the test is skipped and pool_ stays null, which TearDown checks before
    // closing.
    if (IsSkipped() || HasFatalFailure()) return;
    auto pool = database::NewPool(database::PoolConfig{.conninfo = conninfo(), .max_conns = 2});
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = *pool;
    detector_ = NewDetector(pool_);
    // All backups of a test share this repository and this chain unless the test makes another
    // chain.
    repository_ = Insert("INSERT INTO repositories (name, location) VALUES ('r', '/srv/r') RETURNING id");
    chain_ = Chain("quelle-a");
  }
  void TearDown() override {
    if (pool_) pool_->Close();
    DatabaseTest::TearDown();
  }

  template <class... A>
  UUID Insert(std::string_view sql, const A&... args) {
    // On error it records a failure and returns a zero UUID, so the test carries on.
    auto row = pool_->QueryRow(ctx_, sql, args...);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->template Get<UUID>(0).value_or(UUID()) : UUID();
  }
  UUID Chain(std::string_view source) {
    return Insert("INSERT INTO backup_chains (source_reference, repository_id) VALUES ($1, $2) RETURNING id", source,
                  repository_);
  }
  // A backup of the chain completed `hoursAgo` hours ago; signals NULL when `s` lacks them.
  UUID Backup(const std::optional<UUID>& chain, int hoursAgo, const backupSignals& s, std::string status = "complete") {
    // A NULL new_chunk_count marks a row recorded without signals.
    std::optional<int64_t> newChunks;
    if (s.HasSignals) newChunks = s.NewChunkCount;
    // The JSON object text is built by hand from the extension map.
    std::string extensions = "{";
    for (const auto& [k, v] : s.ExtensionDistribution) {
      extensions += fmt::format("{}\"{}\":{}", extensions.size() > 1 ? "," : "", k, v);
    }
    extensions += "}";
    // completed_at is relative to now, so a larger hoursAgo is an earlier run; the counter names
    // the backups b-1, b-2 and so on, in insertion order.
    return Insert(
        "INSERT INTO backups (repository_id, chain_id, backup_id_in_repository, backup_type, status, manifest_ref, "
        "completed_at, unique_bytes, logical_bytes, changed_file_count, deleted_file_count, incompressible_chunks, "
        "new_chunk_count, extension_distribution) VALUES ($1, $2, $3, 'full', $4, 'm', "
        "now() - make_interval(hours => $5), $6, $7, $8, $9, $10, $11, $12::jsonb) RETURNING id",
        repository_, chain, fmt::format("b-{}", ++counter_), status, hoursAgo, s.UniqueBytes, s.LogicalBytes,
        s.ChangedFileCount, s.DeletedFileCount, s.IncompressibleChunks, newChunks, extensions);
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<database::Pool> pool_;
  std::shared_ptr<Detector> detector_;
  UUID repository_;
  UUID chain_;
  int counter_ = 0;
};

TEST_F(DetectorTest, HistoryIsTheEarlierCompleteRunsOfTheSameChain) {
  // Four earlier runs, completed 100 to 103 hours ago.
  for (int i = 0; i < 4; ++i) Backup(chain_, 100 + i, Normal(i));
  // Neither later runs, nor other chains, nor incomplete or deleted runs are history.
  Backup(chain_, 1, Normal(1));
  Backup(Chain("quelle-b"), 90, Normal(1));
  Backup(chain_, 80, Normal(1), "incomplete");
  UUID deleted = Backup(chain_, 70, Normal(1));
  // A run marked deleted must not count even though its status is complete.
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE backups SET deleted_at = now() WHERE id = $1", deleted));

  backupSignals attacked = Normal(0);
  attacked.DeletedFileCount = 900;
  // The ninth Backup call, because Chain does not advance the counter, hence the expected name
  // b-9.
  UUID assessed = Backup(chain_, 10, attacked);
  auto a = detector_->AssessBackup(ctx_, assessed);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->comparable_run_count, 4);
  // Four comparable runs leave the level unknown, even with 900 deleted files.
  EXPECT_EQ(a->level, LevelUnknown);
  EXPECT_EQ(a->backup_name, "b-9");
  EXPECT_EQ(a->source_name, "");

  // Completed at 95 hours, before the assessed run, so it becomes the fifth comparable run.
  Backup(chain_, 95, Normal(4));
  a = detector_->AssessBackup(ctx_, assessed);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->comparable_run_count, 5);
  EXPECT_EQ(a->level, LevelElevated);
  EXPECT_TRUE(Signal(*a, SignalDeletedFiles).deviation.is_unusual);
  EXPECT_DOUBLE_EQ(Signal(*a, SignalDeletedFiles).deviation.observed_value, 900);
}

TEST_F(DetectorTest, RowsWithoutChainSignalsOrRow) {
  // A backup without a chain has no history, so zero comparable runs.
  UUID loose = Backup(std::nullopt, 1, Normal(0));
  auto a = detector_->AssessBackup(ctx_, loose);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->comparable_run_count, 0);
  EXPECT_EQ(a->summary, "Es liegen erst 0 von 5 noetigen Vergleichslaeufen vor.");

  for (int i = 0; i < 6; ++i) Backup(chain_, 100 + i, Normal(i));
  // A default-constructed backupSignals has HasSignals false, so Backup writes a NULL
  // new_chunk_count.
  backupSignals old;
  UUID before = Backup(chain_, 1, old);
  // A row recorded before the signal columns existed.
  ASSERT_TRUE(pool_->Exec(ctx_,
                          "UPDATE backups SET changed_file_count = NULL, deleted_file_count = NULL, "
                          "incompressible_chunks = NULL, extension_distribution = NULL WHERE id = $1",
                          before));
  a = detector_->AssessBackup(ctx_, before);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->level, LevelUnknown);
  EXPECT_EQ(a->summary, "Fuer diesen Lauf wurden keine Signale erhoben.");
  // The six earlier runs still count, even though the assessed row has no signals.
  EXPECT_EQ(a->comparable_run_count, 6);

  // A random id matches no row, so the error wraps ErrNoRows under the reading prefix.
  auto missing = detector_->AssessBackup(ctx_, UUID::MustNewRandom());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(database::ErrNoRows));
  EXPECT_TRUE(missing.error().Message().starts_with("die signale konnten nicht gelesen werden: "));
}

}  // namespace
}  // namespace vantrel::ransomware
