// The built vantrel-agent run as users run it: its reports, exit statuses and files.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "backupengine/test_support.h"
#include "core/encoding.h"
#include "core/files.h"
#include "crypto/hash.h"
#include "repository/create.h"
#include "testing/api_process.h"
#include "testing/fake_control_plane.h"
#include "testing/special_files.h"
#include "testing/wait.h"

namespace vantrel::agentcmd {
namespace {

using backupengine::enginetest::TempDir;
using testing::FakeControlPlane;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// User and group id the child switches to when Run is called with asNobody; the unprivileged-user
// test hands the repository to this id so the child can still write there.
constexpr uid_t kNobody = 65534;
// One versioned key in the form "v1:" plus 32 bytes in Base64; the two-key case appends a second
// "v2:" entry to it, separated by a comma.
const std::string kKeys = "v1:" + Base64Encode(std::string(32, 'k'));
// Agent id put into every fake registration answer; the register test expects it copied verbatim
// into the state file.
constexpr const char* kAgentID = "0d9f7a3e-5b1c-4c1e-9f57-2b8e0c7f1a20";

// Result of one child run: the exit status, or 128 plus the signal number if a signal ended the
// child, and the full captured standard output and error.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads a whole file as bytes; a file that cannot be opened yields an empty string rather than an
// error, so polling before the child has created its output simply sees no text.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program as a child with exactly env (plus PATH and the sanitizer settings), optionally as
// the user nobody; whileRunning sees the pid and the path of standard output before the wait.
class Agent {
 public:
  Agent() : dir_() { ::chmod(dir_.path().c_str(), 0777); }

  // env is taken by value so the inherited variables can be added without touching the caller's
  // map; emplace never overwrites, so a PATH given in env wins over the test's own.
  Outcome Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}, bool asNobody = false,
              const std::function<void(pid_t, const std::string&)>& whileRunning = nullptr) {
    // execve does not search PATH, so the binary is named by its full path below the build
    // directory.
    const std::string program = testing::BuildDir() + "/bin/vantrel-agent";
    const std::string outPath = dir_ / "out", errPath = dir_ / "err";
    // Only these three variables are inherited; everything else the agent sees comes from env, so
    // a VANTREL_ENCRYPTION_KEYS set in the test's own environment never reaches the child.
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.emplace(name, v);
    }
    // argv[0] is the program path, followed by the caller's arguments unchanged.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    pid_t pid = ::fork();
    if (pid == 0) {
      // Both files are opened before any privilege drop, so the child keeps writing them through
      // the inherited descriptors even as nobody; O_TRUNC makes each Run see only its own output.
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // Groups are cleared and the gid changed before the uid, because after setuid the process
      // can no longer change them; a failed drop exits 126, a status none of these tests expects
      // from the agent.
      if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) _exit(126);
      // execve wants NUL-terminated arrays of char*; data() on the non-const strings gives
      // pointers that stay valid until the exec replaces the process.
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      for (auto& s : envs) e.push_back(s.data());
      a.push_back(nullptr);
      e.push_back(nullptr);
      ::execve(program.c_str(), a.data(), e.data());
      // Reached only when execve failed; _exit skips the atexit handlers and stdio buffers copied
      // from the test process.
      _exit(127);
    }
    // The callback runs while the child is still unreaped, so it can poll its output and signal
    // the pid without racing a reused process id.
    if (whileRunning) whileRunning(pid, outPath);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Example: a child ended by SIGINT (2) reports 130, one that called exit(1) reports 1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), Slurp(outPath), Slurp(errPath)};
  }

 private:
  // Owns the out and err files; one Agent reused across several runs overwrites them each time.
  TempDir dir_;
};

