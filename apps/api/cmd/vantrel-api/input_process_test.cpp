// Bad input against the real vantrel-api, over every route family: each refusal is a client
// error (400, 409 or 422, never 500) whose details name the field and the problem, and nothing of
// it reaches a store. Header bytes that are no UTF-8 and texts at the longest a route accepts are
// taken and stored.
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/api/cmd/vantrel-api/process_test_support.h"
#include "core/json.h"
#include "testing/api_process.h"
#include "testing/pg_harness.h"

namespace vantrel::api {
namespace {

using processtest::ProgramTest;
using processtest::Str;
namespace fs = std::filesystem;

// Letters and digits drawn at random: text that PostgreSQL cannot compress to fit an index entry.
std::string RandomText(std::mt19937& random, size_t length) {
  // Drawn from 62 letters and digits, so a long string of them has no runs or repeats that
  // PostgreSQL could compress, and its stored size stays its length.
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // The bounds are inclusive, so indices 0 to 61 cover every character of the alphabet.
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string out(length, ' ');
  // Every byte is overwritten, so the spaces used for the initial fill never reach the result.
  for (char& c : out) c = kAlphabet[pick(random)];
  return out;
}

// A directory below base whose path is `length` bytes long, made with its parents.
fs::path DeepDirectory(std::mt19937& random, const fs::path& base, size_t length) {
  // Appends random names of at most 200 bytes until the path reaches exactly `length` bytes. Each
  // `/=` adds a separator plus `take` bytes, which uses up `left` bytes in all. If `base` is
  // already `length` bytes or longer, no name is added and `base` itself is created.
  fs::path p = base;
  while (p.string().size() < length) {
    const size_t left = length - p.string().size();  // the separator included
    // Capping each name at 200 bytes keeps it within the common 255-byte limit for one path
    // component, however deep the whole path goes.
    size_t take = std::min<size_t>(200, left - 1);
    // Example: with 202 bytes left, take is 200 and 1 byte would remain. The next step could only
    // add a bare separator, so take drops to 199, leaving 2 bytes for a separator and a one-letter
    // name. With 203 left, 2 bytes remain and nothing changes.
    if (left - 1 - take == 1) --take;  // never a last step of the separator alone
    p /= RandomText(random, take);
  }
  // Creates every level at once, because the caller relies on the whole chain existing.
  fs::create_directories(p);
  return p;
}

// Adds one query to the program fixture that captures everything the refused requests could have
// written.
class InputProcessTest : public ProgramTest {
 protected:
  // The rows of every table a refused request could have written to.
  std::string StoredRows() {
    // Joins the row counts of ten tables into one comma-separated string, so a single comparison
    // before and after a batch of requests detects an insert into any of them. `Text` takes a
    // parameter, so the always-true `$1 = $1` condition carries "x".
    return Text(
        "SELECT concat_ws(',', (SELECT count(*) FROM retention_policies), (SELECT count(*) FROM "
        "notification_channels), (SELECT count(*) FROM backup_jobs), (SELECT count(*) FROM repositories), "
        "(SELECT count(*) FROM roles), (SELECT count(*) FROM proxmox_clusters), (SELECT count(*) FROM "
        "agent_enrollment_tokens), (SELECT count(*) FROM verification_jobs), (SELECT count(*) FROM restore_jobs), "
        "(SELECT count(*) FROM users)) WHERE $1 = $1",
        "x");
  }
};

// One bad request and its expected refusal. When field and problem are both empty, only the status
// is checked.
struct Case {
  std::string method, target, body;
  int status;
  std::string field, problem;
  // Checked only when set. It must appear in `error.details.allowed`, which the test expects for
  // unknown-enumeration refusals.
  std::string allowedOne = {};  // one of the accepted values, for an unknown enumeration value
};

TEST_F(InputProcessTest, BadInputIsAClientErrorThatNamesTheFieldAndStoresNothing) {
  // 2,800 bytes, used as the too-long name for most routes. Jobs get 201 bytes and the repository
  // 9,998, each expected to be over what its route takes.
  const std::string longName(2800, 'n');
  // A well-formed id with no row behind it. The cases that use it are expected to fail on their
  // body fields first.
  const std::string nobody = "00000000-0000-4000-8000-000000000001";
  // Every job body names the fixture's real repository, so each request fails only on the field
  // under test.
  const std::string repo = repositoryID_;
  const std::vector<Case> cases = {
      // Query text: NUL and invalid UTF-8 in the filters of every list.
      {"GET", "/api/v1/alerts?status=%00", "", 400, "status", "nul_character"},
      {"GET", "/api/v1/alerts?severity=%FF%FE", "", 400, "severity", "invalid_utf8"},
      {"GET", "/api/v1/users?search=%FF", "", 400, "search", "invalid_utf8"},
      {"GET", "/api/v1/jobs?search=a%C3", "", 400, "search", "invalid_utf8"},
      {"GET", "/api/v1/backups?status=%00", "", 400, "status", "nul_character"},
      {"GET", "/api/v1/agents?platform=%E2%82", "", 400, "platform", "invalid_utf8"},
      {"GET", "/api/v1/audit-events?action=%FF", "", 400, "action", "invalid_utf8"},
      // Body text that is not UTF-8 (raw bytes, or an escaped surrogate without its pair), in the
      // name of each thing a person names.
      {"POST", "/api/v1/retention-policies", "{\"name\":\"p\xFF\xFE\",\"keep_last\":1}", 400, "name",
       "invalid_utf8"},
      {"POST", "/api/v1/retention-policies", R"({"name":"p\ud800","keep_last":1})", 400, "name", "invalid_utf8"},
      {"POST", "/api/v1/notification-channels",
       "{\"name\":\"c\xFF\xFE\",\"channel_type\":\"webhook\",\"configuration\":{\"url\":\"https://example.org/h\"}}",
       400, "name", "invalid_utf8"},
      {"POST", "/api/v1/notification-channels",
       R"({"name":"c\ud800","channel_type":"webhook","configuration":{"url":"https://example.org/h"}})", 400, "name",
       "invalid_utf8"},
      {"POST", "/api/v1/jobs",
       fmt::format("{{\"name\":\"j\xFF\xFE\",\"repository_id\":\"{}\",\"schedule\":{{\"type\":\"manual\"}},"
                   "\"sources\":[{{\"type\":\"filesystem\",\"id\":\"/a\"}}]}}",
                   repo),
       400, "name", "invalid_utf8"},
      {"POST", "/api/v1/jobs",
       fmt::format(R"({{"name":"j\ud800","repository_id":"{}","schedule":{{"type":"manual"}},"sources":[{{"type":"filesystem","id":"/a"}}]}})",
                   repo),
       400, "name", "invalid_utf8"},
      {"POST", "/api/v1/agents/enrollment-tokens", "{\"agent_name\":\"a\xFF\xFE\"}", 400, "agent_name",
       "invalid_utf8"},
      {"POST", "/api/v1/agents/enrollment-tokens", R"({"agent_name":"a\ud800"})", 400, "agent_name", "invalid_utf8"},
      // Query times outside the years 1 to 9999.
      {"GET", "/api/v1/audit-events?from=0000-06-01T00:00:00Z", "", 400, "from", "out_of_range"},
      {"GET", "/api/v1/metrics/backup_outcome?range=custom&from=0000-01-01T00:00:00Z&to=2024-01-01T00:00:00Z", "", 400,
       "from", "out_of_range"},
      // Path text.
      {"GET", "/api/v1/metrics/%FF", "", 400, "metric", "invalid_utf8"},
      {"GET", "/api/v1/jobs/nope", "", 400, "id", "wrong_type"},
      // Bodies: unknown key, wrong type, value out of range, at any depth.
      {"POST", "/api/v1/retention-policies", R"({"name":"p","keep_last":1,"bogus":1})", 400, "bogus", "unknown_key"},
      {"POST", "/api/v1/retention-policies", R"({"name":"p","keep_last":99999999999999999999})", 400, "keep_last",
       "out_of_range"},
      {"POST", "/api/v1/jobs",
       fmt::format(R"({{"name":"j","repository_id":"{}","schedule":{{"type":"manual"}},"sources":[{{"type":"filesystem","id":"/a"}},{{"type":"filesystem","id":5}}]}})",
                   repo),
       400, "sources[1].id", "wrong_type"},
      {"POST", "/api/v1/jobs", fmt::format(R"({{"name":"j","repository_id":"{}","schedule":{{"tyype":"manual"}}}})", repo),
       400, "schedule.tyype", "unknown_key"},
      {"POST", "/api/v1/users", R"({"username":"u","email":"u@example.org","password":"x","roles":"admin"})", 400,
       "roles", "wrong_type"},
      {"POST", "/api/v1/notification-channels", R"({"name":"c","channel_type":"email","configuration":[],"secret":7})",
       400, "secret", "wrong_type"},
      {"POST", "/api/v1/verification", R"({"backup_id":5})", 400, "backup_id", "wrong_type"},
      {"POST", "/api/v1/restores", R"({"backup_id":"nope","target_path":"/tmp/x"})", 400, "backup_id", "wrong_type"},
      {"POST", "/api/v1/proxmox/clusters", R"({"name":"c","ssh_port":99999999999999999999})", 400, "ssh_port", "out_of_range"},
      {"POST", "/api/v1/agents/enrollment-tokens", R"({"agent_name":"a","validity_minutes":"1"})", 400, "validity_minutes",
       "wrong_type"},
      {"POST", "/api/v1/roles", R"({"name":"r","permissions":[1]})", 400, "permissions[0]", "wrong_type"},
      {"PATCH", "/api/v1/repositories/" + repo, R"({"status":["active"]})", 400, "status", "wrong_type"},
      {"POST", "/api/v1/reports/generate", R"({"type":"daily_backup","from":true})", 400, "from", "wrong_type"},
      // Body times outside the years 1 to 9999, and a report period that would begin before year 1.
      {"POST", "/api/v1/backups/" + nobody + "/retention/extend",
       R"({"immutable_until":"0000-12-31T00:00:00Z","reason":"r"})", 400, "immutable_until", "out_of_range"},
      {"POST", "/api/v1/backups/" + nobody + "/retention/extend",
       R"({"immutable_until":"9999-12-31T23:30:00-01:00","reason":"r"})", 400, "immutable_until", "out_of_range"},
      {"POST", "/api/v1/reports/generate", R"({"type":"daily_backup","to":"0001-01-01T00:30:00+01:00"})", 400, "to",
       "out_of_range"},
      {"POST", "/api/v1/reports/generate", R"({"type":"weekly_backup","to":"0001-01-03T00:00:00Z"})", 400, "", ""},
      // Names over the one limit, for every thing a person names.
      {"POST", "/api/v1/retention-policies", R"({"name":")" + longName + R"(","keep_last":1})", 422, "name", "too_long"},
      {"POST", "/api/v1/notification-channels",
       R"({"name":")" + longName + R"(","channel_type":"webhook","configuration":{"url":"https://example.org/h"}})", 422,
       "name", "too_long"},
      {"POST", "/api/v1/repositories", R"({"name":")" + std::string(9998, 'r') + R"(","location":"/tmp/x"})", 422,
       "name", "too_long"},
      {"POST", "/api/v1/roles", R"({"name":")" + longName + R"(","permissions":["jobs.read"]})", 422, "name",
       "too_long"},
      {"POST", "/api/v1/proxmox/clusters", R"({"name":")" + longName + R"("})", 422, "name", "too_long"},
      {"POST", "/api/v1/agents/enrollment-tokens", R"({"agent_name":")" + longName + R"("})", 422, "agent_name",
       "too_long"},
      {"POST", "/api/v1/jobs",
       fmt::format(R"({{"name":"{}","repository_id":"{}","schedule":{{"type":"manual"}},"sources":[{{"type":"filesystem","id":"/a"}}]}})",
                   std::string(201, 'j'), repo),
       422, "name", "too_long"},
      // Unknown enumeration values list the accepted ones.
      {"POST", "/api/v1/jobs",
       fmt::format(R"({{"name":"j","repository_id":"{}","schedule":{{"type":"yearly"}},"sources":[{{"type":"filesystem","id":"/a"}}]}})",
                   repo),
       422, "schedule.type", "unknown_value", "weekly"},
      {"POST", "/api/v1/jobs",
       fmt::format(R"({{"name":"j","repository_id":"{}","schedule":{{"type":"manual"}},"sources":[{{"type":"tape","id":"/a"}}]}})",
                   repo),
       422, "sources[0].type", "unknown_value", "filesystem"},
      {"POST", "/api/v1/verification", R"({"backup_id":")" + nobody + R"(","verification_type":"deep"})", 422,
       "verification_type", "unknown_value", "chain"},
      {"GET", "/api/v1/metrics/backup_outcome?range=2w", "", 422, "range", "unknown_value", "30d"},
      {"POST", "/api/v1/reports/generate", R"({"type":"quarterly"})", 400, "type", "unknown_value", "weekly_backup"},
      {"POST", "/api/v1/reports/generate", R"({"type":"daily_backup","format":"xml"})", 400, "format", "unknown_value",
       "csv"},
      {"POST", "/api/v1/notification-channels", R"({"name":"c","channel_type":"sms"})", 422, "channel_type",
       "unknown_value", "webhook"},
      {"PATCH", "/api/v1/repositories/" + repo, R"({"status":"broken"})", 422, "status", "unknown_value", "read_only"},
      // Only IANA names as a policy's time zone.
      {"POST", "/api/v1/retention-policies", R"({"name":"p","keep_last":1,"time_zone":"localtime"})", 422, "time_zone",
       "unknown_value"},
      {"POST", "/api/v1/retention-policies", R"({"name":"p","keep_last":1,"time_zone":"posix/Europe/Berlin"})", 422,
       "time_zone", "unknown_value"},
      // Validation that refuses one field names it.
      {"POST", "/api/v1/retention-policies", R"({"name":"p","keep_last":1,"keep_daily":-1})", 422, "keep_daily",
       "out_of_range"},
      {"POST", "/api/v1/jobs",
       fmt::format(R"({{"name":"j","repository_id":"{}","schedule":{{"type":"daily","time":"02:00","time_zone":"Mars/Olympus"}},"sources":[{{"type":"filesystem","id":"/a"}}]}})",
                   repo),
       422, "schedule.time_zone", "unknown_value"},
      {"POST", "/api/v1/jobs",
       fmt::format(R"({{"name":"j","repository_id":"{}","schedule":{{"type":"interval","interval_seconds":9007199254740992}},"sources":[{{"type":"filesystem","id":"/a"}}]}})",
                   repo),
       422, "schedule.interval_seconds", "out_of_range"},
      {"POST", "/api/v1/users", R"({"username":"a\u0000b","email":"u@example.org","password":"x","roles":["viewer"]})",
       400, "username", "nul_character"},
  };

  const std::string before = StoredRows();
  for (const auto& c : cases) {
    // Truncated so that the multi-kilobyte names do not flood the trace of a failing case.
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 120) + " " + c.body.substr(0, 160));
    vantrel::testing::HttpResponse resp = Send(c.method, c.target, c.body, admin_);
    EXPECT_EQ(resp.status, c.status) << resp.body.substr(0, 400);
    // The weekly report ending on 0001-01-03 has no single field to name. Only its status is
    // checked.
    if (c.field.empty() && c.problem.empty()) continue;
    json::Value body = resp.Json();
    EXPECT_EQ(Str(body, "error.details.field"), c.field) << resp.body.substr(0, 400);
    EXPECT_EQ(Str(body, "error.details.problem"), c.problem) << resp.body.substr(0, 400);
    // `found` is ORed over the whole array, so the accepted value may be at any position in the
    // list.
    if (!c.allowedOne.empty()) {
      const json::Value* allowed = processtest::ValueAt(body, "error.details.allowed");
      // ASSERT rather than EXPECT, because the loop below would dereference a null pointer.
      ASSERT_NE(allowed, nullptr) << resp.body;
      bool found = false;
      for (const auto& v : allowed->AsArray()) found = found || v.AsString() == c.allowedOne;
      EXPECT_TRUE(found) << resp.body;
    }
  }
  // Any stored row from any case changes one of the ten counts.
  EXPECT_EQ(StoredRows(), before);

