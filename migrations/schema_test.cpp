// Tests of the embedded schema: the migration round trip, the seeded permission catalogue,
// the append-only audit table and the constraint names that the stores depend on.

#include <libpq-fe.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/error.h"
#include "database/migrate.h"
#include "testing/pg_harness.h"

namespace {

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// A plain libpq connection for the checks; the code under test is the schema, not our pool.
class Connection {
 public:
  explicit Connection(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {}
  ~Connection() { PQfinish(conn_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  std::string Error() const { return PQerrorMessage(conn_); }

  Result Exec(const std::string& sql) { return Result(PQexec(conn_, sql.c_str())); }

  // Runs a statement that must succeed; returns every row, the columns joined by '|'.
  std::vector<std::string> Rows(const std::string& sql) {
    Result result = Exec(sql);
    std::vector<std::string> rows;
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      ADD_FAILURE() << sql << "\n" << PQresultErrorMessage(result.get());
      return rows;
    }
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      std::string line;
      for (int col = 0; col < PQnfields(result.get()); ++col) {
        if (col > 0) line += '|';
        line += PQgetvalue(result.get(), row, col);
      }
      rows.push_back(line);
    }
    return rows;
  }

  std::string Value(const std::string& sql) {
    std::vector<std::string> rows = Rows(sql);
    return rows.empty() ? std::string() : rows.front();
  }

 private:
  PGconn* conn_;
};

std::string ErrorField(const Result& result, int field) {
  const char* value = PQresultErrorField(result.get(), field);
  return value == nullptr ? std::string() : std::string(value);
}

// Everything of ours in the public schema as sorted text lines: relations with their comments,
// columns with type, nullability, default and comment, constraints, indexes, triggers, functions
// and free-standing types. Extension members and the migration bookkeeping are left out.
// Two states of the schema are equal exactly when their fingerprints are.
constexpr const char* kSchemaFingerprint = R"sql(
WITH ext AS (SELECT objid FROM pg_depend WHERE deptype = 'e')
SELECT coalesce(string_agg(line, E'\n' ORDER BY line), '') FROM (
  SELECT 'relation ' || c.relkind::text || ' ' || c.relname
         || coalesce(' comment ' || obj_description(c.oid, 'pg_class'), '') AS line
    FROM pg_class c
   WHERE c.relnamespace = 'public'::regnamespace AND c.relkind IN ('r', 'p', 'v', 'm', 'S', 'f')
     AND c.relname NOT LIKE 'schema\_migrations%' AND c.oid NOT IN (SELECT objid FROM ext)
  UNION ALL
  SELECT 'column ' || c.relname || '.' || a.attname || ' ' || format_type(a.atttypid, a.atttypmod)
         || CASE WHEN a.attnotnull THEN ' not null' ELSE '' END
         || coalesce(' default ' || pg_get_expr(d.adbin, d.adrelid), '')
         || coalesce(' comment ' || col_description(c.oid, a.attnum), '')
    FROM pg_attribute a
    JOIN pg_class c ON c.oid = a.attrelid
    LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
   WHERE c.relnamespace = 'public'::regnamespace AND c.relkind IN ('r', 'p')
     AND c.relname <> 'schema_migrations' AND a.attnum > 0 AND NOT a.attisdropped
  UNION ALL
  SELECT 'constraint ' || c.relname || ' ' || k.conname || ' ' || pg_get_constraintdef(k.oid)
         || coalesce(' comment ' || obj_description(k.oid, 'pg_constraint'), '')
    FROM pg_constraint k JOIN pg_class c ON c.oid = k.conrelid
   WHERE k.connamespace = 'public'::regnamespace AND c.relname <> 'schema_migrations'
  UNION ALL
  SELECT 'index ' || indexdef FROM pg_indexes
   WHERE schemaname = 'public' AND tablename <> 'schema_migrations'
  UNION ALL
  SELECT 'trigger ' || pg_get_triggerdef(t.oid) FROM pg_trigger t WHERE NOT t.tgisinternal
  UNION ALL
  SELECT 'function ' || p.oid::regprocedure::text || ' ' || md5(p.prosrc)
    FROM pg_proc p
   WHERE p.pronamespace = 'public'::regnamespace AND p.oid NOT IN (SELECT objid FROM ext)
  UNION ALL
  SELECT 'type ' || t.typname FROM pg_type t
   WHERE t.typnamespace = 'public'::regnamespace AND t.oid NOT IN (SELECT objid FROM ext)
     AND t.typelem = 0
     AND (t.typtype <> 'c' OR (SELECT relkind FROM pg_class WHERE oid = t.typrelid) = 'c')
) lines
)sql";

// The seeded rows, so that a down file that leaves or removes the wrong grants is caught too.
constexpr const char* kSeedFingerprint = R"sql(
SELECT coalesce(string_agg(line, E'\n' ORDER BY line), '') FROM (
  SELECT 'permission ' || name || ' ' || description AS line FROM permissions
  UNION ALL
  SELECT 'role ' || name || ' ' || coalesce(description, '') || ' ' || is_system::text FROM roles
  UNION ALL
  SELECT 'grant ' || r.name || ' ' || p.name
    FROM role_permissions rp
    JOIN roles r ON r.id = rp.role_id
    JOIN permissions p ON p.id = rp.permission_id
) lines
)sql";