// The ofstream temporary is flushed and closed at the end of its statement, so chmod afterwards
// sets the exact mode regardless of the umask.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// Path -> kind, mode and content of every object below root.
std::map<std::string, std::string> Describe(const std::string& root) {
  // Used to compare whole trees: two roots with equal maps hold the same names, kinds, modes, link
  // targets and contents.
  std::map<std::string, std::string> out;
  // The recursive iterator does not follow symlinks by default, so a link is described by its
  // target text rather than entered.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // lstat reports a link's own mode; only permission and special bits are kept, in octal, e.g.
    // "777 link a.txt" or "640 file 6 <sha256>".
    std::string d = fmt::format("{:o} ", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      d += "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      d += "dir";
    } else {
      // Regular files are compared by size and SHA-256 of their content rather than by timestamps.
      d += fmt::format("file {} {}", st.st_size, crypto::Sha256Hex(Slurp(it->path())));
    }
    // Keys are relative to root, so trees below different roots compare equal.
    out[it->path().lexically_relative(root).string()] = d;
  }
  return out;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// No arguments and an unknown command both print usage on standard error and exit 1; --version
// answers on standard output with status 0 and ignores the following "x".
TEST(ProgramTest, DispatchUsageAndVersion) {
  Agent agent;
  auto none = agent.Run({});
  EXPECT_EQ(none.status, 1);
  // rfind(prefix, 0) == 0 is a starts-with check: the usage text must open the error output.
  EXPECT_EQ(none.err.rfind("vantrel-agent: Verwendung:\n", 0), 0u);
  auto help = agent.Run({"help"});
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.err.rfind("vantrel-agent: unbekanntes Kommando \"help\"\n\nVerwendung:\n", 0), 0u);
  // The restore synopsis is followed by a line break and its description indented by 67 spaces.
  EXPECT_TRUE(Contains(help.err, "  vantrel-agent restore --repository <pfad> --id <backup> --target <pfad>\n" +
                                     std::string(67, ' ') + "Stellt ein Backup wieder her\n"));
  auto version = agent.Run({"--version", "x"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vantrel-agent v1.0.0-rc5 (linux)\n");
}

// Each test gets a fresh repository and a source tree with a 6-byte file of mode 0640, a
// 300000-byte file in a subdirectory and a relative symlink to the first file.
class LocalCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(repository::CreateRepository(repo, repository::CreateOptions{.Name = "repo"}).has_value());
    WriteFile(src / "a.txt", "alpha\n", 0640);
    // 6 + 300000 = 300006 bytes, which the backup summary shows as 293.0 KiB.
    WriteFile(src / "dir/b.bin", backupengine::enginetest::PseudoRandom(300000, 7));
    fs::create_symlink("a.txt", src / "link");
  }
  // extra is appended after the fixed repository and path flags; the env map is passed through to
  // Run unchanged.
  Outcome Backup(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args{"backup", "--repository", repo, "--path", src.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return agent.Run(args, std::move(env));
  }
  Outcome Restore(const std::string& id, const std::string& target, std::map<std::string, std::string> env = {}) {
    return agent.Run({"restore", "--repository", repo, "--id", id, "--target", target}, std::move(env));
  }
  // Snapshot of the repository, used to prove that refused commands changed nothing in it.
  std::map<std::string, std::string> RepositoryFiles() { return Describe(repo); }

  TempDir src;
  TempDir work;
  std::string repo = work / "repo";
  Agent agent;
};

