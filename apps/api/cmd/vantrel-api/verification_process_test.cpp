// Verifications carried out by the real vantrel-api on repositories written by its own backup
// runs: clean checks and restore tests, damaged chunks, missing chunks, a broken chain, the
// assurance score, and a shutdown in the middle of a restore test. Backup runs start on the job
// loop's tick (10 s) and verifications on the verification loop's (5 s); every wait is only a
// guard against a hung program.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/api/cmd/vantrel-api/process_test_support.h"
#include "core/json.h"
#include "database/pool.h"
#include "logging/logger.h"
#include "repository/repository.h"
#include "repository/repository_json.h"
#include "testing/api_process.h"
#include "testing/pg_harness.h"

namespace vantrel::api {
namespace {

using namespace processtest;

namespace fs = std::filesystem;
using vantrel::testing::ApiProcess;
using vantrel::testing::HttpRequest;
using vantrel::testing::HttpResponse;

// Each test starts with a three-file source tree and a manually scheduled job that backs it up
// into the fixture's repository; scratch_, repositoryID_, admin_, pool_, repoPath_ and api_ come
// from ProgramTest.
class VerificationProcessTest : public ProgramTest {
 protected:
  // TMPDIR points at a directory inside scratch_ that is created here before the program starts,
  // so the tests can check with fs::is_empty that a restore test leaves no scratch directory
  // behind.
  vantrel::testing::Variables ProgramVariables() override {
    fs::create_directories(scratch_ / "tmp");
    return {{"TMPDIR", (scratch_ / "tmp").string()}};
  }
  // Returns early when the base fixture skipped or failed fatally, because the scratch directory
  // and the program may not exist then.
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    src_ = scratch_ / "quelle";
    WriteFile(src_ / "brief.txt", "Hallo\n");
    std::string big;
    // Each step appends i * 7919 % 10007 and a ';', so i = 2 adds "5831;"; the 120000 entries give
    // a file much larger than the other two.
    for (int i = 0; i < 120000; ++i) big += fmt::format("{};", i * 7919 % 10007);
    WriteFile(src_ / "tief/gross.bin", big);
    WriteFile(src_ / "fest.txt", "bleibt immer gleich\n");
    // The manual schedule keeps the job from starting on its own, so backups run only when
    // RunBackup calls the run route.
    HttpResponse job = Call("POST", "/api/v1/jobs",
                            fmt::format(R"({{"name":"pruefling","schedule":{{"type":"manual"}},)"
                                        R"("sources":[{{"type":"filesystem","id":"{}"}}],"repository_id":"{}"}})",
                                        src_.string(), repositoryID_));
    // A failed create stops SetUp here, and jobID_ stays empty for the test body.
    ASSERT_EQ(job.status, 201) << job.body;
    jobID_ = AtText(job.Json(), "data.id");
  }

  // Requests go out with the administrator's token unless a test passes another one, as the
  // permission test does.
  HttpResponse Call(std::string method, std::string target, std::string body = "", std::optional<std::string> token = {}) {
    return Send(std::move(method), std::move(target), std::move(body), token.value_or(admin_));
  }

  // Polls the query with the single argument through AwaitQueryText until its text is one of the
  // wanted values or kGuard runs out, and returns the last text read.
  std::string AwaitText(std::string_view sql, std::string_view arg, const std::vector<std::string>& wanted) {
    return AwaitQueryText(*pool_, sql, arg, wanted, kGuard);
  }

  // Runs the job once and returns the backup's row id and its identifier in the repository.
  std::pair<std::string, std::string> RunBackup() {
    // The run route only queues the run and answers 202; the job loop picks it up on its next
    // tick.
    HttpResponse r = Call("POST", "/api/v1/jobs/" + jobID_ + "/run");
    EXPECT_EQ(r.status, 202) << r.body;
    const std::string run = AtText(r.Json(), "data.id");
    // Every end state is in the wanted list, so a failed or cancelled run ends the wait at once
    // and the equality check reports its status along with the program's log.
    EXPECT_EQ(AwaitText("SELECT status FROM backup_job_runs WHERE id = $1::uuid", run,
                        {"succeeded", "partial_failure", "failed", "cancelled"}),
              "succeeded")
        << api_->Log();
    // The first value is the catalog row id used by the HTTP routes; the second names the backup
    // inside the repository and locates its manifest and chunks.
    return {Text("SELECT id::text FROM backups WHERE job_run_id = $1::uuid", run),
            Text("SELECT backup_id_in_repository FROM backups WHERE job_run_id = $1::uuid", run)};
  }

