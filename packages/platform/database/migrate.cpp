/*
 * Applies the embedded migrations under a session advisory lock and keeps at most one bookkeeping
 * row in schema_migrations. Prepare opens a dedicated connection, takes the lock, makes sure the
 * table exists, and refuses a dirty or unknown version. MigrateUp and MigrateDown mark each step
 * dirty, run its SQL in a transaction, then mark it clean. ReadMigrationStatus only reads: it
 * takes no lock and creates no table.
 */
#include "database/migrate.h"

#include <algorithm>
#include <array>

#include "database/migrator.h"

namespace vantrel::database {

namespace detail {

namespace {
// Table-driven checksum. The 256-entry table is built once, on the first call.
uint32_t Crc32(std::string_view data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : data) crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}
}  // namespace

// NUL separators keep the parts apart, so "ab"+"c" and "a"+"bc" give different keys. The product
// wraps in 32-bit unsigned arithmetic and is widened without sign, so the id lies in 0..2^32-1.
// The same database and schema always give the same id.
int64_t MigrationLockID(const std::string& database, const std::string& schema) {
  std::string key = schema;
  key += '\0';
  key += "schema_migrations";
  key += '\0';
  key += database;
  const uint32_t salted = Crc32(key) * 1486364155u;
  return static_cast<int64_t>(salted);
}

Result<std::unique_ptr<Migrator>> Migrator::Open(const Context& ctx, const std::string& conninfo,
                                                 std::optional<Duration> connect_timeout) {
  VANTREL_ASSIGN_OR_RETURN(auto conn, Dial(ctx, conninfo, connect_timeout));
  VANTREL_ASSIGN_OR_RETURN(Row row, conn->QueryRow(ctx, "SELECT current_database(), current_schema()"));
  VANTREL_ASSIGN_OR_RETURN(auto database, row.Get<std::string>(0));
  // current_schema() is NULL when search_path names no existing schema.
  VANTREL_ASSIGN_OR_RETURN(auto schema, row.Get<std::optional<std::string>>(1));
  if (!schema) return Fail(Error("no schema is selected (search_path is empty)"));
  const int64_t id = MigrationLockID(database, *schema);
  return std::unique_ptr<Migrator>(new Migrator(std::move(conn), id));
}

Migrator::~Migrator() { Unlock(); }

// The deadline is checked after each attempt, so even a zero wait tries once. Between attempts it
// waits 50ms, and it returns ctx's error if ctx ends first.
Status Migrator::Lock(const Context& ctx, Duration wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    VANTREL_ASSIGN_OR_RETURN(Row row, conn_->QueryRow(ctx, "SELECT pg_try_advisory_lock($1)", lock_id_));
    VANTREL_ASSIGN_OR_RETURN(bool got, row.Get<bool>(0));
    if (got) {
      locked_ = true;
      return Ok();
    }
    if (std::chrono::steady_clock::now() >= until) {
      return Fail(Errorf("die Migrationssperre wurde nicht innerhalb von {} frei; läuft gerade eine Migration?",
                         FormatDuration(wait)));
    }
    if (!ctx.Wait(std::chrono::milliseconds(50))) return Fail(*ctx.Err());
  }
}

// locked_ is cleared first, so a second call, such as the destructor after an explicit Unlock,
// does nothing. The unlock uses its own 5-second context so it runs even after the caller's ctx
// has ended, and its result is ignored.
void Migrator::Unlock() {
  if (!locked_) return;
  locked_ = false;
  if (!conn_->IsUsable()) return;  // the session and its lock are gone already
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  (void)conn_->Exec(ctx, "SELECT pg_advisory_unlock($1)", lock_id_);
  cancel();
}

// to_regclass resolves the name through search_path and yields NULL when no such table exists.
Result<bool> Migrator::VersionTableExists(const Context& ctx) {
  VANTREL_ASSIGN_OR_RETURN(Row row, conn_->QueryRow(ctx, "SELECT to_regclass('schema_migrations') IS NOT NULL"));
  return row.Get<bool>(0);
}

Status Migrator::EnsureVersionTable(const Context& ctx) {
  // Looked up first, so that a role without CREATE can still read an existing table.
  VANTREL_ASSIGN_OR_RETURN(bool exists, VersionTableExists(ctx));
  if (exists) return Ok();
  VANTREL_TRY(conn_->Exec(ctx,
                          "CREATE TABLE IF NOT EXISTS schema_migrations "
                          "(version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)"));
  return Ok();
}

Result<BookkeepingRow> Migrator::ReadVersion(const Context& ctx) {
  VANTREL_ASSIGN_OR_RETURN(Rows rows, conn_->Query(ctx, "SELECT version, dirty FROM schema_migrations LIMIT 1"));
  BookkeepingRow out;
  // An empty table means no version is recorded, and present stays false.
  if (rows.empty()) return out;
  VANTREL_TRY(rows.front().Scan(out.version, out.dirty));
  out.present = true;
  return out;
}

// The whole change is one statement string run on the connection. Version 0 clean leaves the table
// empty, which ReadVersion reads back as version 0. For example, SetVersion(0, false) sends
// "BEGIN; DELETE FROM schema_migrations; COMMIT;".
Status Migrator::SetVersion(const Context& ctx, int64_t version, bool dirty) {
  std::string sql = "BEGIN; DELETE FROM schema_migrations;";
  if (version > 0 || dirty) {
    sql += " INSERT INTO schema_migrations (version, dirty) VALUES (" + std::to_string(version) + ", " +
           (dirty ? "true" : "false") + ");";
  }
  sql += " COMMIT;";
  auto rows = conn_->Run(ctx, sql, {});
  if (!rows) {
    // Rolls back only when the failure left the session inside a transaction.
    if (conn_->InTransaction()) (void)conn_->Exec(ctx, "ROLLBACK");
    return Fail(rows.error());
  }
  return Ok();
}