TEST_F(LocalCommandTest, FullIncrementalAndLimitedBackupsRestoreTheTreeExactly) {
  auto full = Backup({"--id", "voll", "--no-encryption"});
  ASSERT_EQ(full.status, 0) << full.err;
  // An unencrypted backup opens its error output with a notice.
  EXPECT_EQ(full.err.rfind("Hinweis: Dieses Backup wird UNVERSCHLÜSSELT abgelegt.\n", 0), 0u);
  EXPECT_EQ(full.out.rfind("Sichere " + src.path() + " nach " + repo + " ...\n\n", 0), 0u);
  // Expected counts: two files (a.txt, dir/b.bin), one directory (dir; the root is not counted),
  // one link, and 300006 bytes processed.
  for (const char* line : {"  Backup:          voll\n", "  Art:             Vollsicherung\n",
                           "  Dateien:         2\n", "  Verzeichnisse:   1\n", "  Verweise:        1\n",
                           "  Verarbeitet:     293.0 KiB\n", "  Verschlüsselt:   nein\n",
                           "\nErfolgreich: 2 Dateien, 1 Verzeichnisse gesichert.\n"}) {
    EXPECT_TRUE(Contains(full.out, line)) << line << "\n" << full.out;
  }
  EXPECT_FALSE(Contains(full.out, "Bandbreite"));

  // Between the backups a.txt changes, neu.txt appears and the link goes away, while dir/b.bin
  // stays untouched.
  WriteFile(src / "a.txt", "alpha, geändert\n", 0640);
  WriteFile(src / "neu.txt", "neu");
  fs::remove(src / "link");
  // Encrypted because a key is set and --no-encryption is absent; no --parent is given, and the
  // report names "voll" as the backup compared with.
  auto inc = Backup({"--id", "zusatz", "--incremental", "--bandwidth", "50MB"}, {{"VANTREL_ENCRYPTION_KEYS", kKeys}});
  ASSERT_EQ(inc.status, 0) << inc.err;
  // One new (neu.txt), one changed (a.txt), one carried over without reading (b.bin) and one
  // deleted (link): three files in total, two of them read.
  for (const char* line : {"  Art:             Zusatzsicherung\n", "  Verschlüsselt:   ja\n",
                           "  Bandbreite:      50.0 MB/s (Lesen von der Quelle)\n", "\n  Verglichen mit:  voll\n",
                           "  Neu:             1\n", "  Geändert:        1\n",
                           "  Übernommen:      1 Dateien ohne erneutes Lesen\n",
                           "  Gelöscht:        1 (nicht mehr im Backup enthalten)\n", "                   - link\n",
                           "Erfolgreich: 3 Dateien gesichert, davon 2 neu gelesen und 1 aus voll übernommen.\n"}) {
    EXPECT_TRUE(Contains(inc.out, line)) << line << "\n" << inc.out;
  }

  auto restored = Restore("zusatz", work / "ziel", {{"VANTREL_ENCRYPTION_KEYS", kKeys}});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(restored.out.rfind("Stelle zusatz nach " + work / "ziel" + " wieder her ...\n\n", 0), 0u);
  // Written back: 17 bytes of the changed a.txt, 3 of neu.txt and 300000 of b.bin, 300020 bytes
  // shown as 293.0 KiB.
  for (const char* line : {"  Dateien:         3\n", "  Zurückgeschrieben: 293.0 KiB\n",
                           "  Geprüft:         3 Dateien gegen ihre Prüfsumme\n",
                           "\n3 Dateien (3 geprüft), 1 Verzeichnisse wiederhergestellt.\n"}) {
    EXPECT_TRUE(Contains(restored.out, line)) << line << "\n" << restored.out;
  }
  // The restored tree must equal the current source exactly, including modes and the missing link.
  EXPECT_EQ(Describe(work / "ziel"), Describe(src.path()));

  // The encrypted backup cannot be read without the key; the full one restores into a target below
  // /etc-like paths too (no system-directory check here) and exactly as it was.
  auto noKey = Restore("zusatz", work / "ohne");
  // The same restore without the key variable fails with status 1.
  EXPECT_EQ(noKey.status, 1);
  auto old = Restore("voll", work / "alt");
  ASSERT_EQ(old.status, 0) << old.err;
  auto alt = Describe(work / "alt");
  // The full backup still holds the link deleted later, with its own mode and relative target.
  EXPECT_EQ(alt["link"], "777 link a.txt") << old.out;
  // No run left the repository lock behind.
  EXPECT_FALSE(fs::exists(repo + "/repository.lock"));
}