  // Queues a verification and waits until it has ended; returns the job as the read route shows it.
  json::Value Verify(const std::string& backupID, std::string_view type) {
    HttpResponse created = Call("POST", "/api/v1/verification",
                                fmt::format(R"({{"backup_id":"{}","verification_type":"{}"}})", backupID, type));
    EXPECT_EQ(created.status, 202) << created.body;
    const std::string id = AtText(created.Json(), "data.id");
    // The awaited status is not checked here; the caller checks status and result on the job the
    // read route returns.
    AwaitText("SELECT status FROM verification_jobs WHERE id = $1::uuid", id, {"completed", "failed", "cancelled"});
    HttpResponse read = Call("GET", "/api/v1/verification/" + id);
    EXPECT_EQ(read.status, 200) << read.body;
    // Without a "data" member the result is an empty value, so each field the caller reads from it
    // fails its own check.
    return read.Json().Find("data") ? *read.Json().Find("data") : json::Value();
  }

  // A NULL classification reads as "-", so tests can assert that a check left the backup
  // unclassified.
  std::string Classification(const std::string& backupID) {
    return Text("SELECT coalesce(classification, '-') FROM backups WHERE id = $1::uuid", backupID);
  }

  // Opens the repository directly from repoPath_ on each call; on failure the error is recorded
  // and an empty Manifest is returned.
  repository::Manifest Manifest(const std::string& id) {
    auto repo = repository::Open(Context::Background(), repoPath_, true, logging::Logger());
    EXPECT_TRUE(repo);
    auto m = (*repo)->ReadManifest(Context::Background(), id);
    EXPECT_TRUE(m) << m.error().Message();
    return m.value_or(repository::Manifest{});
  }
  // Finds the entry by its path relative to the source root and returns the file of its first
  // chunk, or of its last when last is set; a missing path records a failure and returns an empty
  // string.
  std::string ChunkFileOf(const std::string& backupID, std::string_view path, bool last = false) {
    auto m = Manifest(backupID);
    auto repo = repository::Open(Context::Background(), repoPath_, true, logging::Logger());
    for (const auto& e : *m.Entries) {
      if (e.Path == path) return (*repo)->chunkPath((last ? e.Chunks.back() : e.Chunks.at(0)).ID.Text()).value();
    }
    ADD_FAILURE() << path;
    return "";
  }
  // Builds the manifest's location from the repository layout, manifests/<id>.manifest.json.
  std::string ManifestFile(const std::string& id) {
    return (fs::path(repoPath_) / "manifests" / (id + ".manifest.json")).string();
  }

