/*
 * Tests the repository routes through the router built by the job fixture, against real repository
 * directories made in a temporary directory. The tests cover registration and its refusals,
 * reading and state changes, and the four checks, including a repository replaced or removed under
 * the same path. They also cover how an integrity scan ends: when the HTTP client disconnects
 * mid-request, when a manifest is a FIFO, and when the write timeout is already spent. One test
 * builds its own router with a log output that blocks at a chosen line, so it can make the client
 * leave at a known point in the scan.
 */
#include "httpapi/repository_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "httpapi/job_test_fixture.h"
#include "httpserver/test_fixture.h"
#include "repository/test_fixture.h"

namespace vantrel::httpapi {
namespace {

namespace testing = httpserver::testing;

using repository::testing::NewRepositoryDir;
using repository::testing::TempDir;

// Registers through the route rather than the catalog, so each registration also passes the
// handler's checks and writes its audit event.
class RepositoryRoutesTest : public JobRoutesTest {
 protected:
  Writer Register(const std::string& name, const std::string& location) {
    return Serve("POST", "/api/v1/repositories", fmt::format(R"({{"name":"{}","location":"{}"}})", name, location));
  }
  TempDir dir_;
};

TEST_F(RepositoryRoutesTest, RegistrationReadsTheDescriptorAndRefusesConflicts) {
  std::string hardened = NewRepositoryDir(dir_, "hart", true);
  Writer ok = Register("hart", hardened);
  ASSERT_EQ(ok.status(), 201) << ok.body();
  EXPECT_EQ(At(ok.json(), "data.hardened"), "true");
  EXPECT_EQ(At(ok.json(), "data.accepts_backups"), "true");
  EXPECT_EQ(At(ok.json(), "data.repository_type"), "local");
  // The response type has no repository_uuid, yet the catalogue row holds one read from the
  // directory.
  EXPECT_EQ(At(ok.json(), "data.repository_uuid"), "<absent>");
  std::string id = At(ok.json(), "data.id");
  EXPECT_FALSE(catalog_->GetRepository(ctx_, UUID::Parse(id).value())->RepositoryUUID.empty());
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM audit_events WHERE action = 'REPOSITORY_REGISTERED' AND "
                            "entity_type = 'repository' AND details->>'hardened' = 'true'"),
            1);