// Each case must exit 1 with exactly the given message, print nothing on standard output and leave
// every repository file as it was.
TEST_F(LocalCommandTest, RefusalsBeforeTheRepositoryIsTouched) {
  const auto before = RepositoryFiles();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "vantrel-agent: für ein verschlüsseltes Backup muss VANTREL_ENCRYPTION_KEYS gesetzt sein.\nEinen Schlüssel "
           "erzeugt 'vantrel-admin generate-key'.\nEin unverschlüsseltes Backup verlangt ausdrücklich --no-encryption\n"},
      {{"--parent", "x", "--no-encryption"},
       "vantrel-agent: --parent ergibt nur zusammen mit --incremental einen Sinn\n"},
      {{"--compression", "ultra", "--no-encryption"},
       "vantrel-agent: unbekannte Kompressionsstufe \"ultra\" (erlaubt: off, fast, balanced, maximum)\n"},
      {{"--bandwidth", "8kbit", "--no-encryption"},
       "vantrel-agent: die bandbreitengrenze ist unbrauchbar: weniger als 32768 byte je sekunde sind nicht sinnvoll "
       "begrenzbar\n"},
      {{"--bandwidth", "infmb", "--no-encryption"},
       "vantrel-agent: die bandbreitengrenze ist unbrauchbar: \"infmb\" enthält keine gültige zahl\n"},
  };
  for (const auto& [extra, message] : cases) {
    // The key variable holds only a space; the first case shows this counts as not set, while the
    // other cases pass --no-encryption and fail on their own flag.
    auto r = Backup(extra, {{"VANTREL_ENCRYPTION_KEYS", " "}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.out, "");
  }
  // restore without --id and --target is refused on its flags alone.
  auto missing = agent.Run({"restore", "--repository", repo});
  EXPECT_EQ(missing.err, "vantrel-agent: --repository, --id und --target sind erforderlich\n");
  EXPECT_EQ(RepositoryFiles(), before);

  // The compression level is accepted with a leading space and in upper case; without --id the
  // backup gets a generated id starting with "backup-".
  auto upper = Backup({"--compression", " MAXIMUM", "--no-encryption"});
  EXPECT_EQ(upper.status, 0) << upper.err;
  EXPECT_TRUE(Contains(upper.out, "  Backup:          backup-")) << upper.out;
}

TEST_F(LocalCommandTest, InterruptedBackupExitsWithStatusOneAndLeavesNoLock) {
  // At the slowest limited rate the big file takes about a minute.
  WriteFile(src / "big.bin", std::string(2 << 20, 'x'));
  bool started = false;
  auto r = agent.Run({"backup", "--repository", repo, "--path", src.path(), "--no-encryption", "--bandwidth", "32KB"},
                     {}, false, [&](pid_t pid, const std::string& out) {
                       // Waits for both the held lock and the start line, so the signal lands
                       // during the backup rather than before it has begun.
                       started = testing::WaitUntil([&] {
                         return fs::exists(repo + "/repository.lock") && Contains(Slurp(out), "Sichere");
                       });
                       // Interrupted either way, so that a backup that never showed its start ends too.
                       ::kill(pid, SIGINT);
                     });
  ASSERT_TRUE(started) << "the backup never held the lock and printed its start: " << r.out << r.err;
  // SIGINT is handled: the program exits 1 instead of dying from the signal (which Run would
  // report as 130), reports the cancellation and removes its lock.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "context canceled")) << r.err;
  EXPECT_FALSE(fs::exists(repo + "/repository.lock"));
}

// Waits for the program; one still running after a generous guard fails the case and is released
// (a FIFO opened for writing once) and then killed.
std::function<void(pid_t, const std::string&)> Guard(const std::string& intruder) {
  // The lambda captures the path by value because it runs after Guard has returned.
  return [intruder](pid_t pid, const std::string&) {
    const bool ended = testing::WaitUntil(
        [&] {
          siginfo_t info{};
          // WNOWAIT detects the exit without reaping, so Run's own waitpid still collects the
          // status; with WNOHANG and a running child waitid returns 0 and leaves si_pid 0, hence
          // the pid check.
          return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
        },
        30s, 10ms);
    if (ended) return;
    ADD_FAILURE() << "still running with " << intruder;
    // The final SIGKILL makes sure Run's waitpid returns even if releasing the FIFO did not end
    // the program.
    testing::ReleaseFifo(intruder);
    ::kill(pid, SIGKILL);
  };
}

