/*
 * Gives each test a database of its own, either on the shared cluster named by VANTREL_TEST_PG or
 * on a private cluster run through the pg-harness script. SetUp starts the private cluster first
 * if one is wanted, then clones the database onto that cluster's admin connection. TearDown drops
 * the database only on the shared cluster, because a private cluster takes its databases with it.
 * Databases are named "t_" plus random hex, and only such names are ever dropped.
 */
#include "testing/pg_harness.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "core/random.h"
#include "database/conn.h"
#include "testing/api_process.h"

namespace vantrel::testing {

namespace {

bool InCI() {
  // Only the exact value "true" counts as running under CI.
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

std::string DatabaseName(const std::string& conninfo) {
  // Yields an empty name when the conninfo has no dbname or does not parse.
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), nullptr);
  std::string name;
  for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
    if (std::string(o->keyword) == "dbname" && o->val) name = o->val;
  }
  PQconninfoFree(opts);
  return name;
}

Status AdminExec(const std::string& admin, const std::string& sql) {
  if (admin.empty()) return Fail(Error("VANTREL_TEST_PG is not set"));
  return ExecSQL(admin, sql);
}

// Runs testing/pg-harness with the arguments; its standard output, or an error with its status.
Result<std::string> Harness(const std::string& args) {
  // Only the script path is quoted here; callers quote their own arguments.
  const std::string command = fmt::format("'{}' {}", VANTREL_PG_HARNESS_SCRIPT, args);
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return Fail(Error::FromErrno(errno, "popen " + command));
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int status = ::pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (status != 0) return Fail(Errorf("{} endete mit status {}", command, status));
  return out;
}

}  // namespace

Result<std::unique_ptr<PrivateCluster>> PrivateCluster::Start() {
  std::string dir = "/tmp/vpg-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return Fail(Error::FromErrno(errno, "mkdtemp"));
  auto admin = Harness(fmt::format("start '{}' '{}'", dir, BuildDir()));
  if (!admin) {
    (void)Harness(fmt::format("stop '{}'", dir));
    return Fail(admin.error());
  }
  return std::unique_ptr<PrivateCluster>(new PrivateCluster(std::move(dir), std::move(*admin)));
}

PrivateCluster::~PrivateCluster() { (void)Harness(fmt::format("stop '{}'", dir_)); }

Status PrivateCluster::Halt() {
  VANTREL_TRY(Harness(fmt::format("halt '{}'", dir_)));
  return Ok();
}

Status PrivateCluster::Resume() {
  VANTREL_TRY(Harness(fmt::format("resume '{}'", dir_)));
  return Ok();
}

Status ExecSQL(const std::string& conninfo, const std::string& sql) {
  // One 60 s deadline covers both the dial and the statement, and cancel runs on every path.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto conn = database::Dial(ctx, conninfo);
  if (!conn) {
    cancel();
    return Fail(conn.error());
  }
  auto r = (*conn)->Exec(ctx, sql);
  cancel();
  if (!r) return Fail(r.error());
  return Ok();
}

std::string AdminConninfo() {
  const char* v = std::getenv("VANTREL_TEST_PG");
  return v ? v : "";
}

std::string ConninfoForDatabase(const std::string& admin, const std::string& dbname) {
  PQconninfoOption* opts = PQconninfoParse(admin.c_str(), nullptr);
  std::string out;
  for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
    std::string key = o->keyword;
    // Keeps every other parameter the admin conninfo sets, quoted, then appends the new dbname
    // last.
    if (key == "dbname" || !o->val) continue;
    out += key + "=" + database::QuoteConnectionValue(o->val) + " ";
  }
  PQconninfoFree(opts);
  return out + "dbname=" + database::QuoteConnectionValue(dbname);
}

Result<std::string> CreateTestDatabase(bool empty, const std::string& admin) {
  // 8 random bytes give 16 hex digits, so a name is 18 characters long, such as "t_0aff...".
  VANTREL_ASSIGN_OR_RETURN(std::string raw, RandomString(8));
  std::string name = "t_";
  for (unsigned char c : raw) name += fmt::format("{:02x}", c);
  // The name is ours (hex digits), never input: safe to place in the statement.
  VANTREL_TRY(AdminExec(admin, fmt::format("CREATE DATABASE {} TEMPLATE {}", name,
                                           empty ? "template0" : "vantrel_template")));
  return ConninfoForDatabase(admin, name);
}

Status DropTestDatabase(const std::string& conninfo, const std::string& admin) {
  const std::string name = DatabaseName(conninfo);
  // Accepts only "t_" followed by characters from that set: "t_0aff" passes, while
  // "vantrel_template" and "postgres" are refused.
  if (!name.starts_with("t_") || name.find_first_not_of("t_0123456789abcdef") != std::string::npos) {
    return Fail(Errorf("refusing to drop database \"{}\": not a test database", name));
  }
  // WITH (FORCE) ends other sessions on the database so the drop does not wait on them.
  return AdminExec(admin, fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
}

void DatabaseTest::SetUp() {
  if (AdminConninfo().empty()) {
    // Under CI a missing cluster fails the test rather than skipping it.
    if (InCI()) {
      FAIL() << "VANTREL_TEST_PG is not set, but CI=true: the test cluster must run (scripts/test starts it)";
    }
    GTEST_SKIP() << "VANTREL_TEST_PG is not set: run scripts/test, or start a cluster with "
                    "testing/pg-harness start DIR BUILD_DIR and export its output as VANTREL_TEST_PG";
  }
  // The private cluster must exist before the database is created, since the database goes onto
  // it.
  if (WantPrivateCluster()) {
    auto cluster = PrivateCluster::Start();
    ASSERT_TRUE(cluster.has_value()) << "private cluster: " << cluster.error().Message();
    cluster_ = std::move(*cluster);
  }
  auto db = CreateTestDatabase(WantEmptyDatabase(), cluster_ ? cluster_->AdminConninfo() : AdminConninfo());
  ASSERT_TRUE(db.has_value()) << "test database: " << db.error().Message();
  conninfo_ = *db;
  name_ = DatabaseName(conninfo_);
}

void DatabaseTest::TearDown() {
  // On a private cluster no drop is done; resetting cluster_ below stops that cluster.
  if (!conninfo_.empty() && !cluster_) {
    auto st = DropTestDatabase(conninfo_);
    EXPECT_TRUE(st.has_value()) << "dropping " << name_ << ": " << st.error().Message();
  }
  conninfo_.clear();
  cluster_.reset();  // goes with its databases
}

}  // namespace vantrel::testing