  struct Case {
    std::string body;
    int status;
    std::string message;  // a prefix
  };
  std::string empty = dir_ / "leer";
  std::filesystem::create_directories(empty);
  // Two conflict cases reuse the first registration: a new name at its location, and its name at a
  // new directory. An existing but empty directory counts as unreadable (422).
  std::vector<Case> cases = {
      {R"({"name":"","location":"/x"})", 422, "Name und Ort des Repositorys sind erforderlich."},
      {R"({"name":"x","location":""})", 422, "Name und Ort des Repositorys sind erforderlich."},
      {fmt::format(R"({{"name":"x","location":"{}"}})", empty), 422,
       "Unter " + empty + " liegt kein lesbares Repository: das verzeichnis enthält kein vantrel-repository"},
      {fmt::format(R"({{"name":"zweit","location":"{}"}})", hardened), 409,
       "unter diesem ort ist bereits ein repository eingetragen"},
      {fmt::format(R"({{"name":"hart","location":"{}"}})", NewRepositoryDir(dir_, "anders")), 409,
       "unter diesem namen ist bereits ein repository eingetragen"},
      {R"({"name":"x","location":"/x","extra":1})", 400, "Die Anfrage konnte nicht gelesen werden."},
  };
  for (const auto& c : cases) {
    Writer w = Serve("POST", "/api/v1/repositories", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body << "\n" << w.body();
    EXPECT_TRUE(At(w.json(), "error.message").starts_with(c.message)) << At(w.json(), "error.message");
  }
  // The prefix check above stops short of the end of the unreadable message, so its closing advice
  // is checked separately.
  EXPECT_TRUE(At(Serve("POST", "/api/v1/repositories", cases[2].body).json(), "error.message")
                  .ends_with(". Legen Sie es zuerst mit 'vantrel-repo create' an."));
  // A name of three blanks passes the emptiness check and is registered.
  Writer blanks = Register("   ", NewRepositoryDir(dir_, "blank"));
  EXPECT_EQ(blanks.status(), 201) << blanks.body();
}

TEST_F(RepositoryRoutesTest, ReadListAndStateChanges) {
  Writer list = Serve("GET", "/api/v1/repositories");
  ASSERT_EQ(list.status(), 200);
  EXPECT_EQ(At(list.json(), "data.0.name"), "haupt");  // the fixture's registration

  UUID id = UUID::Parse(repo_id_).value();
  Writer patched = Serve("PATCH", "/api/v1/repositories/" + repo_id_, R"({"status":"maintenance"})");
  ASSERT_EQ(patched.status(), 200) << patched.body();
  EXPECT_EQ(At(patched.json(), "data.status"), "maintenance");
  // Maintenance no longer accepts backups, and the change leaves an audit event naming the new
  // state.
  EXPECT_EQ(At(patched.json(), "data.accepts_backups"), "false");
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM audit_events WHERE action = 'REPOSITORY_STATUS_CHANGED' AND "
                            "entity_id = $1 AND details->>'status' = 'maintenance'",
                            id),
            1);
  Writer offline = Serve("PATCH", "/api/v1/repositories/" + repo_id_, R"({"status":"offline"})");
  EXPECT_EQ(offline.status(), 422);
  EXPECT_EQ(At(offline.json(), "error.message"), "Zulässige Zustände sind active, read_only, unavailable und maintenance.");
  // Id parsing comes before decoding, so the broken body is never read and the id error wins.
  Writer badID = Serve("PATCH", "/api/v1/repositories/xyz", "{kaputt");
  EXPECT_EQ(badID.status(), 400);
  EXPECT_EQ(At(badID.json(), "error.message"), "Die Kennung des Repositorys ist ungültig.");
  std::string missing = UUID::MustNewRandom().String();
  // A random id is not in the catalogue; reading, updating and a check all answer 404 with the
  // same message.
  for (auto [method, suffix, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "", ""}, {"PATCH", "", R"({"status":"active"})"}, {"POST", "/health-check", ""}}) {
    Writer w = Serve(method, "/api/v1/repositories/" + missing + suffix, body);
    EXPECT_EQ(w.status(), 404) << method << suffix;
    EXPECT_EQ(At(w.json(), "error.message"), "Das Repository wurde nicht gefunden.");
  }
}