// For every kind of special file and each of five repository files, a backup or restore must end
// at once with status 1 and the file's own wording, and must leave the repository usable.
TEST_F(LocalCommandTest, RepositoryFilesThatAreNoRegularFilesEndBackupAndRestoreAtOnce) {
  auto good = Backup({"--id", "gut", "--no-encryption"});
  ASSERT_EQ(good.status, 0) << good.err;
  std::string chunk;
  // Any regular file below chunks with a 64-character name serves as the chunk; if several exist,
  // the last one visited is used.
  for (const auto& e : fs::recursive_directory_iterator(repo + "/chunks")) {
    if (e.is_regular_file() && e.path().filename().string().size() == 64) chunk = e.path().string();
  }
  ASSERT_FALSE(chunk.empty());
  struct Case {
    std::string file, path;
    bool restore;         // else a backup
    std::string wording;  // the file's own words in the error
  };
  const std::vector<Case> cases = {
      {"descriptor", repo + "/format/repository.json", false, "der repository-descriptor konnte nicht gelesen werden"},
      {"lock", repo + "/repository.lock", false, "das repository wird bereits von einem anderen vorgang beschrieben"},
      {"catalog", repo + "/indexes/catalog.json", false, "der katalog konnte nicht gelesen werden"},
      {"manifest", repo + "/manifests/gut.manifest.json", true, "das manifest konnte nicht gelesen werden"},
      {"chunk", chunk, true, "der chunk konnte nicht gelesen werden"},
  };
  int round = 0;
  // Every special-file kind is tried against every case.
  for (auto kind : testing::AllSpecialFiles()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.file + " as " + testing::SpecialFileName(kind));
      const std::string aside = c.path + ".beiseite";
      const bool existed = fs::exists(c.path);
      // The real file is moved aside and put back after the round, so each round starts from the
      // intact repository; the lock normally does not exist, so nothing is moved for it.
      if (existed) fs::rename(c.path, aside);
      // An empty string from PutSpecialFile means the special file was created.
      ASSERT_EQ(testing::PutSpecialFile(kind, c.path), "");
      // A fresh restore target each round keeps one round's leftovers out of the next.
      const std::string target = work / ("ziel-" + std::to_string(++round));
      // An incremental backup reads the catalog for its parent before anything is written.
      Outcome r = c.restore ? agent.Run({"restore", "--repository", repo, "--id", "gut", "--target", target}, {},
                                        false, Guard(c.path))
                            : agent.Run({"backup", "--repository", repo, "--path", src.path(), "--no-encryption",
                                         "--incremental"},
                                        {}, false, Guard(c.path));
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_TRUE(Contains(r.err, c.wording)) << r.err;
      // The lock case is reported as a lock held by another operation, not with the
      // non-regular-file wording the other cases share.
      if (c.file != "lock") EXPECT_TRUE(Contains(r.err, "keine reguläre Datei")) << r.err;
      fs::remove(c.path);
      if (existed) fs::rename(aside, c.path);
      // Nothing was left locked.
      if (c.file != "lock") EXPECT_FALSE(fs::exists(repo + "/repository.lock"));
    }
  }
  // After all rounds the untouched repository still restores "gut" to exactly the source tree.
  auto after = Restore("gut", work / "ziel-danach");
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(Describe(work / "ziel-danach"), Describe(src.path()));
}

// A state file that is no regular file must end run with status 1 and an error naming the path,
// for every special-file kind.
TEST(RunCommandTest, AStateFileThatIsNoRegularFileEndsTheServiceAtOnce) {
  TempDir dir;
  Agent agent;
  for (auto kind : testing::AllSpecialFiles()) {
    // A distinct file name per kind, so no round meets an earlier round's special file.
    const std::string state = dir / ("agent-state-" + std::to_string(static_cast<int>(kind)) + ".json");
    ASSERT_EQ(testing::PutSpecialFile(kind, state), "");
    auto r = agent.Run({"run", "--state", state}, {{"VANTREL_ENCRYPTION_KEYS", kKeys}}, false, Guard(state));
    EXPECT_EQ(r.status, 1) << state;
    EXPECT_TRUE(Contains(r.err, "open " + state + ": keine reguläre Datei")) << r.err;
  }
}