std::string Fingerprint(Connection& db) {
  std::string fingerprint = db.Value(kSchemaFingerprint);
  if (db.Value("SELECT to_regclass('public.role_permissions') IS NOT NULL") == "t") {
    fingerprint += "\n" + db.Value(kSeedFingerprint);
  }
  return fingerprint;
}

// The lines in which two fingerprints differ, empty when they are equal.
std::string Difference(const std::string& expected, const std::string& actual) {
  auto lines = [](const std::string& text) {
    std::set<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.insert(line);
    return result;
  };
  const std::set<std::string> want = lines(expected);
  const std::set<std::string> have = lines(actual);
  std::string difference;
  for (const std::string& line : want) {
    if (!have.contains(line)) difference += "missing: " + line + "\n";
  }
  for (const std::string& line : have) {
    if (!want.contains(line)) difference += "left over: " + line + "\n";
  }
  return difference;
}

class MigrationRoundTripTest : public vantrel::testing::DatabaseTest {
 protected:
  bool WantEmptyDatabase() const override { return true; }
};

TEST_F(MigrationRoundTripTest, EveryDownUndoesItsUpAndTheFullCycleEndsEmpty) {
  const vantrel::Context ctx = vantrel::Context::Background();
  const auto& migrations = vantrel::database::EmbeddedMigrations();
  ASSERT_EQ(vantrel::database::NewestMigrationVersion(), 25);

  Connection db(conninfo());
  ASSERT_TRUE(db.Ok()) << db.Error();

  // states[i] is the schema after the first i migrations, recorded on the way up one step at a time.
  std::vector<std::string> states{Fingerprint(db)};
  ASSERT_EQ(states[0], "") << "the empty database already holds objects";
  for (size_t i = 1; i <= migrations.size(); ++i) {
    const int64_t version = migrations[i - 1].version;
    const vantrel::Status up = vantrel::database::MigrateUp(ctx, conninfo(), 1);
    ASSERT_TRUE(up.has_value()) << "up to " << version << ": " << up.error().Message();
    const auto status = vantrel::database::ReadMigrationStatus(ctx, conninfo());
    ASSERT_TRUE(status.has_value()) << status.error().Message();
    EXPECT_TRUE(status->initialized);
    EXPECT_FALSE(status->dirty);
    EXPECT_EQ(status->version, version);
    states.push_back(Fingerprint(db));
    EXPECT_NE(states[i], states[i - 1]) << "migration " << version << " changed nothing";
  }

  for (size_t i = migrations.size(); i >= 1; --i) {
    const int64_t version = migrations[i - 1].version;
    const vantrel::Status down = vantrel::database::MigrateDown(ctx, conninfo(), 1);
    ASSERT_TRUE(down.has_value()) << "down from " << version << ": " << down.error().Message();
    ASSERT_EQ(Difference(states[i - 1], Fingerprint(db)), "") << "down file of migration " << version;
  }

  const auto empty = vantrel::database::ReadMigrationStatus(ctx, conninfo());
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_FALSE(empty->dirty);
  if (empty->initialized) {
    EXPECT_EQ(empty->version, 0);
  }

  const vantrel::Status again = vantrel::database::MigrateUp(ctx, conninfo());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  const auto newest = vantrel::database::ReadMigrationStatus(ctx, conninfo());
  ASSERT_TRUE(newest.has_value()) << newest.error().Message();
  EXPECT_EQ(newest->version, 25);
  EXPECT_FALSE(newest->dirty);
  EXPECT_EQ(Difference(states.back(), Fingerprint(db)), "");
}