  // Every chart takes a window within the years 1 to 9999 only.
  vantrel::testing::HttpResponse catalogue = Send("GET", "/api/v1/metrics", "", admin_);
  ASSERT_EQ(catalogue.status, 200) << catalogue.body;
  const json::Value catalogueBody = catalogue.Json();
  const json::Value* charts = processtest::ValueAt(catalogueBody, "data.charts");
  ASSERT_NE(charts, nullptr);
  // A lower bound, so that charts added later still pass while an empty or short catalogue fails.
  EXPECT_GE(charts->AsArray().size(), 11u);
  for (const auto& chart : charts->AsArray()) {
    const std::string name = Str(chart, "name");
    // Each window crosses a year bound only after offsets are applied. 0001-01-01T00:30+01:00 is
    // 0000-12-31T23:30Z, and 9999-12-31T23:30-01:00 is 10000-01-01T00:30Z. The third lies wholly
    // in year 0. `%2B` is an encoded '+', which would otherwise be read as a space in the query.
    for (const std::string query : {"range=custom&from=0001-01-01T00:30:00%2B01:00&to=2024-01-01T00:00:00Z",
                                    "range=custom&from=2024-01-01T00:00:00Z&to=9999-12-31T23:30:00-01:00",
                                    "range=custom&from=0000-01-01T00:00:00Z&to=0000-02-01T00:00:00Z"}) {
      vantrel::testing::HttpResponse resp = Send("GET", "/api/v1/metrics/" + name + "?" + query, "", admin_);
      // Every chart in the catalogue must refuse all three windows, not only the `backup_outcome`
      // chart tested above.
      EXPECT_EQ(resp.status, 400) << name << " " << query << " " << resp.body;
      EXPECT_EQ(Str(resp.Json(), "error.details.problem"), "out_of_range") << name << " " << resp.body;
    }
  }