// discover with an exclusion succeeds and lists what would be backed up; an unsupported object
// makes it report a problem and exit 1.
TEST_F(LocalCommandTest, DiscoverListsEntriesAndProblems) {
  auto ok = agent.Run({"discover", "--path", src.path(), "--list", "--exclude", "dir"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  // Excluding "dir" skips that directory (one skipped by pattern), leaving a.txt with 6 B and mode
  // 0640 and the link listed as 0 B with mode 0777.
  EXPECT_EQ(ok.out,
            "  Dateien:        1\n  Gesamtgröße:    6 B\n  Übergangen:     1 (durch Muster)\n\n"
            "GRÖSSE  RECHTE  PFAD\n6 B     0640    a.txt\n0 B     0777    link\n");

  // A bound Unix socket is an object discovery reports as a problem; the socket stays bound during
  // the run and is closed afterwards.
  const std::string sock = src / "sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto withSocket = agent.Run({"discover", "--path", src.path()});
  ::close(fd);
  // The problem goes to standard output with its path, and standard error carries only a one-line
  // summary.
  EXPECT_EQ(withSocket.status, 1);
  EXPECT_TRUE(Contains(withSocket.out, "\n  1 Probleme (davon 0 Rechtefehler):\n    " + sock + "\n      "))
      << withSocket.out;
  EXPECT_TRUE(Contains(withSocket.out, "\nEin Backup dieser Auswahl wäre unvollständig.\n"));
  EXPECT_EQ(withSocket.err, "vantrel-agent: die erfassung meldete probleme\n");
}

// Runs as nobody: directories and files that the agent may not read.
TEST_F(LocalCommandTest, UnreadableObjectsAsAnUnprivilegedUser) {
  // Dropping to nobody needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  ::chmod(work.path().c_str(), 0755);
  ::chmod(src.path().c_str(), 0755);
  // Twelve directories with mode 0 give twelve permission problems; the list stops with "... und 2
  // weitere", so ten of them are named.
  for (int i = 0; i < 12; ++i) fs::create_directories(src / fmt::format("geheim{:02d}", i));
  for (int i = 0; i < 12; ++i) ::chmod((src / fmt::format("geheim{:02d}", i)).c_str(), 0);
  auto discover = agent.Run({"discover", "--path", src.path()}, {}, true);
  EXPECT_EQ(discover.status, 1);
  EXPECT_TRUE(Contains(discover.out, "\n  12 Probleme (davon 12 Rechtefehler):\n")) << discover.out;
  EXPECT_TRUE(Contains(discover.out, "    ... und 2 weitere\n\nEin Backup dieser Auswahl wäre unvollständig.\n"));
  // The unreadable directories are removed again so the backup below meets only the one unreadable
  // file.
  for (int i = 0; i < 12; ++i) fs::remove(src / fmt::format("geheim{:02d}", i));

  // A file the agent cannot open: committed without it, reported, and exit status 1.
  WriteFile(src / "dir/privat.txt", "privat", 0600);
  ::chmod((src / "dir").c_str(), 0755);
  ::chmod((src / "dir/b.bin").c_str(), 0644);
  ::chmod((src / "a.txt").c_str(), 0644);
  // The repository and each entry below it are handed to nobody so the unprivileged backup can
  // write; lchown changes links themselves instead of their targets.
  ASSERT_EQ(::chown(repo.c_str(), kNobody, kNobody), 0);
  for (auto& e : fs::recursive_directory_iterator(repo)) ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
  // As nobody the 0600 root-owned privat.txt cannot be opened, while the other files were made
  // readable above.
  auto backup = agent.Run({"backup", "--repository", repo, "--path", src.path(), "--no-encryption", "--id", "teil"},
                          {}, true);
  EXPECT_EQ(backup.status, 1) << backup.err;
  // Two files (a.txt, dir/b.bin) are saved and the unreadable one is listed by path under the
  // objects not saved.
  EXPECT_TRUE(Contains(backup.out, "TEILWEISE FEHLGESCHLAGEN: 2 Dateien gesichert, 1 Objekte konnten nicht gelesen "
                                   "werden.\n\nNicht gesicherte Objekte:\n  " +
                                       src / "dir/privat.txt" + "\n    "))
      << backup.out;
  // The last line of standard error states that the backup is incomplete.
  EXPECT_TRUE(backup.err.ends_with("\nvantrel-agent: die sicherung ist unvollständig\n")) << backup.err;
  // The partial backup restores normally, holding b.bin but not the unreadable file.
  auto restored = Restore("teil", work / "ziel");
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_TRUE(fs::exists(work / "ziel/dir/b.bin"));
  EXPECT_FALSE(fs::exists(work / "ziel/dir/privat.txt"));
}

// ---- register and run against a fake control plane ----

std::string RegistrationAnswer(const std::string& token) {
  // Builds the body of a 201 registration answer carrying the given agent token; an empty token
  // gives an answer that registration must refuse.
  return FakeControlPlane::Data(201, std::string(R"({"agent":{"id":")") + kAgentID +
                                         R"(","name":"web-01","platform":"linux","status":"active",)"
                                         R"("registered_at":"2026-12-14T10:00:00Z"},"agent_token":")" +
                                         token + "\"}")
      .Body;
}