// Backups recorded before migration 20 held the amount read in encrypted_bytes when their data
// was encrypted and 0 otherwise. The migration records which are encrypted, judging a backup that
// read nothing by the ancestor it carried its objects over from, and makes encrypted_bytes the
// stored amount; going down gives the earlier form back.
TEST_F(MigrationRoundTripTest, EncryptionOfEarlierBackupsIsRecordedFromWhatTheyStored) {
  const vantrel::Context ctx = vantrel::Context::Background();
  const auto& migrations = vantrel::database::EmbeddedMigrations();
  const auto before = std::count_if(migrations.begin(), migrations.end(), [](const auto& m) { return m.version < 20; });
  ASSERT_TRUE(vantrel::database::MigrateUp(ctx, conninfo(), before).has_value());
  Connection db(conninfo());
  ASSERT_TRUE(db.Ok()) << db.Error();
  // Row number, name, parent's number, logical, unique and encrypted bytes.
  db.Rows(R"sql(
INSERT INTO repositories (id, name, location) VALUES ('00000000-0000-0000-0000-00000000000a', 'r', '/r');
INSERT INTO backups (id, repository_id, backup_id_in_repository, backup_type, status, manifest_ref, parent_backup_id,
                     logical_bytes, unique_bytes, encrypted_bytes)
SELECT ('00000000-0000-0000-0000-0000000001' || v.n)::uuid, '00000000-0000-0000-0000-00000000000a', v.name,
       CASE WHEN v.parent IS NULL THEN 'full' ELSE 'incremental' END, 'complete', 'm',
       ('00000000-0000-0000-0000-0000000001' || v.parent)::uuid, v.logical, v.stored, v.encrypted
FROM (VALUES ('01', 'a-verschluesselt', NULL, 100, 40, 100),
             ('02', 'b-unveraendert', '01', 0, 0, 0),
             ('03', 'c-wieder-unveraendert', '02', 0, 0, 0),
             ('04', 'd-offen', NULL, 100, 40, 0),
             ('05', 'e-offen-unveraendert', '04', 0, 0, 0),
             ('06', 'f-leer', NULL, 0, 0, 0),
             ('07', 'g-ohne-zahlen', NULL, NULL, NULL, NULL),
             ('08', 'h-ring', NULL, 0, 0, 0),
             ('09', 'i-ring', '08', 0, 0, 0)) v(n, name, parent, logical, stored, encrypted);
UPDATE backups SET parent_backup_id = '00000000-0000-0000-0000-000000000109' WHERE backup_id_in_repository = 'h-ring';
)sql");
  const auto columnExists = [&] {
    return db.Value("SELECT count(*) FROM information_schema.columns WHERE table_name = 'backups' AND "
                    "column_name = 'encrypted'") == "1";
  };
  ASSERT_FALSE(columnExists());

  ASSERT_TRUE(vantrel::database::MigrateUp(ctx, conninfo(), 1).has_value());
  ASSERT_TRUE(columnExists());
  EXPECT_EQ(db.Rows("SELECT backup_id_in_repository || ' ' || coalesce(encrypted_bytes::text, '-') || ' ' || "
                    "encrypted::text FROM backups ORDER BY 1"),
            (std::vector<std::string>{"a-verschluesselt 40 true", "b-unveraendert 0 true",
                                      "c-wieder-unveraendert 0 true", "d-offen 40 false",
                                      "e-offen-unveraendert 0 false", "f-leer 0 false", "g-ohne-zahlen - false",
                                      "h-ring 0 false", "i-ring 0 false"}));

  ASSERT_TRUE(vantrel::database::MigrateDown(ctx, conninfo(), 1).has_value());
  ASSERT_FALSE(columnExists());
  EXPECT_EQ(db.Rows("SELECT backup_id_in_repository || ' ' || coalesce(encrypted_bytes::text, '-') FROM backups "
                    "ORDER BY 1"),
            (std::vector<std::string>{"a-verschluesselt 100", "b-unveraendert 0", "c-wieder-unveraendert 0",
                                      "d-offen 0", "e-offen-unveraendert 0", "f-leer 0", "g-ohne-zahlen -",
                                      "h-ring 0", "i-ring 0"}));
}

// Backups as they stood before migration 20, each with the verdict it must get: name, parent's
// name, logical and encrypted bytes (nullopt for NULL).
struct EarlierBackup {
  const char* name;
  const char* parent;
  std::optional<int64_t> logical;
  std::optional<int64_t> encrypted_bytes;
  bool encrypted;
};

std::string SqlNumber(std::optional<int64_t> value) { return value ? std::to_string(*value) : "NULL"; }

// The backfill as migration 20 first ran it: a walk up from every backup that read nothing to its
// nearest ancestor that read something. Its cost is the square of a run of such backups, so it
// only judges small data here.
constexpr const char* kWalkUpReference = R"sql(
WITH RECURSIVE walk (id, ancestor) AS (
    SELECT id, parent_backup_id FROM backups
    WHERE COALESCE(logical_bytes, 0) = 0 AND COALESCE(encrypted_bytes, 0) = 0 AND parent_backup_id IS NOT NULL
  UNION
    SELECT w.id, p.parent_backup_id FROM walk w JOIN backups p ON p.id = w.ancestor
    WHERE COALESCE(p.logical_bytes, 0) = 0 AND COALESCE(p.encrypted_bytes, 0) = 0 AND p.parent_backup_id IS NOT NULL
)
SELECT backup_id_in_repository FROM backups WHERE encrypted_bytes > 0
UNION
SELECT b.backup_id_in_repository FROM walk w JOIN backups a ON a.id = w.ancestor JOIN backups b ON b.id = w.id
WHERE a.encrypted_bytes > 0
ORDER BY 1
)sql";

