/*
 * Tests the create-admin command against a database supplied by the DatabaseTest harness. Most
 * tests call CreateAdmin directly, with the password in an in-memory stream and the environment
 * replaced by a map. The last test runs the built vantrel-admin binary and feeds it the password
 * through a pipe. After each run, Query reads back what was written, including the role join and
 * the stored password hash.
 */
#include "tools/vantrel-admin/create_admin.h"

#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "crypto/password.h"
#include "database/pool.h"
#include "testing/pg_harness.h"

namespace vantrel::admin {
namespace {

constexpr std::string_view kPassword = "Erstes-Admin-Passwort-1";

class CreateAdminTest : public vantrel::testing::DatabaseTest {
 protected:
  struct Outcome {
    int status;
    std::string out, err;
  };

  // Passes terminal=false, so the password is read as the plain first line of `input`. The lookup
  // returns an empty string for any name not in `env`, so a test without `env` sees every
  // VANTREL_DB_* variable as unset.
  Outcome Run(std::vector<std::string> args, std::string input,
              const std::map<std::string, std::string>& env = {}) {
    std::istringstream in(input);
    std::ostringstream out, err;
    auto lookup = [&](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    int status = CreateAdmin(args, in, false, lookup, out, err);
    return {status, out.str(), err.str()};
  }

  std::string Query(const std::string& sql) {
    // Each call opens and closes its own pool. A failed read records a non-fatal failure and
    // yields "", so later assertions still run.
    auto pool = database::NewPool(database::PoolConfig{.conninfo = conninfo()}).value();
    auto row = pool->QueryRow(Context::Background(), sql);
    pool->Close();
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    return row ? std::string(row->Text(0)) : "";
  }
};

TEST_F(CreateAdminTest, CreatesTheFirstAdministratorOnce) {
  // The test expects " Root " to be stored and reported as "root", so surrounding spaces and case
  // are not kept.
  auto r = Run({"--username", " Root ", "--email", "root@example.com", "-database", conninfo()},
               std::string(kPassword) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("administrator \"root\" angelegt (id ")) << r.out;
  EXPECT_EQ(Query("SELECT u.username || ' ' || u.email || ' ' || u.status || ' ' || r.name FROM users u "
                  "JOIN user_roles ur ON ur.user_id = u.id JOIN roles r ON r.id = ur.role_id"),
            "root root@example.com active super_administrator");
  // Only the Argon2id hash of the line, without its line end, is stored.
  std::string hash = Query("SELECT password_hash FROM users");
  EXPECT_TRUE(hash.starts_with("$argon2id$")) << hash;
  EXPECT_TRUE(crypto::VerifyPassword(kPassword, hash));

  // A second run with a different username must fail with status 1 and leave exactly one user, so
  // only the first administrator can be created this way.
  auto again = Run({"--username", "second", "-database", conninfo()}, std::string(kPassword) + "\n");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("es gibt bereits einen administrator"), std::string::npos) << again.err;
  EXPECT_EQ(Query("SELECT count(*) FROM users"), "1");
}

TEST_F(CreateAdminTest, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
  };
  // Usage errors (a missing or unknown argument, or no connection) give status 2. Refusals after
  // parsing (a short or empty password) give status 1. Empty input gives the length message rather
  // than being accepted as an empty password.
  std::vector<Case> cases = {
      {{"--username", "root", "-database", conninfo()}, "kurz\n", 1,
       "das passwort erfüllt die mindestanforderungen nicht: mindestens 12 zeichen erforderlich"},
      {{"--username", "root", "-database", conninfo()}, "", 1, "mindestens 12 zeichen"},
      {{"-database", conninfo()}, std::string(kPassword), 2, "--username fehlt"},
      {{"--username", "root", "--role", "x"}, std::string(kPassword), 2, "unbekanntes Argument \"--role\""},
      {{"--username", "root"}, std::string(kPassword), 2,
       "es fehlen VANTREL_DB_NAME, VANTREL_DB_USER, VANTREL_DB_PASSWORD"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.err << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // None of the refused runs may have written a row.
  EXPECT_EQ(Query("SELECT count(*) FROM users"), "0");
}

TEST_F(CreateAdminTest, ConnectsWithTheVariablesOfTheService) {
  // The harness speaks key=value; take its parts apart into the variables.
  std::map<std::string, std::string> parts;
  std::istringstream words(conninfo());
  // This assumes no harness value contains spaces. The value is taken after the first "=" and
  // surrounding single quotes are removed, so host='/tmp' becomes /tmp.
  for (std::string w; words >> w;) {
    std::string v = w.substr(w.find('=') + 1);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    parts[w.substr(0, w.find('='))] = v;
  }
  // The password variable is set because the last refusal case lists VANTREL_DB_PASSWORD among the
  // required variables.
  std::map<std::string, std::string> env = {
      {"VANTREL_DB_HOST", parts["host"]},   {"VANTREL_DB_PORT", parts["port"]},
      {"VANTREL_DB_NAME", parts["dbname"]}, {"VANTREL_DB_USER", parts["user"]},
      {"VANTREL_DB_PASSWORD", "unbenutzt"}, {"VANTREL_DB_SSLMODE", "disable"},
  };
  auto r = Run({"--username", "root"}, std::string(kPassword) + "\n", env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Query("SELECT username FROM users"), "root");
}

// The program reads the password as one line from a pipe.
TEST_F(CreateAdminTest, ProgramReadsThePasswordFromAPipe) {
  const char* dir = std::getenv("VANTREL_BUILD_DIR");
  ASSERT_NE(dir, nullptr) << "VANTREL_BUILD_DIR is not set";
  // The conninfo is wrapped in single quotes so that the shell passes its spaces through as one
  // argument.
  std::string cmd = std::string(dir) + "/bin/vantrel-admin create-admin --username root -database '" + conninfo() +
                    "' >/dev/null 2>&1";
  FILE* f = popen(cmd.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // A second line follows the password, and the stored hash must verify against the first line
  // alone.
  fputs((std::string(kPassword) + "\nzweite zeile\n").c_str(), f);
  // pclose returns a wait status, so the exit code is unpacked with WIFEXITED and WEXITSTATUS.
  int status = pclose(f);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(crypto::VerifyPassword(kPassword, Query("SELECT password_hash FROM users")));
}

}  // namespace
}  // namespace vantrel::admin