Status Migrator::RunInTransaction(const Context& ctx, const std::string& sql) {
  VANTREL_TRY(conn_->Exec(ctx, "BEGIN"));
  auto ran = conn_->Exec(ctx, sql);
  if (!ran) {
    if (conn_->InTransaction()) (void)conn_->Exec(ctx, "ROLLBACK");
    return Fail(ran.error());
  }
  // COMMIT goes through Query so its command tag can be read. The server answers ROLLBACK when a
  // statement inside the transaction had failed.
  VANTREL_ASSIGN_OR_RETURN(Rows rows, conn_->Query(ctx, "COMMIT"));
  if (rows.CommandTag() == "ROLLBACK") return Fail(ErrTxCommitRollback);
  return Ok();
}

}  // namespace detail

const std::vector<Migration>& EmbeddedMigrations() {
  // Sorted once by ascending version. NewestMigrationVersion and MigrateDown's reverse walk rely
  // on that order.
  static const std::vector<Migration> migrations = [] {
    auto m = detail::GeneratedMigrations();
    std::sort(m.begin(), m.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
    return m;
  }();
  return migrations;
}

int64_t NewestMigrationVersion() {
  const auto& m = EmbeddedMigrations();
  return m.empty() ? 0 : m.back().version;
}

namespace {

using detail::Migrator;

// Opens the migrator, takes the lock and reads the current clean version.
Result<std::pair<std::unique_ptr<Migrator>, int64_t>> Prepare(const Context& ctx, const std::string& conninfo) {
  VANTREL_ASSIGN_OR_RETURN(auto m, Migrator::Open(ctx, conninfo));
  VANTREL_TRY(m->Lock(ctx, kMigrationLockWait));
  VANTREL_TRY(m->EnsureVersionTable(ctx));
  VANTREL_ASSIGN_OR_RETURN(auto row, m->ReadVersion(ctx));
  // Dirty means an earlier run stopped between its dirty and clean marks.
  if (row.dirty) {
    return Fail(Errorf("die Datenbank steht auf der abgebrochenen Migration {} (dirty); Schema prüfen, von Hand "
                       "berichtigen und den Eintrag in schema_migrations korrigieren",
                       row.version));
  }
  // Version 0 means no migration has been applied, so there is nothing to look up.
  if (row.version != 0) {
    const auto& all = EmbeddedMigrations();
    bool known = std::any_of(all.begin(), all.end(), [&](const Migration& x) { return x.version == row.version; });
    if (!known) {
      return Fail(Errorf("die Datenbank hat Version {}, die unter den eingebetteten Migrationen fehlt", row.version));
    }
  }
  return std::make_pair(std::move(m), row.version);
}

Error MigrationFailed(const Migration& m, std::string_view direction, const Error& cause) {
  return Errorf("Migration {} ({}, {}) ist fehlgeschlagen: {}", m.version, m.title, direction, cause);
}

}  // namespace

// An empty steps runs every pending migration, and steps 0 runs none.
Status MigrateUp(const Context& ctx, const std::string& conninfo, std::optional<int64_t> steps) {
  VANTREL_ASSIGN_OR_RETURN(auto prepared, Prepare(ctx, conninfo));
  auto& [m, current] = prepared;
  int64_t done = 0;
  for (const Migration& mig : EmbeddedMigrations()) {
    if (mig.version <= current) continue;
    if (steps && done >= *steps) break;
    // The dirty mark goes in before the SQL runs. A run that stops before the clean mark leaves a
    // dirty row, which Prepare then refuses.
    VANTREL_TRY(m->SetVersion(ctx, mig.version, true));
    if (auto st = m->RunInTransaction(ctx, mig.up_sql); !st) return Fail(MigrationFailed(mig, "up", st.error()));
    VANTREL_TRY(m->SetVersion(ctx, mig.version, false));
    ++done;
  }
  return Ok();
}

Status MigrateDown(const Context& ctx, const std::string& conninfo, std::optional<int64_t> steps) {
  VANTREL_ASSIGN_OR_RETURN(auto prepared, Prepare(ctx, conninfo));
  auto& [m, current] = prepared;
  const auto& all = EmbeddedMigrations();
  int64_t done = 0;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->version > current) continue;
    if (steps && done >= *steps) break;
    // The target is the next-older migration's version, or 0 past the oldest. For example, with
    // versions 1, 2, 3 and current 3, the first step runs 3's down_sql and records 2.
    const int64_t target = std::next(it) == all.rend() ? 0 : std::next(it)->version;
    VANTREL_TRY(m->SetVersion(ctx, target, true));
    if (auto st = m->RunInTransaction(ctx, it->down_sql); !st) return Fail(MigrationFailed(*it, "down", st.error()));
    VANTREL_TRY(m->SetVersion(ctx, target, false));
    ++done;
  }
  return Ok();
}

// A missing table reads as version 0, clean, with no row present.
Result<MigrationStatus> ReadMigrationStatus(const Context& ctx, const std::string& conninfo) {
  VANTREL_ASSIGN_OR_RETURN(auto m, Migrator::Open(ctx, conninfo));
  VANTREL_ASSIGN_OR_RETURN(bool exists, m->VersionTableExists(ctx));
  if (!exists) return MigrationStatus{0, false, false};
  VANTREL_ASSIGN_OR_RETURN(auto row, m->ReadVersion(ctx));
  return MigrationStatus{row.version, row.dirty, row.present};
}

}  // namespace vantrel::database