class EncryptionBackfillTest : public MigrationRoundTripTest {
 protected:
  // Applies every migration before 20.
  void MigrateToBeforeBackfill(const std::string& conninfo) {
    const auto& migrations = vantrel::database::EmbeddedMigrations();
    const auto before =
        std::count_if(migrations.begin(), migrations.end(), [](const auto& m) { return m.version < 20; });
    const vantrel::Status st = vantrel::database::MigrateUp(vantrel::Context::Background(), conninfo, before);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    Connection db(conninfo);
    db.Rows("INSERT INTO repositories (id, name, location) VALUES ('00000000-0000-0000-0000-00000000000a', 'r', '/r')");
  }

  void MigrateBackfill(const std::string& conninfo) {
    const vantrel::Status st = vantrel::database::MigrateUp(vantrel::Context::Background(), conninfo, 1);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
};

// Every shape the parents can take gets the verdict the walk up gave it.
TEST_F(EncryptionBackfillTest, AgreesWithTheWalkUpOnChainsBranchesAndCycles) {
  ASSERT_NO_FATAL_FAILURE(MigrateToBeforeBackfill(conninfo()));
  const std::vector<EarlierBackup> backups = {
      {"chain-0", nullptr, 100, 100, true},
      {"chain-1", "chain-0", 0, 0, true},
      {"chain-2", "chain-1", 0, 0, true},
      {"plain-0", nullptr, 100, 0, false},
      {"plain-1", "plain-0", 0, 0, false},
      {"fork-0", nullptr, 100, 100, true},
      {"fork-a", "fork-0", 0, 0, true},
      {"fork-b", "fork-0", 0, 0, true},
      {"fork-a1", "fork-a", 0, 0, true},
      {"fork-b1", "fork-b", std::nullopt, std::nullopt, true},
      // A backup that read something ends the run of its parent's verdict, either way.
      {"mix-0", nullptr, 100, 100, true},
      {"mix-1", "mix-0", 0, 0, true},
      {"mix-2", "mix-1", 50, 0, false},
      {"mix-3", "mix-2", 0, 0, false},
      {"mix-4", "mix-3", 50, 50, true},
      {"mix-5", "mix-4", 0, 0, true},
      // An encrypted amount alone means the backup read something.
      {"sealed-0", nullptr, 0, 30, true},
      {"sealed-1", "sealed-0", 0, 0, true},
      {"lone-0", nullptr, 0, 0, false},
      {"lone-null", nullptr, std::nullopt, std::nullopt, false},
      // A cycle of backups that read nothing has no ancestor that read something.
      {"ring-a", "ring-b", 0, 0, false},
      {"ring-b", "ring-a", 0, 0, false},
      {"ring-tail", "ring-a", 0, 0, false},
      {"self-0", "self-0", 0, 0, false},
      // A cycle through an encrypted backup that read something carries its verdict round.
      {"loop-0", "loop-2", 100, 100, true},
      {"loop-1", "loop-0", 0, 0, true},
      {"loop-2", "loop-1", 0, 0, true},
      {"self-sealed", "self-sealed", 100, 100, true},
      {"self-child", "self-sealed", 0, 0, true},
  };
  std::string rows;
  std::string parents;
  std::vector<std::string> expected;
  for (const EarlierBackup& b : backups) {
    rows += std::string(rows.empty() ? "" : ", ") + "('" + b.name + "', " + SqlNumber(b.logical) + ", " +
            SqlNumber(b.encrypted_bytes) + ")";
    if (b.parent != nullptr) {
      parents += std::string(parents.empty() ? "" : ", ") + "('" + b.name + "', '" + b.parent + "')";
    }
    if (b.encrypted) expected.push_back(b.name);
  }
  std::sort(expected.begin(), expected.end());
  Connection db(conninfo());
  ASSERT_TRUE(db.Ok()) << db.Error();
  // Parents are set afterwards, so that cycles can be made.
  db.Rows("INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref, "
          "logical_bytes, unique_bytes, encrypted_bytes) "
          "SELECT '00000000-0000-0000-0000-00000000000a', v.name, 'full', 'complete', 'm', v.logical, 0, v.sealed "
          "FROM (VALUES " + rows + ") v(name, logical, sealed)");
  db.Rows("UPDATE backups b SET parent_backup_id = p.id FROM (VALUES " + parents +
          ") v(name, parent) JOIN backups p ON p.backup_id_in_repository = v.parent "
          "WHERE b.backup_id_in_repository = v.name");
  const std::vector<std::string> reference = db.Rows(kWalkUpReference);
  ASSERT_EQ(reference, expected) << "the reference does not read the table as written";

  ASSERT_NO_FATAL_FAILURE(MigrateBackfill(conninfo()));
  EXPECT_EQ(db.Rows("SELECT backup_id_in_repository FROM backups WHERE encrypted ORDER BY 1"), reference);
}

// An unchanged source backed up hourly makes a run of thousands of backups that read nothing,
// and many backups may share one parent. The backfill over tens of thousands of either finishes
// within the test run's budget (the walk up never finished on the long chain).
TEST_F(EncryptionBackfillTest, FinishesOnALongChainAndAWideFan) {
  constexpr int kBackups = 20000;
  const struct {
    const char* shape;
    const char* parent;  // SQL for the parent's number of backup i
    const char* reads;   // SQL: whether backup i read something
    const char* encrypted_expected;
  } shapes[] = {
      // Encrypted at the start, plain from the middle on.
      {"chain", "i - 1", "i IN (1, 10001)", "10000"},
      {"fan", "1", "i = 1", "20000"},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.shape);
    auto created = vantrel::testing::CreateTestDatabase(true);
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    const std::string conninfo = *created;
    struct Dropped {
      std::string conninfo;
      ~Dropped() { (void)vantrel::testing::DropTestDatabase(conninfo); }
    } dropped{conninfo};
    ASSERT_NO_FATAL_FAILURE(MigrateToBeforeBackfill(conninfo));
    {
      Connection db(conninfo);
      ASSERT_TRUE(db.Ok()) << db.Error();
      const std::string id = "('00000000-0000-0000-0000-' || lpad(to_hex(i), 12, '0'))::uuid";
      db.Rows("INSERT INTO backups (id, repository_id, backup_id_in_repository, backup_type, status, manifest_ref, "
              "logical_bytes, unique_bytes, encrypted_bytes) "
              "SELECT " + id + ", '00000000-0000-0000-0000-00000000000a', 'b' || i, 'full', 'complete', 'm', "
              "CASE WHEN " + shape.reads + " THEN 100 ELSE 0 END, 0, "
              "CASE WHEN i = 1 THEN 100 ELSE 0 END "
              "FROM generate_series(1, " + std::to_string(kBackups) + ") i");
      // Set in place afterwards, as a backup's row is updated over its life.
      db.Rows("UPDATE backups SET parent_backup_id = ('00000000-0000-0000-0000-' || lpad(to_hex(" +
              std::string(shape.parent) + "), 12, '0'))::uuid "
              "FROM generate_series(2, " + std::to_string(kBackups) + ") i WHERE id = " + id);
      db.Rows("ANALYZE backups");
      ASSERT_NO_FATAL_FAILURE(MigrateBackfill(conninfo));
      EXPECT_EQ(db.Value("SELECT count(*) FILTER (WHERE encrypted) FROM backups"), shape.encrypted_expected);
    }
  }
}

