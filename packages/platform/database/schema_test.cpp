#include <gtest/gtest.h>

#include "database/conn.h"
#include "database/migrate.h"
#include "database/schema.h"
#include "testing/loopback_port.h"
#include "testing/pg_harness.h"

namespace vantrel::database {
namespace {

class SchemaCheckTest : public vantrel::testing::DatabaseTest {
 protected:
  bool WantEmptyDatabase() const override { return true; }
  std::string Check(const std::vector<Migration>& migrations = EmbeddedMigrations()) {
    auto st = VerifySchemaIsUpToDate(ctx, migrations, conninfo());
    return st ? "" : st.error().Message();
  }
  void Exec(const std::string& sql) {
    auto conn = Dial(ctx, conninfo());
    ASSERT_TRUE(conn);
    auto r = (*conn)->Exec(ctx, sql);
    ASSERT_TRUE(r) << r.error().Message();
  }
  Context ctx = Context::Background();
};

std::string VersionMessage(int64_t have, int64_t want) {
  return fmt::format(
      "das Datenbankschema hat Version {}, diese Programmversion erwartet {}. Bitte 'vantrel-migrate up' ausführen",
      have, want);
}

TEST_F(SchemaCheckTest, MessagesForEachState) {
  const int64_t newest = NewestMigrationVersion();
  ASSERT_GE(newest, 2);

  EXPECT_EQ(Check(), "die Datenbank enthält noch kein Vantrel-Schema. Bitte zuerst 'vantrel-migrate up' ausführen");
  // The check left the empty bookkeeping table behind.
  auto s = ReadMigrationStatus(ctx, conninfo());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->initialized);
  Exec("SELECT 1 FROM schema_migrations");

  ASSERT_TRUE(MigrateUp(ctx, conninfo(), newest - 1));
  EXPECT_EQ(Check(), VersionMessage(newest - 1, newest));

  ASSERT_TRUE(MigrateUp(ctx, conninfo()));
  EXPECT_EQ(Check(), "");
  auto state = CurrentState(ctx, EmbeddedMigrations(), conninfo());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->version, static_cast<uint64_t>(newest));
  EXPECT_TRUE(state->present);
  EXPECT_FALSE(state->dirty);

  Exec(fmt::format("UPDATE schema_migrations SET version = {}", newest + 1));
  EXPECT_EQ(Check(), VersionMessage(newest + 1, newest));

  // Dirty wins over any version comparison.
  Exec(fmt::format("UPDATE schema_migrations SET version = {}, dirty = true", newest));
  EXPECT_EQ(Check(), fmt::format("das Datenbankschema ist in einem unklaren Zustand (Version {}, abgebrochene "
                                 "Migration). Bitte den Migrationslauf prüfen und mit 'vantrel-migrate status' den "
                                 "Zustand klären",
                                 newest));

  Exec("UPDATE schema_migrations SET dirty = false");
  EXPECT_EQ(Check({}).rfind("es sind keine Migrationen eingebettet: ", 0), 0u) << Check({});
  std::vector<Migration> twice = {Migration{1, "a", "", ""}, Migration{1, "b", "", ""}};
  EXPECT_EQ(Check(twice).rfind("die eingebetteten Migrationen konnten nicht gelesen werden: ", 0), 0u);
}

TEST(SchemaCheckOffline, UnreachableDatabaseFailsWithoutPassword) {
  vantrel::testing::LoopbackPort refusing(vantrel::testing::LoopbackPort::kRefusing);
  const int port = refusing.port();
  const std::string conninfo =
      fmt::format("postgres://vantrel:geheim%20wort@127.0.0.1:{}/vantrel?connect_timeout=1&sslmode=disable", port);
  auto st = VerifySchemaIsUpToDate(Context::Background(), EmbeddedMigrations(), conninfo);
  ASSERT_FALSE(st);
  const std::string msg = st.error().Message();
  EXPECT_EQ(msg.rfind("der Migrationslauf konnte nicht vorbereitet werden: ", 0), 0u) << msg;
  EXPECT_TRUE(IsDatabaseUnavailable(st.error()));
  EXPECT_EQ(msg.find("geheim"), std::string::npos) << msg;

  auto bad = VerifySchemaIsUpToDate(Context::Background(), EmbeddedMigrations(), "postgres://u:geheim@[::1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind(
                "die Datenbankverbindung für den Migrationslauf konnte nicht geöffnet werden: ", 0),
            0u)
      << bad.error().Message();
}

TEST(RedactPasswordTest, ReplacesPlainAndEscapedForms) {
  struct Case {
    std::string conninfo, message, want;
  };
  const Case cases[] = {
      {"postgres://u:p%40ss@h/db", "auth p@ss and p%40ss failed", "auth *** and *** failed"},
      {"postgres://u:a%20b@h/db", "pw 'a b' or a+b", "pw '***' or ***"},
      {"host=h password='s3cr:t'", "s3cr:t then s3cr%3At", "*** then ***"},
      {"postgres://u@h/db", "no p@ss here", "no p@ss here"},
      {"postgres://u:@h/db", "empty password", "empty password"},
      {"postgres://[broken", "p@ss", "p@ss"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactPasswordInText(c.conninfo, c.message), c.want) << c.conninfo;
}

}  // namespace
}  // namespace vantrel::database