  // A name taken by another policy is the caller's conflict.
  ASSERT_EQ(Send("POST", "/api/v1/retention-policies", R"({"name":"doppelt","keep_last":1})", admin_).status, 201);
  // Same name, different `keep_last`: the name alone makes the conflict.
  vantrel::testing::HttpResponse twice =
      Send("POST", "/api/v1/retention-policies", R"({"name":"doppelt","keep_last":2})", admin_);
  EXPECT_EQ(twice.status, 409) << twice.body;
  // A conflict carries its own error code instead of field details.
  EXPECT_EQ(Str(twice.Json(), "error.code"), "CONFLICT");
}

// Texts a caller chooses whose length nothing else bounds, each at the longest the route takes:
// every index over them holds it, and the unique ones still refuse a second of the same.
TEST_F(InputProcessTest, TheLongestTextsTheRoutesAcceptAreStored) {
  // A fixed seed, so the random names, e-mail address and paths are the same on every run.
  std::mt19937 random(49);
  const std::string farAway = "@example.org";
  // 4,000 random characters plus the 12-byte domain give a 4,012-byte address. The second case
  // reuses it exactly to hit the unique check.
  const std::string email = RandomText(random, 4000) + farAway;
  const std::string longName(200, 'n');
  // Shadows the file-level Case for this test only: a description, the request and its status.
  struct Case {
    std::string what, method, target, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"username of 200 four-byte characters", "POST", "/api/v1/users",
       fmt::format(R"({{"username":"{}","email":"{}","password":"Ein-langes-Passwort-49","roles":["viewer"]}})",
                   [] {
                     std::string u;
                     for (int i = 0; i < 200; ++i) u += "😀";
                     return u;
                   }(),
                   email),
       201},
      {"the same e-mail address again", "POST", "/api/v1/users",
       fmt::format(R"({{"username":"zweite","email":"{}","password":"Ein-langes-Passwort-49","roles":["viewer"]}})",
                   email),
       409},
      {"a job whose source fills the body", "POST", "/api/v1/jobs",
       fmt::format(R"({{"name":"lang","repository_id":"{}","schedule":{{"type":"manual"}},)"
                   R"("sources":[{{"type":"filesystem","id":"/{}"}}]}})",
                   repositoryID_, RandomText(random, (1 << 20) - 1024)),
       201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Run in order: the 409 case depends on the user created by the first case.
    vantrel::testing::HttpResponse r = Send(c.method, c.target, c.body, admin_);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 400);
  }
  // 201 one-byte characters: one over the count that the emoji username used.
  vantrel::testing::HttpResponse tooLong =
      Send("POST", "/api/v1/users",
           fmt::format(R"({{"username":"{}","email":"x@example.org","password":"Ein-langes-Passwort-49","roles":["viewer"]}})",
                       std::string(201, 'u')),
           admin_);
  EXPECT_EQ(tooLong.status, 422) << tooLong.body;
  // A length refusal names its field like the other refusals.
  EXPECT_EQ(Str(tooLong.Json(), "error.details.field"), "username");
  EXPECT_EQ(Str(tooLong.Json(), "error.details.problem"), "too_long");

  // A repository whose location is 4,000 bytes long, once.
  const fs::path farRepo = DeepDirectory(random, scratch_.path(), 4000);
  // Removes only the deepest, empty directory, so the tool creates the repository at that path
  // while its parents stay.
  fs::remove(farRepo);
  // The repository is created on disk with the command-line tool before the API registers its
  // location.
  auto made = vantrel::testing::RunTool("vantrel-repo", {"create", farRepo.string(), "--name", "fern"}, "", {});
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_EQ(made->exitStatus, 0) << made->out << made->err;
  // The second registration uses a new name but the same 4,000-byte location. The 409 shows the
  // location is held unique even at that length.
  for (const auto& [name, status] : std::vector<std::pair<std::string, int>>{{"fern", 201}, {"fern-zwei", 409}}) {
    vantrel::testing::HttpResponse r = Send(
        "POST", "/api/v1/repositories", fmt::format(R"({{"name":"{}","location":"{}"}})", name, farRepo.string()),
        admin_);
    EXPECT_EQ(r.status, status) << name << " " << r.body.substr(0, 400);
  }

  // A source 4,000 bytes deep is backed up (its chain is looked up and made under that name) and
  // restored into a target of 4,000 bytes.
  const fs::path source = DeepDirectory(random, scratch_.path(), 4000 - 2);
  processtest::WriteFile(source / "a", "Inhalt\n");
  vantrel::testing::HttpResponse job =
      Send("POST", "/api/v1/jobs",
           fmt::format(R"({{"name":"tief","repository_id":"{}","schedule":{{"type":"manual"}},)"
                       R"("sources":[{{"type":"filesystem","id":"{}"}}]}})",
                       repositoryID_, source.string()),
           admin_);
  ASSERT_EQ(job.status, 201) << job.body.substr(0, 400);
  vantrel::testing::HttpResponse run = Send("POST", "/api/v1/jobs/" + Str(job.Json(), "data.id") + "/run", "", admin_);
  // Only the start is confirmed here. The run itself goes on in the program's loop, so the test
  // polls its row below.
  ASSERT_EQ(run.status, 202) << run.body;
  const std::string runID = Str(run.Json(), "data.id");
  // Waits for any terminal status, so a failure ends the wait at once and its `error_message` is
  // printed.
  ASSERT_EQ(processtest::AwaitQueryText(*pool_, "SELECT status FROM backup_job_runs WHERE id = $1::uuid", runID,
                                        {"succeeded", "partial_failure", "failed", "cancelled"}, processtest::kGuard),
            "succeeded")
      << Text("SELECT error_message FROM backup_job_runs WHERE id = $1::uuid", runID);
  const std::string backup = Text("SELECT id::text FROM backups WHERE job_run_id = $1::uuid", runID);
  // The chain records the source as "filesystem:" (11 bytes) plus the path: 11 + 3,998 = 4,009.
  // Comparing lengths shows the full path was stored and looked up, not cut.
  ASSERT_EQ(Text("SELECT length(c.source_reference)::text FROM backups b JOIN backup_chains c ON c.id = b.chain_id "
                 "WHERE b.id = $1::uuid",
                 backup),
            std::to_string(std::string("filesystem:").size() + source.string().size()));

  // 3,998 bytes of directories plus "/z" make 4,000. "z" itself does not exist yet, so the restore
  // has to create it.
  const fs::path target = DeepDirectory(random, scratch_.path(), 4000 - 2) / "z";
  ASSERT_EQ(target.string().size(), 4000u);
  vantrel::testing::HttpResponse restore =
      Send("POST", "/api/v1/restores",
           fmt::format(R"({{"backup_id":"{}","target_path":"{}"}})", backup, target.string()), admin_);
  ASSERT_EQ(restore.status, 202) << restore.body.substr(0, 400);
  const std::string restoreID = Str(restore.Json(), "data.id");
  EXPECT_EQ(processtest::AwaitQueryText(*pool_, "SELECT status FROM restore_jobs WHERE id = $1::uuid", restoreID,
                                        {"succeeded", "partial_failure", "failed", "cancelled"}, processtest::kGuard),
            "succeeded")
      << Text("SELECT error_message FROM restore_jobs WHERE id = $1::uuid", restoreID);
  // The restored file must hold the backed-up content byte for byte.
  EXPECT_EQ(processtest::ReadFile(target / "a"), "Inhalt\n");
}