// The chart totals of migration 17 cover the rows that were there before it, and running the
// file a second time rebuilds the same totals rather than adding them twice.
TEST_F(MigrationRoundTripTest, ChartTotalsAreBackfilledAndTheFileCanRunAgain) {
  const vantrel::Context ctx = vantrel::Context::Background();
  ASSERT_TRUE(vantrel::database::MigrateUp(ctx, conninfo(), 16).has_value());
  Connection db(conninfo());
  ASSERT_TRUE(db.Ok()) << db.Error();
  db.Rows(R"sql(
INSERT INTO repositories (id, name, location) VALUES ('00000000-0000-0000-0000-00000000000a', 'r', '/r');
INSERT INTO backup_jobs (id, name, schedule_type, repository_id)
VALUES ('00000000-0000-0000-0000-00000000000b', 'j', 'manual', '00000000-0000-0000-0000-00000000000a');
INSERT INTO backup_job_runs (job_id, status, started_at, completed_at, bytes_processed, correlation_id)
SELECT '00000000-0000-0000-0000-00000000000b', s, '2024-03-01 10:00:00+00',
       '2024-03-01 10:59:30.5+00'::timestamptz + i * interval '20 seconds', 100, gen_random_uuid()
FROM generate_series(0, 2) i, (VALUES ('succeeded'), ('failed'), ('cancelled')) v(s);
INSERT INTO backups (id, repository_id, backup_id_in_repository, backup_type, status, manifest_ref, completed_at,
                     logical_bytes, unique_bytes)
VALUES ('00000000-0000-0000-0000-00000000000c', '00000000-0000-0000-0000-00000000000a', 'b', 'full', 'complete', 'm',
        '2024-03-01 10:00:00+00', 10, 4);
INSERT INTO verification_jobs (backup_id, verification_type, status, result, completed_at, correlation_id)
VALUES ('00000000-0000-0000-0000-00000000000c', 'manifest', 'completed', 'clean', '2024-03-01 10:00:00+00',
        gen_random_uuid());
)sql");
  ASSERT_TRUE(vantrel::database::MigrateUp(ctx, conninfo(), 1).has_value());
  const std::vector<std::string> totals = {
      "60|2024-03-01 10:59:00|2|2|2|200",
      "60|2024-03-01 11:00:00|1|1|1|100",
      "3600|2024-03-01 10:00:00|2|2|2|200",
      "3600|2024-03-01 11:00:00|1|1|1|100",
  };
  const std::string runs =
      "SELECT span_seconds, slot_start AT TIME ZONE 'UTC', succeeded, failed, timed, bytes_processed "
      "FROM backup_run_chart_slots "
      "ORDER BY 1, 2";
  EXPECT_EQ(db.Rows(runs), totals);
  EXPECT_EQ(db.Rows("SELECT span_seconds, backups, unique_bytes, logical_bytes FROM backup_savings_chart_slots "
                    "ORDER BY 1"),
            (std::vector<std::string>{"60|1|4|10", "3600|1|4|10"}));
  EXPECT_EQ(db.Rows("SELECT span_seconds, jobs, clean FROM verification_chart_slots ORDER BY 1"),
            (std::vector<std::string>{"60|1|1", "3600|1|1"}));

  const auto& migrations = vantrel::database::EmbeddedMigrations();
  const auto totalsFile = std::find_if(migrations.begin(), migrations.end(), [](const auto& m) { return m.version == 17; });
  ASSERT_NE(totalsFile, migrations.end());
  db.Rows("BEGIN; " + totalsFile->up_sql + "; COMMIT");
  EXPECT_EQ(db.Rows(runs), totals);
  EXPECT_EQ(db.Rows("SELECT count(*) FROM backup_savings_chart_slots"), std::vector<std::string>{"2"});
}