TEST(RegisterCommandTest, WritesTheStateFileOnce) {
  TempDir dir;
  Agent agent;
  FakeControlPlane server([](const auto&) { return FakeControlPlane::Json(201, RegistrationAnswer("betriebs-token")); });
  const std::string state = dir / "agent-state.json";
  // The server URL is given with trailing slashes; the request still goes to the plain register
  // path and the state file stores the URL without them, while the report echoes the flag as
  // given.
  auto r = agent.Run({"register", "--server", server.URL() + "///", "--token", "aufnahme", "--state", state});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.Targets(), (std::vector<std::string>{"/api/v1/agents/register"}));
  EXPECT_TRUE(Contains(r.out, "Der Agent wurde aufgenommen.\n\n  Rechner:  "));
  EXPECT_TRUE(Contains(r.out, " (linux/"));
  EXPECT_TRUE(Contains(r.out, "\n  Server:   " + server.URL() + "///\n  Zustand:  " + state +
                                  "\n\nDer Agent kann jetzt als Dienst gestartet werden.\n"));
  EXPECT_FALSE(Contains(r.err, "unverschluesseltes http"));
  const std::string text = Slurp(state);
  // The state file is indented JSON with fields in a fixed order: server URL, token, agent id and
  // registration time.
  EXPECT_EQ(text.rfind("{\n  \"server_base_url\": \"" + server.URL() +
                           "\",\n  \"agent_token\": \"betriebs-token\",\n  \"agent_id\": \"" + kAgentID +
                           "\",\n  \"registered_at\": \"",
                       0),
            0u)
      << text;
  // The file ends with a UTC time ending in Z, the closing brace and the newline Commit appends.
  EXPECT_EQ(text.substr(text.size() - 5), "Z\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  // The state file holds the agent token and is readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second registration refuses before contacting anyone.
  auto again = agent.Run({"register", "--server", server.URL(), "--token", "noch-eins", "--state", state});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "vantrel-agent: der agent ist bereits registriert (" + state +
                           "). Für eine erneute Aufnahme die Datei entfernen\n");
  // Still only the first request: the second registration refused without contacting the server.
  EXPECT_EQ(server.Requests().size(), 1u);
  // The directory holds only the state file, so no temporary file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(RegisterCommandTest, FailuresWriteNothing) {
  TempDir dir;
  Agent agent;
  const std::string state = dir / "agent-state.json";
  FakeControlPlane server([](const auto&) { return FakeControlPlane::Json(201, RegistrationAnswer("")); });

  // No place for the state file: the enrolment token is not spent.
  auto nowhere = agent.Run({"register", "--server", server.URL(), "--token", "t", "--state", dir / "fehlt/state.json"});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_TRUE(Contains(nowhere.err, "vantrel-agent: der agent-zustand konnte nicht abgelegt werden: ")) << nowhere.err;
  EXPECT_TRUE(server.Requests().empty());

  // An answer without a token is no registration.
  auto noToken = agent.Run({"register", "--server", server.URL(), "--token", "t", "--state", state});
  EXPECT_EQ(noToken.status, 1);
  // An answer with an empty token leaves no state file.
  EXPECT_FALSE(fs::exists(state));

  server.SetHandler(
      [](const auto&) { return FakeControlPlane::Error(401, "ENROLLMENT_TOKEN_INVALID", "Das Aufnahme-Token ist ungültig."); });
  auto refused = agent.Run({"register", "--server", server.URL(), "--token", "t", "--state", state});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(Contains(refused.err, "vantrel-agent: der control server hat das agent-token abgelehnt: Das "
                                    "Aufnahme-Token ist ungültig.\n"));
  EXPECT_FALSE(fs::exists(state));
  // The directory is empty after the refusals, so the prepared temporary files were removed as
  // well.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 0);

  // Plain http to a host that is not loopback (0.0.0.0 refuses at once here) carries a warning.
  auto cleartext = agent.Run({"register", "--server", "http://0.0.0.0:1", "--token", "t", "--state", state});
  EXPECT_EQ(cleartext.status, 1);
  EXPECT_TRUE(Contains(cleartext.err, "level=WARN msg=\"der control server wird ueber unverschluesseltes http "
                                      "angesprochen; das agent-token ist auf dem weg mitlesbar\""))
      << cleartext.err;
  EXPECT_TRUE(Contains(cleartext.err, "vantrel-agent: der control server ist nicht erreichbar: ")) << cleartext.err;
  EXPECT_FALSE(fs::exists(state));

  // --token is missing, so register fails on its flags.
  auto flags = agent.Run({"register", "--server", server.URL()});
  EXPECT_EQ(flags.err, "vantrel-agent: --server und --token sind erforderlich\n");
}