TEST_F(RepositoryRoutesTest, ChecksReportInsideTheAnswer) {
  std::string path = NewRepositoryDir(dir_, "pruef");
  std::string id = At(Register("pruef", path).json(), "data.id");
  std::string base = "/api/v1/repositories/" + id;

  Writer test = Serve("POST", base + "/test");
  ASSERT_EQ(test.status(), 200) << test.body();
  EXPECT_EQ(At(test.json(), "data.reachable"), "true");
  std::string uuid = At(test.json(), "data.repository_uuid");
  // The identity appears both as the top-level field and among the details; identity_mismatch
  // appears only once identities differ.
  EXPECT_EQ(At(test.json(), "data.details.repository_uuid"), uuid);
  EXPECT_EQ(At(test.json(), "data.details.identity_mismatch"), "<absent>");

  // deep=false skips verifying chunk contents; with no backups the scan is healthy and lists no
  // affected backups (null).
  Writer scan = Serve("POST", base + "/integrity-scan?deep=false");
  ASSERT_EQ(scan.status(), 200) << scan.body();
  EXPECT_EQ(At(scan.json(), "data.details.verified_chunk_contents"), "false");
  EXPECT_EQ(At(scan.json(), "data.details.healthy"), "true");
  EXPECT_EQ(At(scan.json(), "data.details.affected_backup_ids"), "null");
  // The comparison with "false" is exact, so FALSE still asks for the deep scan.
  EXPECT_EQ(At(Serve("POST", base + "/integrity-scan?deep=FALSE").json(), "data.details.verified_chunk_contents"),
            "true");
  Writer health = Serve("POST", base + "/health-check");
  EXPECT_EQ(At(health.json(), "data.reachable"), "true") << health.body();
  EXPECT_NE(At(health.json(), "data.details.latency_ms"), "<absent>");
  EXPECT_EQ(At(Serve("POST", base + "/rebuild-catalog").json(), "data.details.backups_in_catalog"), "0");

  // Another repository in the same place.
  std::filesystem::remove_all(path);
  // A new repository at the old path has a different identity; the test route reports it
  // unreachable, naming the expected identity.
  NewRepositoryDir(dir_, "pruef");
  Writer replaced = Serve("POST", base + "/test");
  EXPECT_EQ(At(replaced.json(), "data.reachable"), "false");
  EXPECT_EQ(At(replaced.json(), "data.details.identity_mismatch"), "true");
  EXPECT_TRUE(At(replaced.json(), "data.error").starts_with("das repository unter diesem pfad ist nicht mehr dasselbe "
                                                             "(erwartet " + uuid + ", vorgefunden "));
  std::filesystem::remove_all(path);
  // With the directory gone, the health check still answers 200, with the failure in error and no
  // details.
  Writer gone = Serve("POST", base + "/health-check");
  ASSERT_EQ(gone.status(), 200);
  EXPECT_EQ(At(gone.json(), "data.reachable"), "false");
  EXPECT_NE(At(gone.json(), "data.error"), "<absent>");
  EXPECT_EQ(At(gone.json(), "data.details"), "<absent>");
}

// A log output that holds the thread writing the line with `marker` until the test lets it go.
class HoldingOutput final : public logging::Output {
 public:
  explicit HoldingOutput(std::string marker) : marker_(std::move(marker)) {}
  // Lines without the marker pass straight through. The matching line marks itself held, then
  // blocks the thread writing it until Release.
  void WriteLine(std::string_view line) override {
    if (line.find(marker_) == std::string_view::npos) return;
    std::unique_lock lock(mutex_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  // Returns false if no line with the marker arrived within 60 seconds, so a broken test fails
  // instead of hanging.
  bool AwaitHeld() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
  }
  void Release() {
    // The flag is set under the lock before notifying, so a writer checking its predicate cannot
    // miss the release.
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::string marker_;
  std::mutex mutex_;
  // One condition variable serves both flags; each wait has its own predicate, so a notify meant
  // for the other side only causes a recheck.
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

TEST_F(RepositoryRoutesTest, ScanOverTheServerStopsWhenTheClientGoesAway) {
  std::string path = NewRepositoryDir(dir_, "verlassen");
  std::string id = At(Register("verlassen", path).json(), "data.id");
  { std::ofstream(path + "/manifests/b-1.manifest.json") << "{}"; }
  { std::ofstream(path + "/manifests/b-2.manifest.json") << "{}"; }

  // The scan's request is held where the repository is opened for it, until the client has left;
  // the scan notices before its first manifest.
  auto output = std::make_shared<HoldingOutput>("repository geöffnet");
  // A router of its own, so that the repository service logs through the holding output.
  RouterDependencies deps = IdentityDependencies();
  deps.Logger = logging::New(output, "vantrel-api", "info", "json");
  deps.JobService = std::make_shared<jobs::Service>(store_, catalog_, recorder_, deps.Logger);
  deps.RepositoryService = std::make_shared<repositories::Service>(repositories::NewStoreRegistry(catalog_), recorder_,
                                                                   deps.Logger, Duration::zero());
  Handler held = NewRouter(std::move(deps));

  std::mutex mutex;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Writer> answer;
  // Wraps the router. The OnDone callback records that the request's context ended. The answer is
  // first recorded, then copied to the real writer and published, so the test still sees it after
  // the client has gone.
  Handler observed = [&](ResponseWriter& w, Request& r) {
    CallbackHandle on_done = r.Context().OnDone([&] {
      std::lock_guard lock(mutex);
      cancelled = true;
      cv.notify_all();
    });
    Writer recorded;
    held(recorded, r);
    w.WriteHeader(recorded.status());
    w.Write(recorded.body());
    std::lock_guard lock(mutex);
    answer = std::move(recorded);
    cv.notify_all();
  };
  // The flag is read under mutex, which the wrapper also holds when it sets cancelled or answer.
  auto await = [&](const bool& flag) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return flag; });
  };

