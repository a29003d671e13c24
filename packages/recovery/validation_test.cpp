#include "recovery/validation.h"
#include "recovery/validation_json.h"

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "recovery/executor.h"
#include "recovery/test_support.h"
#include "testing/target_swapper.h"

namespace vantrel::recovery {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;

std::vector<std::string> Codes(const ValidationReport& report) {
  std::vector<std::string> codes;
  for (const auto& f : report.Findings) codes.push_back(f.Code);
  return codes;
}

class ValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.Backup("b1", {Directory("etc"), File("etc/passwd", "root:x:0:0\n"), File("etc/hosts", "127.0.0.1\n"),
                       File("etcetera", "nicht darunter"), File("gross.bin", backupengine::enginetest::PseudoRandom(300000))});
  }
  ValidationReport Validate(std::string target, std::string prefix = "", bool overwrite = false, bool deep = true,
                            const Context& ctx = Context::Background()) {
    return Validator(repo.OpenReadOnly(), repo.secrets).Validate(ctx, "b1", target, prefix, overwrite, deep);
  }
  TestRepository repo;
  TempDir target;
};

TEST_F(ValidatorTest, CleanBackupIntoAMissingDirectoryCanProceed) {
  ValidationReport r = Validate(target / "neu");
  EXPECT_TRUE(Codes(r).empty()) << json::Encode(r).value_or("");
  EXPECT_TRUE(r.CanProceed());
  EXPECT_EQ(r.EntryCount, 5);
  EXPECT_EQ(r.FileCount, 4);
  EXPECT_EQ(r.TotalBytes, 300000 + 11 + 10 + 14);
  EXPECT_GT(r.UniqueChunkCount, 1);
  EXPECT_GT(r.AvailableTargetBytes, 0);
  EXPECT_EQ(r.Summary(), "Wiederherstellbar: 4 Dateien, 293.0 KiB.");
  auto text = json::Encode(r);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(R"({"backup_id":"b1","target_path":")")) << *text;
  EXPECT_NE(text->find(R"("findings":[],"entry_count":5,)"), std::string::npos) << *text;
}

TEST_F(ValidatorTest, PrefixSelectsTheDirectoryAndWhatLiesBelowIt) {
  for (std::string prefix : {"/etc/", "etc", " etc//", "//etc"}) {
    ValidationReport r = Validate(target / "neu", prefix, false, false);
    EXPECT_EQ(r.EntryCount, 3) << prefix;
    EXPECT_EQ(r.FileCount, 2) << prefix;
  }
  EXPECT_EQ(Validate(target / "neu", "/", false, false).EntryCount, 5);
  ValidationReport none = Validate(target / "neu", " /nix/ ", false, false);
  ASSERT_EQ(Codes(none), (std::vector<std::string>{"NO_MATCHING_ENTRIES", "CHUNK_CHECK_SKIPPED"}));
  EXPECT_EQ(none.Findings[0].Detail, " /nix/ ");
  EXPECT_EQ(none.Summary(), "NICHT WIEDERHERSTELLBAR: 1 Hindernisse, 0 fehlende Bloecke.");
}

TEST_F(ValidatorTest, TargetWithEntriesNeedsOverwrite) {
  for (auto name : {"a", "b", "c"}) std::ofstream(target / name) << "x";
  ValidationReport refused = Validate(target.path());
  ASSERT_EQ(Codes(refused), std::vector<std::string>{"TARGET_NOT_EMPTY"});
  EXPECT_EQ(refused.Findings[0].Message,
            "Das Zielverzeichnis enthaelt bereits 3 Objekte. Ohne ausdrueckliche Zustimmung zum Ueberschreiben wird "
            "nicht wiederhergestellt.");
  ValidationReport allowed = Validate(target.path(), "", true, false);
  EXPECT_EQ(Codes(allowed), (std::vector<std::string>{"CHUNK_CHECK_SKIPPED", "TARGET_WILL_BE_OVERWRITTEN"}));
  EXPECT_EQ(allowed.Summary(), "Wiederherstellbar mit 1 Hinweisen: 4 Dateien, 293.0 KiB.");
  EXPECT_TRUE(allowed.CanProceed());

  std::ofstream(target / "datei") << "x";
  EXPECT_EQ(Codes(Validate(target / "datei")), std::vector<std::string>{"TARGET_NOT_DIRECTORY"});
  EXPECT_EQ(Codes(Validate(target / "datei/unter")), std::vector<std::string>{"TARGET_UNREACHABLE"});
  EXPECT_EQ(Codes(Validate(target / "fehlt/unter")), std::vector<std::string>{"TARGET_PARENT_MISSING"});
  EXPECT_EQ(Codes(Validate("  ")), std::vector<std::string>{"TARGET_MISSING"});
}