TEST(RunCommandTest, StateFileAndRejectedTokens) {
  TempDir dir;
  Agent agent;
  const std::string state = dir / "agent-state.json";
  // A state file with an empty token counts as not registered.
  WriteFile(state, R"({"server_base_url":"http://127.0.0.1:1","agent_token":"","agent_id":"x","registered_at":"2026-12-14T10:00:00Z"})");
  auto empty = agent.Run({"run", "--state", state});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "vantrel-agent: der agent ist nicht registriert (" + state +
                           "): dem agent-zustand fehlen token oder serveradresse. Bitte zuerst 'vantrel-agent "
                           "register' ausführen\n");

  // A refused token ends the service with status 1, whether the heartbeat or the claim meets it.
  for (const std::string& refusedOn : std::vector<std::string>{"/api/v1/agents/heartbeat", "/api/v1/agents/tasks/claim"}) {
    // The handler refuses only the path under test and acknowledges every other request.
    FakeControlPlane server([&](const FakeControlPlane::Request& r) {
      if (r.Target == refusedOn) return FakeControlPlane::Error(401, "UNAUTHENTICATED", "Widerrufen.");
      return FakeControlPlane::Data(200, R"({"acknowledged":true})");
    });
    fs::remove(state);
    WriteFile(state, "{\"server_base_url\":\"" + server.URL() +
                         "\",\"agent_token\":\"tok\",\"agent_id\":\"x\",\"registered_at\":\"2026-12-14T10:00:00Z\"}");
    // A key is set so that startup passes the key check and reaches the server.
    auto r = agent.Run({"run", "--state", state}, {{"VANTREL_ENCRYPTION_KEYS", kKeys}});
    EXPECT_EQ(r.status, 1) << refusedOn;
    EXPECT_TRUE(Contains(r.err, "der control server hat das agent-token abgelehnt: Widerrufen.")) << r.err;
    // Standard output must not report missing key material.
    EXPECT_FALSE(Contains(r.out, "kein schluesselmaterial"));
    // The last request carried the stored token as a bearer token.
    EXPECT_EQ(server.Requests().back().Authorization, "Bearer tok");
  }

  // Two keys without VANTREL_ENCRYPTION_CURRENT_KEY make the key material unusable.
  auto twoKeys = agent.Run({"run", "--state", state},
                           {{"VANTREL_ENCRYPTION_KEYS", kKeys + ",v2:" + Base64Encode(std::string(32, 'z'))}});
  EXPECT_EQ(twoKeys.err, "vantrel-agent: das schluesselmaterial des agenten ist unbrauchbar: bei mehreren Schlüsseln "
                         "ist VANTREL_ENCRYPTION_CURRENT_KEY erforderlich\n");
  // 9223372037 is the smallest second count whose value in nanoseconds, 9223372037 × 10^9, exceeds
  // the int64 maximum 9223372036854775807; the flag must report it as out of range.
  auto overflow = agent.Run({"run", "--state", state, "--heartbeat-seconds", "9223372037"});
  EXPECT_EQ(overflow.status, 1);
  EXPECT_TRUE(Contains(overflow.err, "vantrel-agent: invalid value \"9223372037\" for flag -heartbeat-seconds: value "
                                     "out of range\n"));
}

}  // namespace
}  // namespace vantrel::agentcmd