class SchemaTest : public vantrel::testing::DatabaseTest {
 protected:
  void SetUp() override {
    vantrel::testing::DatabaseTest::SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    db_ = std::make_unique<Connection>(conninfo());
    ASSERT_TRUE(db_->Ok()) << db_->Error();
  }

  Connection& db() { return *db_; }

  // Runs a statement that must fail and returns its result for inspection.
  Result ExpectFailure(const std::string& sql) {
    Result result = db().Exec(sql);
    EXPECT_EQ(PQresultStatus(result.get()), PGRES_FATAL_ERROR) << sql;
    return result;
  }

 private:
  std::unique_ptr<Connection> db_;
};

TEST_F(SchemaTest, SeedsTheFullCatalogueAndTheSevenSystemRolesButNoAccount) {
  const std::vector<std::string> expected_permissions{
      "agents.enroll",       "agents.read",       "agents.write",
      "alerts.read",         "alerts.write",      "audit.read",
      "backups.delete",      "backups.read",      "immutability.manage",
      "jobs.read",           "jobs.run",          "jobs.write",
      "maintenance_windows.write",                "monitoring.read",
      "providers.read",      "providers.write",   "reports.read",
      "repositories.read",   "repositories.write", "restores.execute",
      "restores.overwrite",  "restores.read",     "retention.write",
      "roles.read",          "roles.write",       "security.read",
      "security.write",      "settings.read",     "settings.write",
      "users.read",          "users.write",       "verification.read",
      "verification.restore_test",                "verification.write"};
  EXPECT_EQ(db().Rows("SELECT name FROM permissions ORDER BY name COLLATE \"C\""), expected_permissions);

  std::map<std::string, int> grants;
  for (const std::string& row :
       db().Rows("SELECT r.name, count(rp.permission_id), r.is_system FROM roles r "
                 "LEFT JOIN role_permissions rp ON rp.role_id = r.id GROUP BY r.id")) {
    const size_t first = row.find('|');
    const size_t second = row.rfind('|');
    EXPECT_EQ(row.substr(second + 1), "t") << row << " is not a system role";
    grants[row.substr(0, first)] = std::stoi(row.substr(first + 1, second - first - 1));
  }
  const std::map<std::string, int> expected_grants{
      {"viewer", 10},  {"backup_operator", 15},   {"restore_operator", 11},
      {"security_administrator", 12},             {"infrastructure_administrator", 17},
      {"auditor", 11}, {"super_administrator", 34}};
  EXPECT_EQ(grants, expected_grants);

  EXPECT_EQ(db().Value("SELECT count(*) FROM users"), "0");
}