// A link that leads nowhere cannot become the target directory: the restore would fail on it.
TEST_F(ValidatorTest, DanglingLinkAsTargetIsBlockedNamingTheLink) {
  fs::create_symlink(target / "nirgends", target / "verweis");
  for (bool overwrite : {false, true}) {
    ValidationReport r = Validate(target / "verweis", "", overwrite, false);
    ASSERT_EQ(Codes(r), (std::vector<std::string>{"CHUNK_CHECK_SKIPPED", "TARGET_UNREACHABLE"}));
    EXPECT_FALSE(r.CanProceed());
    EXPECT_EQ(r.Findings[1].Message, "Auf das Zielverzeichnis kann nicht zugegriffen werden.");
    EXPECT_EQ(r.Findings[1].Detail, fmt::format("das ziel \"{}\" ist ein verweis auf \"{}\", das nicht vorhanden ist",
                                                target / "verweis", target / "nirgends"));
  }
  // A link that leads to a directory is judged by that directory.
  fs::create_directories(target / "nirgends");
  EXPECT_TRUE(Validate(target / "verweis", "", false, false).CanProceed());
}

TEST_F(ValidatorTest, UnreadableManifestIsTheOnlyFinding) {
  ValidationReport r =
      Validator(repo.OpenReadOnly(), repo.secrets).Validate(Context::Background(), "fehlt", "/", "", false, true);
  ASSERT_EQ(Codes(r), std::vector<std::string>{"MANIFEST_UNREADABLE"});
  EXPECT_NE(r.Findings[0].Detail.find("das backup ist im repository nicht vorhanden"), std::string::npos);
  EXPECT_EQ(r.EntryCount, 0);
  EXPECT_EQ(r.AvailableTargetBytes, -1);
}

// Only opening the data key tells whether the keys at hand can read the backup: another key under
// the same version name passes a comparison of versions and fails every chunk.
TEST_F(ValidatorTest, DataKeyThatTheKeysCannotOpenBlocks) {
  struct Case {
    std::string name;
    std::shared_ptr<const crypto::SecretStore> secrets;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"another key of the same version", backupengine::enginetest::NewSecretStore('x'),
       "der datenschlüssel des repositorys ist nicht verfügbar: der übergeordnete schlüssel der version \"v1\" fehlt "
       "oder passt nicht"},
      {"no keys", nullptr,
       "der datenschlüssel des repositorys ist nicht verfügbar: es ist kein schlüssel eingerichtet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValidationReport r = Validator(repo.OpenReadOnly(), c.secrets)
                             .Validate(Context::Background(), "b1", target / "neu", "", false, false);
    const ValidationFinding* f = r.Find("DATA_KEY_MISSING");
    ASSERT_NE(f, nullptr) << json::Encode(r).value_or("");
    EXPECT_EQ(f->Severity, "blocking");
    EXPECT_EQ(f->Detail, c.detail);
    EXPECT_FALSE(r.CanProceed());
    EXPECT_EQ(r.FileCount, 4);
  }
}