  testing::RunningServer server(observed, logger_, testing::TestHTTPConfig());
  auto client = std::make_unique<testing::Client>(server.Address());
  ASSERT_TRUE(client->Send(testing::BuildRequest("POST", "/api/v1/repositories/" + id + "/integrity-scan",
                                                 {"Authorization: Bearer " + token_})));
  // Order matters: wait until the scan blocks in the log, drop the client to close the connection,
  // and wait for the context to end. Only then is the scan let go, so it meets the cancellation
  // before its first manifest.
  const bool held_open = output->AwaitHeld();
  client.reset();
  const bool ended = held_open && await(cancelled);
  // Released before any assertion, so a failure cannot leave the server thread blocked in the log
  // output.
  output->Release();
  ASSERT_TRUE(held_open) << "the scan never opened the repository";
  ASSERT_TRUE(ended);
  bool answered = false;
  {
    std::unique_lock lock(mutex);
    answered = cv.wait_for(lock, std::chrono::seconds(60), [&] { return answer.has_value(); });
  }
  ASSERT_TRUE(answered);
  // The cancellation arrives as a 200 with reachable false and the context's error text, as
  // writeCheck reports check faults.
  ASSERT_EQ(answer->status(), 200) << answer->body();
  EXPECT_EQ(At(answer->json(), "data.reachable"), "false");
  EXPECT_EQ(At(answer->json(), "data.error"), "context canceled");
  EXPECT_TRUE(server.Stop());
}

// A manifest that is a FIFO no longer holds a scan: it is a finding of that backup, at once.
TEST_F(RepositoryRoutesTest, AManifestThatIsAFifoIsAFindingOfItsBackup) {
  std::string path = NewRepositoryDir(dir_, "fifo");
  std::string id = At(Register("fifo", path).json(), "data.id");
  // Opening a FIFO for reading blocks until a writer appears; here the scan instead lists b-1 as
  // affected and still reports the repository reachable.
  ASSERT_EQ(::mkfifo((path + "/manifests/b-1.manifest.json").c_str(), 0600), 0);
  Writer scan = Serve("POST", "/api/v1/repositories/" + id + "/integrity-scan");
  ASSERT_EQ(scan.status(), 200) << scan.body();
  EXPECT_EQ(At(scan.json(), "data.reachable"), "true") << scan.body();
  EXPECT_EQ(At(scan.json(), "data.details.affected_backup_ids.0"), "b-1") << scan.body();
}

class ShortWriteTimeoutTest : public RepositoryRoutesTest {
 protected:
  // A one-nanosecond write timeout, under which the test expects the scan to stop with a deadline
  // error.
  Duration WriteTimeout() const override { return std::chrono::nanoseconds(1); }
};

TEST_F(ShortWriteTimeoutTest, ScanStopsWhenTheAnswerCouldNoLongerBeWritten) {
  std::string path = NewRepositoryDir(dir_, "langsam");
  // A backup for the scan to examine (its content does not matter: the scan stops first).
  { std::ofstream(path + "/manifests/b-1.manifest.json") << "{}"; }
  std::string id = At(Register("langsam", path).json(), "data.id");
  // The route still answers 200: the expired deadline is a fault of the check, reported as
  // reachable false.
  Writer scan = Serve("POST", "/api/v1/repositories/" + id + "/integrity-scan");
  ASSERT_EQ(scan.status(), 200) << scan.body();
  EXPECT_EQ(At(scan.json(), "data.reachable"), "false");
  EXPECT_EQ(At(scan.json(), "data.error"), "context deadline exceeded");
}

}  // namespace
}  // namespace vantrel::httpapi
