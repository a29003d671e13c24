#include "database/schema.h"

#include <algorithm>
#include <set>

#include "core/encoding.h"
#include "database/conn.h"
#include "database/migrator.h"

namespace vantrel::database {

namespace {

constexpr Duration kStatementAllowance = std::chrono::seconds(15);

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Opening the embedded set: the versions must be distinct.
Status CheckMigrations(const std::vector<Migration>& migrations) {
  std::set<int64_t> seen;
  for (const auto& m : migrations) {
    if (!seen.insert(m.version).second) {
      return Fail(Errorf("die eingebetteten Migrationen konnten nicht gelesen werden: {}",
                         Error(fmt::format("duplicate migration version {}", m.version))));
    }
  }
  return Ok();
}

Result<int64_t> LatestAvailableVersion(const std::vector<Migration>& migrations) {
  VANTREL_TRY(CheckMigrations(migrations));
  if (migrations.empty()) {
    return Fail(Errorf("es sind keine Migrationen eingebettet: {}", Error("keine Migrationsdatei gefunden")));
  }
  int64_t newest = migrations.front().version;
  for (const auto& m : migrations) newest = std::max(newest, m.version);
  return newest;
}

// The cause's text with the password cleaned out, keeping the cause for Is() and As().
Error Redacted(const std::string& conninfo, std::string_view prefix, const Error& cause) {
  return Error::Wrapping(std::string(prefix) + RedactPasswordInText(conninfo, cause.Message()), {cause});
}

}  // namespace

std::string RedactPasswordInText(const std::string& connection_string, const std::string& message) {
  auto password = ConnectionPassword(connection_string);
  if (!password) return message;
  std::string out = message;
  ReplaceAll(out, *password, "***");
  ReplaceAll(out, PercentEncode(*password, "", true), "***");
  return out;
}

Result<SchemaState> CurrentState(const Context& ctx, const std::vector<Migration>& migrations,
                                 const std::string& connection_string, std::optional<Duration> connect_timeout) {
  VANTREL_TRY(CheckMigrations(migrations));
  if (auto st = ValidateConnectionString(connection_string); !st) {
    return Fail(Redacted(connection_string,
                         "die Datenbankverbindung für den Migrationslauf konnte nicht geöffnet werden: ", st.error()));
  }
  // Start-up must not hang here: connecting, waiting for a running migrator and the few
  // statements each get their share of one overall limit.
  auto [cctx, cancel] = WithTimeout(
      ctx, EffectiveConnectTimeout(connection_string, connect_timeout) + kMigrationLockWait + kStatementAllowance);
  auto prepare = [&]() -> Result<std::unique_ptr<detail::Migrator>> {
    VANTREL_ASSIGN_OR_RETURN(auto m, detail::Migrator::Open(cctx, connection_string, connect_timeout));
    VANTREL_TRY(m->Lock(cctx, kMigrationLockWait));
    VANTREL_TRY(m->EnsureVersionTable(cctx));
    m->Unlock();
    return m;
  };
  auto migrator = prepare();
  if (!migrator) {
    cancel();
    return Fail(Redacted(connection_string, "der Migrationslauf konnte nicht vorbereitet werden: ", migrator.error()));
  }
  auto row = (*migrator)->ReadVersion(cctx);
  cancel();
  if (!row) return Fail(Errorf("der Migrationsstand konnte nicht gelesen werden: {}", row.error()));
  SchemaState out;
  out.present = row->present;
  out.dirty = row->dirty;
  out.version = static_cast<uint64_t>(row->version);
  return out;
}

Status VerifySchemaIsUpToDate(const Context& ctx, const std::vector<Migration>& migrations,
                              const std::string& connection_string, std::optional<Duration> connect_timeout) {
  VANTREL_ASSIGN_OR_RETURN(SchemaState state, CurrentState(ctx, migrations, connection_string, connect_timeout));
  if (state.dirty) {
    return Fail(Errorf("das Datenbankschema ist in einem unklaren Zustand (Version {}, abgebrochene Migration). "
                       "Bitte den Migrationslauf prüfen und mit 'vantrel-migrate status' den Zustand klären",
                       state.version));
  }
  if (!state.present) {
    return Fail(Error("die Datenbank enthält noch kein Vantrel-Schema. Bitte zuerst 'vantrel-migrate up' ausführen"));
  }
  VANTREL_ASSIGN_OR_RETURN(int64_t expected, LatestAvailableVersion(migrations));
  if (state.version == static_cast<uint64_t>(expected)) return Ok();
  return Fail(Errorf("das Datenbankschema hat Version {}, diese Programmversion erwartet {}. "
                     "Bitte 'vantrel-migrate up' ausführen",
                     state.version, expected));
}

}  // namespace vantrel::database