TEST_F(ValidatorTest, MissingChunksNameFiveExamplesAndCountTheRest) {
  std::vector<backupengine::BackupSource> sources;
  for (int i = 0; i < 7; ++i) sources.push_back(File(fmt::format("f{}", i), fmt::format("inhalt {}", i)));
  repo.Backup("b7", std::move(sources), false);
  auto manifest = repo.OpenReadOnly()->ReadManifest(Context::Background(), "b7");
  ASSERT_TRUE(manifest);
  for (const auto& e : *manifest->Entries) {
    const std::string id = e.Chunks.at(0).ID.Text();
    fs::remove(fs::path(repo.path) / "chunks" / id.substr(0, 2) / id.substr(2, 2) / id);
  }
  ValidationReport r =
      Validator(repo.OpenReadOnly(), repo.secrets).Validate(Context::Background(), "b7", target / "x", "", false, true);
  ASSERT_EQ(Codes(r), (std::vector<std::string>{"BACKUP_UNENCRYPTED", "CHUNKS_MISSING"}));
  EXPECT_EQ(r.MissingChunkCount, 7);
  EXPECT_EQ(r.Findings[1].Message,
            "7 von 7 benoetigten Bloecken fehlen im Repository. Die betroffenen Dateien lassen sich nicht "
            "wiederherstellen.");
  EXPECT_EQ(r.Findings[1].Detail, "f0, f1, f2, f3, f4 und 2 weitere");
  EXPECT_EQ(r.Summary(), "NICHT WIEDERHERSTELLBAR: 1 Hindernisse, 7 fehlende Bloecke.");

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  ValidationReport cancelled =
      Validator(repo.OpenReadOnly(), repo.secrets).Validate(ctx, "b7", target / "x", "", false, true);
  EXPECT_EQ(Codes(cancelled), (std::vector<std::string>{"BACKUP_UNENCRYPTED", "CHECK_CANCELLED"}));
}

// A backup with more chunk references than one pass gathers is checked share by share of the
// digest space: the same counts and the same examples as in one pass.
TEST_F(ValidatorTest, ChecksInSeveralPassesAgreeWithOne) {
  std::vector<backupengine::BackupSource> sources;
  for (int i = 0; i < 40; ++i) sources.push_back(File(fmt::format("f{:02}", i), fmt::format("inhalt {}", i % 30)));
  repo.Backup("b40", std::move(sources), false);
  auto manifest = repo.OpenReadOnly()->ReadManifest(Context::Background(), "b40");
  ASSERT_TRUE(manifest);
  for (int i : {3, 17, 29}) {
    const std::string id = manifest->Entries->at(static_cast<size_t>(i)).Chunks.at(0).ID.Text();
    fs::remove(fs::path(repo.path) / "chunks" / id.substr(0, 2) / id.substr(2, 2) / id);
  }
  auto check = [&](size_t perPass) {
    return Validator(repo.OpenReadOnly(), repo.secrets, perPass)
        .Validate(Context::Background(), "b40", target / "x", "", false, true);
  };
  const ValidationReport one = check(Validator::kChunksPerPass);
  EXPECT_EQ(one.UniqueChunkCount, 30);
  EXPECT_EQ(one.MissingChunkCount, 3);
  ASSERT_EQ(Codes(one), (std::vector<std::string>{"BACKUP_UNENCRYPTED", "CHUNKS_MISSING"}));
  EXPECT_EQ(one.Findings[1].Detail, "f03, f17, f29");
  for (size_t perPass : {16, 7, 2}) {
    SCOPED_TRACE(perPass);
    const ValidationReport r = check(perPass);
    EXPECT_EQ(r.UniqueChunkCount, one.UniqueChunkCount);
    EXPECT_EQ(r.MissingChunkCount, one.MissingChunkCount);
    ASSERT_EQ(Codes(r), Codes(one));
    EXPECT_EQ(r.Findings[1].Message, one.Findings[1].Message);
  }
  // Examples come from the missing chunks kept (at most one pass of them), in manifest order.
  EXPECT_EQ(check(16).Findings[1].Detail, "f03, f17, f29");
}