  fs::path src_;
  std::string jobID_;
};

// Runs chunk integrity, manifest and restore test checks on a full backup, then a chain check on
// an incremental one, and finally reads the full backup's assurance score.
TEST_F(VerificationProcessTest, CleanBackupIsVerifiedThenRecoverable) {
  auto [full, fullID] = RunBackup();
  json::Value integrity = Verify(full, "chunk_integrity");
  EXPECT_EQ(AtText(integrity, "status"), "completed");
  EXPECT_EQ(AtText(integrity, "result"), "clean");
  EXPECT_EQ(AtText(integrity, "summary"), fmt::format("Alle {} Bloecke sind vorhanden und unbeschaedigt.",
                                                  AtText(integrity, "chunks_checked")));
  EXPECT_NE(AtText(integrity, "bytes_read"), "0");
  EXPECT_EQ(Classification(full), "verified");

  json::Value manifest = Verify(full, "manifest");
  EXPECT_EQ(AtText(manifest, "summary"), "Das Manifest ist stimmig. Ob die Daten vorhanden sind, wurde nicht geprueft.");

  json::Value test = Verify(full, "restore_test");
  EXPECT_EQ(AtText(test, "status"), "completed") << AtText(test, "error_message");
  EXPECT_EQ(AtText(test, "summary"), "Das Backup wurde zurueckgeschrieben und gegen das Original verglichen.");
  EXPECT_EQ(Classification(full), "recoverable");
  EXPECT_EQ(Text("SELECT (last_restore_test_duration_seconds > 0)::text FROM backups WHERE id = $1::uuid", full), "true");
  HttpResponse results = Call("GET", "/api/v1/verification/" + AtText(test, "id") + "/results");
  ASSERT_EQ(results.status, 200) << results.body;
  const json::Value r = results.Json();
  EXPECT_EQ(AtText(r, "data.restore_test.files_compared"), "3");
  EXPECT_EQ(AtText(r, "data.restore_test.files_mismatched"), "0");
  // The restore test's counts appear under restore_test only, not inside report.
  EXPECT_EQ(AtText(r, "data.report.files_compared"), "<absent>");
  EXPECT_EQ(AtText(r, "data.result"), "clean");
  // The restore test wrote its copy under the TMPDIR set in ProgramVariables and must have removed
  // it.
  EXPECT_TRUE(fs::is_empty(scratch_ / "tmp"));

  // Changing one file makes the second backup an incremental on top of the full one, so the chain
  // holds two backups.
  WriteFile(src_ / "brief.txt", "Hallo zweimal\n");
  auto [incremental, incrementalID] = RunBackup();
  json::Value chain = Verify(incremental, "chain");
  EXPECT_EQ(AtText(chain, "summary"), "Die Kette aus 2 Backups ist vollstaendig.");
  EXPECT_EQ(Classification(incremental), "-");  // a clean chain check leaves the backup alone

  // The score is asked for the full backup, the one that has been verified and restore tested.
  HttpResponse assurance = Call("GET", "/api/v1/backups/" + full + "/assurance");
  ASSERT_EQ(assurance.status, 200) << assurance.body;
  const json::Value a = assurance.Json();
  EXPECT_EQ(AtText(a, "data.classification"), "recoverable");
  // Fresh 15, verified 20, tested 25, encrypted 5, repository 3, no anomalies 2; both objectives unset.
  EXPECT_EQ(AtText(a, "data.percentage"), "70");
  EXPECT_EQ(AtText(a, "data.unknown_input_count"), "2");
  EXPECT_EQ(AtText(a, "data.summary"), "70 % (recoverable)");
  EXPECT_NE(AtText(a, "data.last_restore_test_at"), "<absent>");
  EXPECT_EQ(Text("SELECT assurance_score || '/' || assurance_unknown_inputs FROM backups WHERE id = $1::uuid", full),
            "70/2");
}

// Three backups, each after changing brief.txt, form a chain full, middle, top; each damage is
// undone before the next check so every check sees one fault only.
TEST_F(VerificationProcessTest, DamageIsFoundAndClassified) {
  auto [full, fullID] = RunBackup();
  WriteFile(src_ / "brief.txt", "zweiter Stand\n");
  auto [middle, middleID] = RunBackup();
  WriteFile(src_ / "brief.txt", "dritter Stand\n");
  auto [top, topID] = RunBackup();

  // The middle member's manifest removed: the chain of the top backup is broken.
  const std::string manifestFile = ManifestFile(middleID);
  // The manifest is kept so the chain can be repaired before the chunk checks below.
  const std::string savedManifest = ReadFile(manifestFile);
  ASSERT_FALSE(savedManifest.empty());
  fs::remove(manifestFile);
  json::Value chain = Verify(top, "chain");
  EXPECT_EQ(AtText(chain, "result"), "incomplete");
  // When the chain breaks the summary counts no chunks; the finding in the results names the
  // missing member.
  EXPECT_EQ(AtText(chain, "summary"), "UNVOLLSTAENDIG: 0 von 0 Bloecken fehlen.");
  HttpResponse chainResults = Call("GET", "/api/v1/verification/" + AtText(chain, "id") + "/results");
  EXPECT_EQ(AtText(chainResults.Json(), "data.report.findings.0.code"), "CHAIN_BROKEN");
  EXPECT_EQ(AtText(chainResults.Json(), "data.report.findings.0.detail"), middleID);
  EXPECT_EQ(Classification(top), "corrupted");
  WriteFile(manifestFile, savedManifest);

  // One flipped byte in a chunk of the full backup.
  const std::string chunk = ChunkFileOf(fullID, "tief/gross.bin");
  const std::string original = ReadFile(chunk);
  std::string flipped = original;
  // Flips the lowest bit of the middle byte, for a 1000-byte chunk the byte at index 500, which
  // changes the content but not the size.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  ::chmod(chunk.c_str(), 0600);
  WriteFile(chunk, flipped);
  json::Value integrity = Verify(full, "chunk_integrity");
  EXPECT_EQ(AtText(integrity, "result"), "corrupted");
  EXPECT_EQ(AtText(integrity, "chunks_corrupted"), "1");
  EXPECT_EQ(AtText(integrity, "summary"),
            fmt::format("BESCHAEDIGT: 1 von {} Bloecken sind beschaedigt.", AtText(integrity, "chunks_checked")));
  EXPECT_EQ(Classification(full), "corrupted");
  HttpResponse assurance = Call("GET", "/api/v1/backups/" + full + "/assurance");
  EXPECT_EQ(AtText(assurance.Json(), "data.percentage"), "0");
  EXPECT_EQ(AtText(assurance.Json(), "data.summary"),
            "0 % — eine Pruefung hat Beschaedigungen gefunden. Dieses Backup ist unbrauchbar, bis der Befund "
            "ausgeraeumt ist.");
  EXPECT_EQ(AtText(assurance.Json(), "data.is_trustworthy"), "false");
  // The original bytes go back so the presence check below finds this chunk intact.
  WriteFile(chunk, original);

  // A deleted chunk that every member shares: the middle backup is incomplete.
  const std::string shared = ChunkFileOf(middleID, "fest.txt");
  const std::string sharedBytes = ReadFile(shared);
  fs::remove(shared);
  json::Value presence = Verify(middle, "chunk_presence");
  EXPECT_EQ(AtText(presence, "result"), "incomplete");
  EXPECT_EQ(AtText(presence, "summary"),
            fmt::format("UNVOLLSTAENDIG: 1 von {} Bloecken fehlen.", AtText(presence, "chunks_checked")));
  HttpResponse presenceResults = Call("GET", "/api/v1/verification/" + AtText(presence, "id") + "/results");
  EXPECT_EQ(AtText(presenceResults.Json(), "data.report.findings.0.detail"), "fest.txt");
  EXPECT_EQ(Classification(middle), "corrupted");
  WriteFile(shared, sharedBytes);

  // The list shows every job, newest first.
  HttpResponse list = Call("GET", "/api/v1/verification?page_size=2");
  EXPECT_EQ(AtText(list.Json(), "meta.total"), "3");
  EXPECT_EQ(AtText(list.Json(), "data.0.verification_type"), "chunk_presence");
}

// A shutdown while a restore test reads the repository: the job fails with the cancellation, the
// backup keeps its classification and no scratch directory is left. The restore reads the chunks
// of one large file in order and stops between two of them; the last one is taken away, so a
// restore that reached it before the signal would rightly call the backup damaged. The chunks
// before it keep the restore busy well past the signal.
TEST_F(VerificationProcessTest, ShutdownDuringARestoreTestLeavesTheBackupAlone) {
  // 48 << 20 is 50331648 bytes, a multiple of 8, so the loop fills every byte; the fixed seed 7
  // makes the random content the same on every run.
  std::string large(48 << 20, '\0');
  std::mt19937_64 random(7);
  for (size_t i = 0; i + 8 <= large.size(); i += 8) {
    const uint64_t v = random();
    std::memcpy(large.data() + i, &v, 8);
  }
  WriteFile(src_ / "tief/gross.bin", large);
  auto [full, fullID] = RunBackup();
  const std::string chunk = ChunkFileOf(fullID, "tief/gross.bin", true);
  // The first and last chunk must differ, so the file spans more than one chunk and the restore
  // has chunks to read before it reaches the missing one.
  ASSERT_NE(chunk, ChunkFileOf(fullID, "tief/gross.bin"));
  // The bytes are kept so the repository can be made whole again after the program has exited.
  const std::string bytes = ReadFile(chunk);
  ::chmod(chunk.c_str(), 0600);
  fs::remove(chunk);

  HttpResponse created = Call("POST", "/api/v1/verification",
                              fmt::format(R"({{"backup_id":"{}","verification_type":"restore_test"}})", full));
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = AtText(created.Json(), "data.id");
  // Signalling only after this log line makes sure the restore test is already reading when the
  // shutdown starts.
  ASSERT_TRUE(api_->AwaitLog("wiederherstellungstest gestartet"));
  api_->Signal(SIGTERM);
  const int status = api_->Wait();
  // An exit status of 0 means the program handled SIGTERM as an orderly shutdown.
  EXPECT_EQ(status, 0) << api_->Stderr();
  api_.reset();
  WriteFile(chunk, bytes);

  // A cancelled restore test ends as failed with failed as its result, and no report is stored.
  EXPECT_EQ(Text("SELECT status || ' ' || result || ' ' || error_message FROM verification_jobs WHERE id = $1::uuid", id),
            "failed failed Der Test wurde abgebrochen und ist damit ohne Aussage.");
  EXPECT_EQ(Text("SELECT (report IS NULL)::text FROM verification_jobs WHERE id = $1::uuid", id), "true");
  // Neither the classification nor the verification or restore test times were touched by the
  // cancelled job.
  EXPECT_EQ(Classification(full), "-");
  EXPECT_EQ(Text("SELECT (last_verified_at IS NULL AND last_restore_test_at IS NULL)::text FROM backups "
                 "WHERE id = $1::uuid",
                 full),
            "true");
  EXPECT_TRUE(fs::is_empty(scratch_ / "tmp"));
}

// A role with verification.read and verification.write may queue other checks but not a restore
// test.
TEST_F(VerificationProcessTest, RestoreTestNeedsItsOwnPermission) {
  auto [full, fullID] = RunBackup();
  ASSERT_TRUE(pool_->Exec(Context::Background(),
                          "INSERT INTO roles (name, description, is_system) VALUES ('pruefer', 'Pruefer', false)"));
  ASSERT_TRUE(pool_->Exec(Context::Background(),
                          "INSERT INTO role_permissions (role_id, permission_id) SELECT r.id, p.id FROM roles r "
                          "JOIN permissions p ON p.name IN ('verification.read', 'verification.write') "
                          "WHERE r.name = 'pruefer'"));
  HttpResponse user = Call("POST", "/api/v1/users",
                           R"({"username":"pruefer","email":"pruefer@example.org","password":"Pruefer-Passwort-77",)"
                           R"("roles":["pruefer"]})");
  ASSERT_EQ(user.status, 201) << user.body;
  const std::string token = Login("pruefer", "Pruefer-Passwort-77");
  HttpResponse denied = Call("POST", "/api/v1/verification",
                             fmt::format(R"({{"backup_id":"{}","verification_type":"restore_test"}})", full), token);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(AtText(denied.Json(), "error.message"),
            "Fuer einen Wiederherstellungstest fehlt die Berechtigung verification.restore_test.");
  HttpResponse allowed = Call("POST", "/api/v1/verification",
                              fmt::format(R"({{"backup_id":"{}","verification_type":"manifest"}})", full), token);
  EXPECT_EQ(allowed.status, 202) << allowed.body;
  HttpResponse cancelled = Call("POST", "/api/v1/verification/" + AtText(allowed.Json(), "data.id") + "/cancel", "", token);
  // Either still queued (cancelled now) or already ended (nothing to cancel).
  EXPECT_TRUE(cancelled.status == 200 || cancelled.status == 404) << cancelled.body;
  // Only the allowed manifest request is audited; the refused restore test wrote no
  // VERIFICATION_REQUESTED event.
  EXPECT_EQ(Text("SELECT count(*)::text FROM audit_events WHERE action = $1", "VERIFICATION_REQUESTED"), "1");
}

}  // namespace
}  // namespace vantrel::api