// Header text reaches sessions, audit events and logs. Bytes that are no UTF-8 arrive there as
// U+FFFD, one per byte, whatever the route; a NUL is refused naming the header, and nothing of
// that request is stored.
TEST_F(InputProcessTest, HeaderBytesThatAreNoUTF8AreRepairedOnEveryRouteAndNulIsRefusedNamingTheHeader) {
  // An agent of its own, for the agent side of the API.
  vantrel::testing::HttpResponse enrol =
      Send("POST", "/api/v1/agents/enrollment-tokens", R"({"agent_name":"kopf-agent"})", admin_);
  // The agent's own credential comes from this token, so that heartbeats can be sent with each
  // header form below.
  ASSERT_EQ(enrol.status, 201) << enrol.body;
  vantrel::testing::HttpResponse registered =
      Send("POST", "/api/v1/agents/register",
           fmt::format(R"({{"enrollment_token":"{}","hostname":"h","platform":"linux","architecture":"amd64","version":"v1"}})",
                       Str(enrol.Json(), "data.token")),
           "");
  ASSERT_EQ(registered.status, 201) << registered.body;
  const std::string agentToken = Str(registered.Json(), "data.agent_token");

  // One way of writing a header value. `stored` is what the database should hold afterwards.
  struct Form {
    std::string name, sent, stored;  // stored empty: refused
  };
  const std::vector<Form> forms = {
      {"invalid bytes", "probe-\xFF\xFE", "probe-\uFFFD\uFFFD"},
      {"encoded surrogate", "probe-\xED\xA0\x80", "probe-\uFFFD\uFFFD\uFFFD"},
      {"overlong slash", "probe-\xC0\xAF", "probe-\uFFFD\uFFFD"},
      {"valid multi-byte text", "prüf-✓-😀", "prüf-✓-😀"},
      {"NUL", std::string("probe-\0-x", 9), ""},
  };
  // Counts the form iterations. It names each policy and picks each header's login address.
  int n = 0;
  for (const std::string header : {"User-Agent", "X-Correlation-ID", "X-Forwarded-For"}) {
    for (const Form& form : forms) {
      SCOPED_TRACE(header + " " + form.name);
      const bool refused = form.stored.empty();
      // What the User-Agent column holds afterwards; the other headers leave it empty.
      const std::string agent = header == "User-Agent" ? form.stored : "<null>";
      const std::vector<std::pair<std::string, std::string>> sent = {{header, form.sent}};
      // A refusal must name the header itself as the field, on each of the three routes.
      auto expectRefused = [&](const vantrel::testing::HttpResponse& r) {
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(Str(r.Json(), "error.details.field"), header) << r.body;
        EXPECT_EQ(Str(r.Json(), "error.details.problem"), "nul_character") << r.body;
      };
      // Both counts are taken before any request, for the refused case's check that nothing was
      // stored.
      const std::string sessions = Text("SELECT count(*)::text FROM sessions WHERE $1 = $1", "x");
      const std::string events = Text("SELECT count(*)::text FROM audit_events WHERE $1 = $1", "x");

      // Logins are limited per client address: each header's come from an address of their own.
      vantrel::testing::HttpRequest loginRequest{
          .method = "POST",
          .target = "/api/v1/auth/login",
          .body = fmt::format(R"({{"username":"admin","password":"{}"}})", processtest::kAdminPassword),
          .headers = sent,
          .sourceAddress = fmt::format("127.0.0.{}", 10 + n / forms.size())};
      auto loginAnswer = api_->Call(loginRequest);
      ASSERT_TRUE(loginAnswer) << loginAnswer.error().Message();
      const vantrel::testing::HttpResponse login = *loginAnswer;
      vantrel::testing::HttpResponse created = Send(
          "POST", "/api/v1/retention-policies", fmt::format(R"({{"name":"kopf-{}","keep_last":1}})", ++n), admin_, sent);
      vantrel::testing::HttpResponse beat =
          Send("POST", "/api/v1/agents/heartbeat", R"({"version":"v1"})", agentToken, sent);
      // A NUL must stop the login, the audited write and the heartbeat alike. The unchanged counts
      // show that no session or audit event came from them.
      if (refused) {
        expectRefused(login);
        expectRefused(created);
        expectRefused(beat);
        EXPECT_EQ(Text("SELECT count(*)::text FROM sessions WHERE $1 = $1", "x"), sessions);
        EXPECT_EQ(Text("SELECT count(*)::text FROM audit_events WHERE $1 = $1", "x"), events);
        continue;
      }
      ASSERT_EQ(login.status, 200) << login.body;
      // Rows are ordered by creation time, so only the row from this login is compared.
      EXPECT_EQ(Text("SELECT coalesce(user_agent, '<null>') FROM sessions WHERE $1 = $1 ORDER BY created_at DESC "
                     "LIMIT 1",
                     "x"),
                agent);
      // The audit event of the login must carry the same repaired value as the session.
      EXPECT_EQ(Text("SELECT coalesce(user_agent, '<null>') FROM audit_events WHERE action = $1 ORDER BY created_at "
                     "DESC LIMIT 1",
                     "USER_LOGIN_SUCCEEDED"),
                agent);
      ASSERT_EQ(created.status, 201) << created.body;
      const std::string policy = Str(created.Json(), "data.policy.id");
      vantrel::testing::HttpResponse deleted =
          Send("DELETE", "/api/v1/retention-policies/" + policy, "", admin_, sent);
      EXPECT_EQ(deleted.status, 200) << deleted.body;
      // Each audited write leaves its event, with the header as it was stored.
      for (const std::string action : {"RETENTION_POLICY_CREATED", "RETENTION_POLICY_DELETED"}) {
        // `string_agg` joins every matching event. Equality with a single value therefore also
        // shows there is exactly one event per action.
        EXPECT_EQ(Text("SELECT string_agg(coalesce(user_agent, '<null>'), ',') FROM audit_events WHERE entity_id = "
                       "$1::uuid AND action = '" + action + "'",
                       policy),
                  agent)
            << action;
      }
      // Checked last, so the login and policy checks run even when the heartbeat fails.
      EXPECT_EQ(beat.status, 200) << beat.body;
    }
  }
  // That is PostgreSQL's wording when it rejects badly encoded text. Its absence shows that no
  // header bytes reached the database unrepaired.
  EXPECT_EQ(api_->Log().find("invalid byte sequence"), std::string::npos);
}