// A chunk check that stops keeps the chunks it found missing: the summary counts them.
TEST_F(ValidatorTest, FailedChunkCheckKeepsTheMissingChunksItCounted) {
  std::vector<backupengine::BackupSource> sources;
  for (int i = 0; i < 7; ++i) sources.push_back(File(fmt::format("f{}", i), fmt::format("inhalt {}", i)));
  repo.Backup("b7", std::move(sources), false);
  auto manifest = repo.OpenReadOnly()->ReadManifest(Context::Background(), "b7");
  ASSERT_TRUE(manifest);
  std::vector<std::string> ids;
  for (const auto& e : *manifest->Entries) ids.push_back(e.Chunks.at(0).ID.Text());
  ASSERT_EQ(ids.size(), 7u);
  // The first six go missing; the last one cannot be looked up (its fan-out directory is a
  // link to itself), which ends the check after every chunk before it was taken up.
  const std::string last = ids.back();
  for (size_t i = 0; i + 1 < ids.size(); ++i) {
    ASSERT_NE(ids[i].substr(0, 4), last.substr(0, 4)) << "two chunks share the fan-out directory";
    fs::remove(fs::path(repo.path) / "chunks" / ids[i].substr(0, 2) / ids[i].substr(2, 2) / ids[i]);
  }
  const fs::path fanout = fs::path(repo.path) / "chunks" / last.substr(0, 2) / last.substr(2, 2);
  fs::remove_all(fanout);
  fs::create_symlink(fanout.filename(), fanout);

  ValidationReport r =
      Validator(repo.OpenReadOnly(), repo.secrets).Validate(Context::Background(), "b7", target / "x", "", false, true);
  ASSERT_EQ(Codes(r), (std::vector<std::string>{"BACKUP_UNENCRYPTED", "CHUNK_CHECK_FAILED"}));
  EXPECT_EQ(r.UniqueChunkCount, 7);
  EXPECT_EQ(r.MissingChunkCount, 6);
  EXPECT_EQ(r.Summary(), "NICHT WIEDERHERSTELLBAR: 1 Hindernisse, 6 fehlende Bloecke.");
}

TEST(FormatByteCountTest, Units) {
  EXPECT_EQ(formatByteCount(512), "512 B");
  EXPECT_EQ(formatByteCount(1536), "1.5 KiB");
  EXPECT_EQ(formatByteCount(1048576), "1.0 MiB");
  EXPECT_EQ(formatByteCount(int64_t{1} << 62), "4096.0 PiB");
}

// The executor on a real repository with a resolver that names it.
class ExecutorTest : public ::testing::Test {
 protected:
  ExecutionAnswer Execute(const RestoreJob& job, std::string resumeAfter = "", std::vector<std::string>* written = nullptr,
                          bool* declined = nullptr, std::function<Status(const std::string&)> hold = nullptr) {
    auto executor = NewRestoreExecutor(std::make_shared<FixedResolver>(repo.path, "b1"), repo.secrets, repo.log.logger,
                                       NewTargetGuard({}), [this](const Context&) -> Result<std::vector<std::string>> {
                                         return std::vector<std::string>{repo.path};
                                       });
    EXPECT_TRUE(executor);
    ExecutionRequest req{job, std::move(resumeAfter),
                         [written](const std::string& path, int64_t) {
                           if (written) written->push_back(path);
                         },
                         [declined] {
                           if (declined) *declined = true;
                         },
                         std::move(hold)};
    return (*executor)->Execute(Context::Background(), req);
  }
  RestoreJob Job(std::string target, std::string prefix = "") {
    RestoreJob job;
    job.ID = UUID::MustNewRandom();
    job.TargetRef = std::move(target);
    job.PathPrefix = std::move(prefix);
    job.RestorePermissions = true;
    return job;
  }
  TestRepository repo;
  TempDir target;
};

// The job holds the real place it opens, reached here through a link; when another job holds that
// place, nothing is written.
TEST_F(ExecutorTest, TheRealPlaceOpenedIsHeldBeforeAnythingIsWritten) {
  repo.Backup("b1", {File("a", "ah")});
  fs::create_directories(target / "echt");
  fs::create_symlink(target / "echt", target / "verweis");
  std::vector<std::string> held;
  auto answer = Execute(Job(target / "verweis"), "", nullptr, nullptr, [&](const std::string& real) -> Status {
    held.push_back(real);
    return Ok();
  });
  ASSERT_FALSE(answer.second) << answer.second->Message();
  EXPECT_EQ(held, (std::vector<std::string>{target / "echt"}));

  fs::create_directories(target / "besetzt");
  auto busy = Execute(Job(target / "besetzt"), "", nullptr, nullptr, [&](const std::string& real) -> Status {
    return Fail(Errorf("{}: {}", ErrTargetBusy, real));
  });
  ASSERT_TRUE(busy.second);
  const auto* e = busy.second->As<ExecutionError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "PRECONDITION_FAILED");
  EXPECT_EQ(e->Message, "Die Wiederherstellung wurde vor dem Schreiben abgelehnt: in dieses ziel wird bereits "
                        "wiederhergestellt: " + (target / "besetzt"));
  EXPECT_TRUE(fs::is_empty(target / "besetzt"));
}