TEST_F(SchemaTest, AuditEventsRefuseUpdateAndDelete) {
  const std::string message = "Auditereignisse duerfen nicht veraendert oder geloescht werden (append-only).";
  db().Rows(
      "INSERT INTO users (id, username) VALUES ('6f1c4a2e-0000-4000-8000-000000000001', 'pruefer');"
      "INSERT INTO audit_events (user_id, actor_username, action, result) "
      "VALUES ('6f1c4a2e-0000-4000-8000-000000000001', 'pruefer', 'USER_LOGIN', 'success')");

  Result update = ExpectFailure("UPDATE audit_events SET action = 'ANDERS'");
  EXPECT_EQ(ErrorField(update, PG_DIAG_MESSAGE_PRIMARY), message);
  Result remove = ExpectFailure("DELETE FROM audit_events");
  EXPECT_EQ(ErrorField(remove, PG_DIAG_MESSAGE_PRIMARY), message);
  // ON DELETE SET NULL would rewrite the trail, so a user named in it cannot be hard-deleted.
  Result user = ExpectFailure("DELETE FROM users WHERE username = 'pruefer'");
  EXPECT_EQ(ErrorField(user, PG_DIAG_MESSAGE_PRIMARY), message);

  EXPECT_EQ(db().Value("SELECT action || '|' || user_id FROM audit_events"),
            "USER_LOGIN|6f1c4a2e-0000-4000-8000-000000000001");

  Result invalid = ExpectFailure("INSERT INTO audit_events (action, result) VALUES ('X', 'ok')");
  EXPECT_EQ(ErrorField(invalid, PG_DIAG_CONSTRAINT_NAME), "audit_events_result_valid");
}