// An integer refused for its value names the bounds of its field's rule, whether the rule refuses
// it or the value lies beyond what the field or its duration holds (beyond int64 it never gets that far).
TEST_F(InputProcessTest, AnIntegerOutOfRangeNamesTheBoundsOfItsRule) {
  // One bounded integer field. `values` pairs a value with its expected status: 422 for values the
  // rule refuses, 400 for values too large to parse.
  struct Bounded {
    std::string target;
    // Builds the whole request body with the value in place.
    std::function<std::string(const std::string&)> body;  // the request with the value in place
    std::string field, minimum, maximum;
    std::vector<std::pair<std::string, int>> values;  // value, status
  };
  const std::string repo = repositoryID_;
  // `more` is appended after the sources and must start with a comma.
  auto job = [&](const std::string& schedule, const std::string& more) {
    return fmt::format(R"({{"name":"j","repository_id":"{}","schedule":{},"sources":[{{"type":"filesystem","id":"/a"}}]{}}})",
                       repo, schedule, more);
  };
  // 20 digits: above 9,223,372,036,854,775,807, the largest int64, which has 19 digits.
  const std::string beyondInt64 = "99999999999999999999";
  const std::vector<Bounded> fields = {
      {"/api/v1/jobs",
       [&](const std::string& v) { return job(R"({"type":"interval","interval_seconds":)" + v + "}", ""); },
       "schedule.interval_seconds", "60", "9223372036",
       {{"59", 422}, {"-5", 422}, {"9223372037", 422}, {beyondInt64, 400}}},
      {"/api/v1/jobs",
       [&](const std::string& v) { return job(R"({"type":"weekly","time":"02:00","weekdays":[1,)" + v + "]}", ""); },
       "schedule.weekdays[1]", "0", "6", {{"7", 422}, {"2147483648", 400}}},
      {"/api/v1/jobs", [&](const std::string& v) { return job(R"({"type":"manual"})", R"(,"rpo_seconds":)" + v); },
       "rpo_seconds", "-9223372036", "9223372036", {{"9223372037", 422}, {"-" + beyondInt64, 400}}},
      {"/api/v1/jobs",
       [&](const std::string& v) { return job(R"({"type":"manual"})", R"(,"bandwidth_limit_bps":)" + v); },
       "bandwidth_limit_bps", "0", "9223372036854775807", {{"-1", 422}, {beyondInt64, 400}}},
      {"/api/v1/retention-policies",
       [](const std::string& v) { return R"({"name":"p","keep_last":1,"keep_within_seconds":)" + v + "}"; },
       "keep_within_seconds", "0", "9223372036", {{"-1", 422}, {"9223372037", 422}, {beyondInt64, 400}}},
      {"/api/v1/retention-policies",
       [](const std::string& v) { return R"({"name":"p","keep_last":1,"keep_daily":)" + v + "}"; }, "keep_daily",
       "0", "2147483647", {{"-1", 422}, {"2147483648", 422}, {beyondInt64, 400}}},
  };
  const std::string before = StoredRows();
  for (const Bounded& f : fields) {
    for (const auto& [value, status] : f.values) {
      SCOPED_TRACE(f.field + " = " + value);
      vantrel::testing::HttpResponse resp = Send("POST", f.target, f.body(value), admin_);
      EXPECT_EQ(resp.status, status) << resp.body;
      json::Value body = resp.Json();
      // Even a 400 for an unparsable number must name the field, the problem and both bounds.
      EXPECT_EQ(Str(body, "error.details.field"), f.field) << resp.body;
      EXPECT_EQ(Str(body, "error.details.problem"), "out_of_range") << resp.body;
      const json::Value* minimum = processtest::ValueAt(body, "error.details.minimum");
      const json::Value* maximum = processtest::ValueAt(body, "error.details.maximum");
      ASSERT_TRUE(minimum != nullptr && maximum != nullptr) << resp.body;
      // `NumberText` compares the numbers as written, so a bound near 2^63 is not rounded through
      // a double.
      EXPECT_EQ(minimum->NumberText(), f.minimum) << resp.body;
      EXPECT_EQ(maximum->NumberText(), f.maximum) << resp.body;
    }
  }
  // No value out of range may create a job or a policy, whichever status refused it.
  EXPECT_EQ(StoredRows(), before);
}

}  // namespace
}  // namespace vantrel::api