// The pre-check accepts "/etc/"; the restore must then write what the pre-check selected.
TEST_F(ExecutorTest, PrefixWithSlashesRestoresWhatThePreCheckSelected) {
  repo.Backup("b1", {Directory("etc"), File("etc/hosts", "127.0.0.1\n"), File("etcetera", "nein")});
  auto answer = Execute(Job(target / "ziel", "/etc/"));
  ASSERT_FALSE(answer.second) << answer.second->Message();
  EXPECT_EQ(answer.first.FilesRestored, 2);  // the directory and its file
  EXPECT_TRUE(fs::exists(target / "ziel/etc/hosts"));
  EXPECT_FALSE(fs::exists(target / "ziel/etcetera"));
}

// A resume skips every file at or before its position in byte order; with files out of that
// order it would leave some out for good, so it starts again from the beginning.
TEST_F(ExecutorTest, ResumeOverFilesOutOfByteOrderStartsFromTheBeginning) {
  repo.Backup("b1", {File("z", "zett"), File("a", "ah"), File("m", "em")});
  fs::create_directories(target / "ziel");
  std::ofstream(target / "ziel/z") << "zett";
  std::ofstream(target / "ziel/.vantrel-restore-rest") << "halb";
  std::vector<std::string> written;
  bool declined = false;
  auto answer = Execute(Job(target / "ziel"), "z", &written, &declined);
  ASSERT_FALSE(answer.second) << answer.second->Message();
  EXPECT_TRUE(declined);
  EXPECT_EQ(written, (std::vector<std::string>{"z", "a", "m"}));
  for (std::string name : {"z", "a", "m"}) EXPECT_TRUE(fs::exists(target / ("ziel/" + name))) << name;
  EXPECT_FALSE(fs::exists(target / "ziel/.vantrel-restore-rest"));
  EXPECT_EQ(answer.first.FilesSkipped, 0);
}

TEST_F(ExecutorTest, ResumeOverFilesInByteOrderContinuesAfterThePosition) {
  repo.Backup("b1", {File("a", "ah"), File("m", "em"), File("z", "zett")});
  fs::create_directories(target / "ziel");
  std::ofstream(target / "ziel/a") << "ah";
  std::vector<std::string> written;
  bool declined = false;
  auto answer = Execute(Job(target / "ziel"), "a", &written, &declined);
  ASSERT_FALSE(answer.second) << answer.second->Message();
  EXPECT_FALSE(declined);
  EXPECT_EQ(written, (std::vector<std::string>{"m", "z"}));
}