TEST_F(SchemaTest, ConstraintsTheStoresRecogniseByNameExist) {
  for (const char* name : {"users_username_key", "repositories_name_key", "backups_repository_unique",
                           "user_mfa_methods_unique_per_type"}) {
    EXPECT_EQ(db().Value(std::string("SELECT contype FROM pg_constraint WHERE conname = '") + name + "'"), "u")
        << name;
  }
  // Unique over every row, by the digest of a text that can be longer than an index entry.
  for (const char* name : {"users_email_key", "repositories_location_key", "backup_job_sources_unique"}) {
    EXPECT_EQ(db().Value(std::string("SELECT i.indisunique::text || '|' || (i.indpred IS NOT NULL)::text "
                                     "FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                                     "WHERE c.relname = '") + name + "'"),
              "true|false")
        << name;
  }
  // Partial unique indexes: one active row per key, however many finished ones.
  for (const char* name : {"backup_job_runs_single_active_idx", "restore_jobs_single_active_target_idx",
                           "restore_jobs_held_target_idx", "restore_sessions_single_active_idx",
                           "verification_jobs_single_active_idx", "agent_tasks_single_active_idx", "alerts_single_open_idx",
                           "notification_deliveries_once_idx"}) {
    EXPECT_EQ(db().Value(std::string("SELECT i.indisunique::text || '|' || (i.indpred IS NOT NULL)::text "
                                     "FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                                     "WHERE c.relname = '") + name + "'"),
              "true|true")
        << name;
  }
}

TEST_F(SchemaTest, DuplicatesAreRefusedUnderTheNamesTheStoresExpect) {
  db().Rows(
      "INSERT INTO users (username, email) VALUES ('anna', 'anna@example.org');"
      "INSERT INTO repositories (id, name, location) "
      "VALUES ('6f1c4a2e-0000-4000-8000-0000000000a1', 'haupt', '/srv/backup');"
      "INSERT INTO backup_jobs (id, name, schedule_type, repository_id) "
      "VALUES ('6f1c4a2e-0000-4000-8000-0000000000b1', 'taeglich', 'daily', "
      "        '6f1c4a2e-0000-4000-8000-0000000000a1');"
      "INSERT INTO backup_job_runs (job_id, correlation_id) "
      "VALUES ('6f1c4a2e-0000-4000-8000-0000000000b1', gen_random_uuid())");

  const struct {
    const char* sql;
    const char* constraint;
  } cases[] = {
      {"INSERT INTO users (username, email) VALUES ('anna', 'andere@example.org')", "users_username_key"},
      {"INSERT INTO users (username, email) VALUES ('berta', 'anna@example.org')", "users_email_key"},
      {"INSERT INTO repositories (name, location) VALUES ('haupt', '/srv/anderswo')", "repositories_name_key"},
      {"INSERT INTO repositories (name, location) VALUES ('zweit', '/srv/backup')", "repositories_location_key"},
      {"INSERT INTO backup_job_runs (job_id, trigger, correlation_id) "
       "VALUES ('6f1c4a2e-0000-4000-8000-0000000000b1', 'manual', gen_random_uuid())",
       "backup_job_runs_single_active_idx"},
  };
  for (const auto& c : cases) {
    Result result = ExpectFailure(c.sql);
    EXPECT_EQ(ErrorField(result, PG_DIAG_SQLSTATE), "23505") << c.sql;
    EXPECT_EQ(ErrorField(result, PG_DIAG_CONSTRAINT_NAME), c.constraint) << c.sql;
  }

  // A location differing only by a trailing slash is another location.
  db().Rows("INSERT INTO repositories (name, location) VALUES ('zweit', '/srv/backup/')");
  // Once the active run has finished, the job may have a new one.
  db().Rows("UPDATE backup_job_runs SET status = 'succeeded', completed_at = now();"
            "INSERT INTO backup_job_runs (job_id, trigger, correlation_id) "
            "VALUES ('6f1c4a2e-0000-4000-8000-0000000000b1', 'manual', gen_random_uuid())");
  EXPECT_EQ(db().Value("SELECT count(*) FROM backup_job_runs"), "2");
}

// Texts a caller chooses can be longer than a B-tree entry holds (about 2.7 kB). Each index over
// such a text takes one of 4,000 random bytes, which PostgreSQL cannot compress below that, the
// unique ones still refuse a second row with the same text under the name the stores expect, and
// the lookups by such a text still go through their index.
TEST_F(SchemaTest, IndexesOverCallersTextsHoldTextsLongerThanAnIndexEntry) {
  std::mt19937 random(49);
  auto longText = [&] {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out = "/";
    for (int i = 0; i < 4000; ++i) out += kAlphabet[random() % kAlphabet.size()];
    return out;
  };
  const std::string email = longText(), location = longText(), source = longText(), target = longText(),
                    real = longText();
  db().Rows(
      "INSERT INTO repositories (id, name, location) VALUES ('6f1c4a2e-0000-4000-8000-0000000000a1', 'haupt', '/r');"
      "INSERT INTO backup_jobs (id, name, schedule_type, repository_id) "
      "VALUES ('6f1c4a2e-0000-4000-8000-0000000000b1', 'taeglich', 'daily', '6f1c4a2e-0000-4000-8000-0000000000a1');"
      "INSERT INTO backups (id, repository_id, backup_id_in_repository, backup_type, manifest_ref) "
      "VALUES ('6f1c4a2e-0000-4000-8000-0000000000c1', '6f1c4a2e-0000-4000-8000-0000000000a1', 'b', 'full', 'm')");
  auto restore = [](const std::string& ref, const std::string& realPath) {
    return "INSERT INTO restore_jobs (backup_id, source_type, target_type, target_ref, target_real_path, "
           "correlation_id) VALUES ('6f1c4a2e-0000-4000-8000-0000000000c1', 'filesystem', 'filesystem', '" +
           ref + "', " + (realPath.empty() ? "NULL" : "'" + realPath + "'") + ", gen_random_uuid())";
  };
  const struct {
    std::string first, second;  // second empty: the index is no unique one
    const char* index;
  } cases[] = {
      {"INSERT INTO users (username, email) VALUES ('anna', '" + email + "')",
       "INSERT INTO users (username, email) VALUES ('berta', '" + email + "')", "users_email_key"},
      {"INSERT INTO repositories (name, location) VALUES ('fern', '" + location + "')",
       "INSERT INTO repositories (name, location) VALUES ('fern-zwei', '" + location + "')",
       "repositories_location_key"},
      {"INSERT INTO backup_job_sources (job_id, source_type, source_id) VALUES "
       "('6f1c4a2e-0000-4000-8000-0000000000b1', 'filesystem', '" + source + "')",
       "INSERT INTO backup_job_sources (job_id, source_type, source_id) VALUES "
       "('6f1c4a2e-0000-4000-8000-0000000000b1', 'filesystem', '" + source + "')",
       "backup_job_sources_unique"},
      {"INSERT INTO backup_chains (source_reference, repository_id) VALUES ('filesystem:" + source +
           "', '6f1c4a2e-0000-4000-8000-0000000000a1')",
       "", "backup_chains_source_idx"},
      {restore(target, ""), restore(target, ""), "restore_jobs_single_active_target_idx"},
      {restore("/eins", real), restore("/zwei", real), "restore_jobs_held_target_idx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    Result first = db().Exec(c.first);
    EXPECT_EQ(PQresultStatus(first.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(first.get());
    if (c.second.empty()) continue;
    Result second = ExpectFailure(c.second);
    EXPECT_EQ(ErrorField(second, PG_DIAG_SQLSTATE), "23505");
    EXPECT_EQ(ErrorField(second, PG_DIAG_CONSTRAINT_NAME), c.index);
  }

  // The chain of a source is looked up by its text, as the catalog sends it, through the index.
  db().Rows("SET enable_seqscan = off");
  bool chainIndexUsed = false;
  for (const std::string& line :
       db().Rows("EXPLAIN SELECT id FROM backup_chains WHERE source_reference = 'filesystem:" + source +
                 "' AND repository_id = '6f1c4a2e-0000-4000-8000-0000000000a1' AND status = 'active' "
                 "ORDER BY created_at DESC LIMIT 1")) {
    chainIndexUsed = chainIndexUsed || line.find("backup_chains_source_idx") != std::string::npos;
  }
  EXPECT_TRUE(chainIndexUsed);
}

}  // namespace