std::string Content(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Interrupted before its first checkpoint: no position, but the target holds that attempt's files,
// whole (as the runner places them) or as temporary files. Those it writes again.
TEST_F(ExecutorTest, LaterAttemptWithoutPositionReplacesOnlyItsOwnFiles) {
  repo.Backup("b1", {File("a", "ah"), File("m", "em")});
  fs::create_directories(target / "ziel");
  std::ofstream(target / "ziel/a") << "ah";
  std::ofstream(target / "ziel/.vantrel-restore-a") << "halb";
  RestoreJob job = Job(target / "ziel");
  job.StartedAt = Time::FromCivil(2026, 1, 1);
  auto answer = Execute(job);
  ASSERT_FALSE(answer.second) << answer.second->Message();
  EXPECT_EQ(answer.first.FilesSkipped, 0);
  EXPECT_EQ(Content(target / "ziel/a"), "ah");
  EXPECT_EQ(Content(target / "ziel/m"), "em");
  EXPECT_FALSE(fs::exists(target / "ziel/.vantrel-restore-a"));
}

// A later attempt replaces only what an earlier attempt of the job wrote: the files up to the
// checkpoint, and files it would write again unchanged. Anything else in the target is judged as
// on the first attempt: without the job's consent to overwrite, nothing is written.
TEST_F(ExecutorTest, LaterAttemptJudgesForeignObjectsByTheJobsOwnOverwriteFlag) {
  repo.Backup("b1", {Directory("d"), File("d/a", "ah"), File("d/m", "em"), File("d/z", "zett")});
  struct Case {
    std::string name;
    std::string resumeAfter;
    std::map<std::string, std::string> present;  // path below the target and content
    std::string refusal;                          // empty: restored; else the objects named
  };
  const std::vector<Case> cases = {
      // The first attempt was refused for a full target: nothing of it is the job's.
      {"fremd-ohne-position", "", {{"notizen.txt", "meins"}, {"d/a", "anders"}}, "2 Objekte"},
      {"fremd-daneben", "d/a", {{"d/a", "ah"}, {"notizen.txt", "meins"}}, "1 Objekte"},
      // After the position: what differs from the backup is not the job's.
      {"fremd-nach-position", "d/a", {{"d/a", "ah"}, {"d/m", "anders"}}, "1 Objekte"},
      {"eigen-nach-position", "d/a", {{"d/a", "ah"}, {"d/m", "em"}}, ""},
      // At or before the position the runner leaves the file alone, whatever it holds.
      {"vor-position-unberuehrt", "d/m", {{"d/a", "verändert"}, {"d/m", "em"}}, ""},
      {"leeres-ziel", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = target / c.name;
    fs::create_directories(dest);
    for (const auto& [path, content] : c.present) {
      fs::create_directories((dest / path).parent_path());
      std::ofstream(dest / path) << content;
    }
    for (bool overwrite : {false, true}) {
      RestoreJob job = Job(dest);
      job.StartedAt = Time::FromCivil(2026, 1, 1);
      job.OverwriteExisting = overwrite;
      if (!overwrite && !c.refusal.empty()) {
        auto refused = Execute(job, c.resumeAfter);
        ASSERT_TRUE(refused.second);
        const auto* e = refused.second->As<ExecutionError>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Code, "PRECONDITION_FAILED");
        EXPECT_TRUE(e->Message.starts_with("Die Wiederherstellung wurde vor dem Schreiben abgelehnt: Das Zielverzeichnis "
                                           "enthaelt " + c.refusal + ", die kein frueherer Lauf dieses Auftrags "
                                           "geschrieben hat (etwa "))
            << e->Message;
        EXPECT_TRUE(e->Message.ends_with("). Ohne ausdrueckliche Zustimmung zum Ueberschreiben wird nicht fortgesetzt."))
            << e->Message;
        for (const auto& [path, content] : c.present) EXPECT_EQ(Content(dest / path), content) << path;
        continue;
      }
      // Consented to (or nothing foreign): the restore runs and the target ends as the backup has it.
      auto answer = Execute(job, c.resumeAfter);
      ASSERT_FALSE(answer.second) << answer.second->Message();
      EXPECT_EQ(Content(dest / "d/z"), "zett");
      EXPECT_EQ(Content(dest / "d/m"), "em");
      if (c.name != "vor-position-unberuehrt") {
        EXPECT_EQ(Content(dest / "d/a"), "ah");
      }
      break;
    }
  }
}

// A resume skips the files up to its position, so they must still be in the target: one that lost
// them since (emptied, removed, a file deleted) starts again from the beginning instead of ending
// "succeeded" without them.
TEST_F(ExecutorTest, ResumeOverATargetThatLostItsEarlierFilesStartsAgain) {
  repo.Backup("b1", {Directory("d"), File("d/a", "ah"), File("d/m", "em"), File("d/z", "zett")});
  struct Case {
    std::string name;
    std::map<std::string, std::string> present;  // what the earlier attempt left, after the loss
  };
  const std::vector<Case> cases = {
      {"entfernt", {}},
      {"eine-fehlt", {{"d/a", "ah"}}},
      {"verweis-statt-datei", {{"d/a", "ah"}}},  // d/m becomes a link below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = target / c.name;
    for (const auto& [path, content] : c.present) {
      fs::create_directories((dest / path).parent_path());
      std::ofstream(dest / path) << content;
    }
    RestoreJob job = Job(dest);
    job.StartedAt = Time::FromCivil(2026, 1, 1);
    // A link where a file was is not the job's: it is replaced only with consent.
    const bool link = c.name == "verweis-statt-datei";
    if (link) fs::create_symlink("a", dest / "d/m");
    job.OverwriteExisting = link;
    bool declined = false;
    auto answer = Execute(job, "d/m", nullptr, &declined);
    ASSERT_FALSE(answer.second) << answer.second->Message();
    EXPECT_TRUE(declined);
    EXPECT_EQ(Content(dest / "d/a"), "ah");
    EXPECT_EQ(Content(dest / "d/m"), "em");
    EXPECT_EQ(Content(dest / "d/z"), "zett");
  }
}

// A restore runs out of space at its target after its first files. Its resume needs room only for
// what is left after the checkpoint: refused while even that does not fit, it then completes the
// tree with less room than the whole backup would need.
TEST_F(ExecutorTest, ResumeAfterAFullTargetNeedsRoomOnlyForWhatIsLeft) {
  constexpr size_t kMiB = size_t{1} << 20;
  const std::string a = backupengine::enginetest::PseudoRandom(kMiB / 4, 1);
  const std::string b = backupengine::enginetest::PseudoRandom(kMiB / 4, 2);
  const std::string c = backupengine::enginetest::PseudoRandom(3 * kMiB, 3);
  repo.Backup("b1", {File("a", a), File("b", b), File("c", c)});
  const fs::path mnt = target / "klein";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=5m") != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "tmpfs mount: " << std::strerror(errno);
    GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  // Someone else's file of that size on the same file system.
  auto occupy = [&](size_t bytes) {
    std::ofstream(mnt / "fremd", std::ios::binary | std::ios::trunc) << std::string(bytes, 'x');
    ASSERT_EQ(fs::file_size(mnt / "fremd"), bytes);
  };
  auto executor = NewRestoreExecutor(std::make_shared<FixedResolver>(repo.path, "b1"), repo.secrets, repo.log.logger,
                                     NewTargetGuard({}));
  ASSERT_TRUE(executor);
  RestoreJob job = Job(mnt / "ziel");
  job.ValidationReport.emplace().TotalBytes = 7 * kMiB / 2;  // 3.7 MiB with the margin: fits the 5 MiB
  std::vector<std::string> written;
  auto run = [&](std::string resumeAfter, std::function<Status(const std::string&)> hold = nullptr) {
    return (*executor)->Execute(
        Context::Background(),
        ExecutionRequest{job, std::move(resumeAfter),
                         [&](const std::string& path, int64_t) { written.push_back(path); }, nullptr, hold});
  };

  // After the check, before the first file, the space shrinks to 2 MiB: a and b fit, c does not.
  auto full = run("", [&](const std::string&) -> Status {
    occupy(3 * kMiB);
    return Ok();
  });
  ASSERT_TRUE(full.second);
  EXPECT_EQ(full.second->As<ExecutionError>()->Code, "RESTORE_FAILED") << full.second->Message();
  ASSERT_EQ(written, (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(mnt / "ziel")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a", "b"}));

  // 2.5 MiB free: short of the 3.15 MiB the rest needs with its margin.
  job.StartedAt = Time::FromCivil(2026, 1, 1);
  occupy(2 * kMiB);
  auto refused = run("b");
  ASSERT_TRUE(refused.second);
  EXPECT_EQ(refused.second->As<ExecutionError>()->Code, "PRECONDITION_FAILED");
  EXPECT_EQ(refused.second->As<ExecutionError>()->Message,
            "Die Wiederherstellung wurde vor dem Schreiben abgelehnt: Am Ziel sind 2.5 MiB frei, benoetigt werden "
            "etwa 3.1 MiB. Die Wiederherstellung wuerde unterwegs abbrechen.");
  EXPECT_FALSE(fs::exists(mnt / "ziel/c"));

  // 3.5 MiB free: room for the rest, not for the 3.7 MiB of the whole backup.
  occupy(1 * kMiB);
  auto resumed = run("b");
  ASSERT_FALSE(resumed.second) << resumed.second->Message();
  EXPECT_EQ(written, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Content(mnt / "ziel/a"), a);
  EXPECT_EQ(Content(mnt / "ziel/b"), b);
  EXPECT_EQ(Content(mnt / "ziel/c"), c);
}

// A target inside the allowed root whose name flips between a directory and a link out of the
// root while restores start: each one writes into the directory it judged or fails before writing;
// no file ever lands where the link leads.
TEST_F(ExecutorTest, TargetSwappedForALinkNeverLeadsTheFilesOutOfTheRoot) {
  repo.Backup("b1", {Directory("etc"), File("etc/hosts", "127.0.0.1\n"), File("z", "zett")});
  const fs::path root = target / "erlaubt";
  TempDir outside;
  auto executor = NewRestoreExecutor(std::make_shared<FixedResolver>(repo.path, "b1"), repo.secrets, repo.log.logger,
                                     NewTargetGuard({root.string()}), [this](const Context&) -> Result<std::vector<std::string>> {
                                       return std::vector<std::string>{repo.path};
                                     });
  ASSERT_TRUE(executor);
  int written = 0;
  int refused = 0;
  {
    vantrel::testing::TargetSwapper swapper(root / "ziel", outside.path());
    for (int attempt = 0; attempt < 40; ++attempt) {
      RestoreJob job = Job(root / "ziel");
      job.OverwriteExisting = true;
      auto answer = (*executor)->Execute(Context::Background(), ExecutionRequest{job, "", nullptr, nullptr, nullptr});
      if (answer.second) {
        ASSERT_EQ(answer.second->As<ExecutionError>()->Code, "PRECONDITION_FAILED") << answer.second->Message();
        ++refused;
      } else {
        ++written;
      }
      ASSERT_TRUE(fs::is_empty(outside.path())) << "attempt " << attempt << ": " << written << " written, " << refused
                                                << " refused";
    }
  }
  RecordProperty("written", written);
  RecordProperty("refused", refused);
}

TEST_F(ExecutorTest, RefusalsBecomeTheirCodes) {
  repo.Backup("b1", {File("a", "ah")});
  fs::create_directories(target / "voll");
  std::ofstream(target / "voll/x") << "x";
  auto notEmpty = Execute(Job(target / "voll"));
  ASSERT_TRUE(notEmpty.second);
  const auto* e = notEmpty.second->As<ExecutionError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "PRECONDITION_FAILED");
  EXPECT_EQ(e->Message,
            "Die Wiederherstellung wurde vor dem Schreiben abgelehnt: Das Zielverzeichnis enthaelt bereits 1 Objekte. "
            "Ohne ausdrueckliche Zustimmung zum Ueberschreiben wird nicht wiederhergestellt.");

  auto intoRepository = Execute(Job(repo.path + "/neu"));
  ASSERT_TRUE(intoRepository.second);
  EXPECT_EQ(intoRepository.second->As<ExecutionError>()->Code, "PRECONDITION_FAILED");
  EXPECT_FALSE(fs::exists(repo.path + "/neu"));

  // Targets no route would have accepted, as a job row may still hold them: refused before writing.
  const std::string repoParent = fs::path(repo.path).parent_path().string();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {" ", "Es wurde kein Zielverzeichnis angegeben."},
      {"relativ/ziel", "das ziel \"relativ/ziel\" ist kein absoluter pfad."},
      {repoParent, "das ziel \"" + repoParent + "\" enthaelt das repository"},
  };
  for (const auto& [t, text] : refused) {
    SCOPED_TRACE(t);
    RestoreJob job = Job(t);
    job.OverwriteExisting = true;
    auto answer = Execute(job);
    ASSERT_TRUE(answer.second);
    const auto* refusal = answer.second->As<ExecutionError>();
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->Code, "PRECONDITION_FAILED");
    EXPECT_TRUE(refusal->Message.starts_with("Die Wiederherstellung wurde vor dem Schreiben abgelehnt: " + text))
        << refusal->Message;
  }
  EXPECT_FALSE(fs::exists(fs::path(repoParent) / "a"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "relativ"));

  auto missing = NewRestoreExecutor(std::make_shared<FixedResolver>(target / "kein-repo", "b1"), repo.secrets,
                                    repo.log.logger);
  ASSERT_TRUE(missing);
  auto unavailable =
      (*missing)->Execute(Context::Background(), ExecutionRequest{Job(target / "neu"), "", nullptr, nullptr, nullptr});
  ASSERT_TRUE(unavailable.second);
  EXPECT_EQ(unavailable.second->As<ExecutionError>()->Code, "REPOSITORY_UNAVAILABLE");
  EXPECT_EQ(unavailable.second->As<ExecutionError>()->Message,
            "Das Repository unter " + target / "kein-repo" + " liess sich nicht oeffnen.");
  EXPECT_FALSE(NewRestoreExecutor(nullptr, repo.secrets, repo.log.logger));
}

}  // namespace
}  // namespace vantrel::recovery
