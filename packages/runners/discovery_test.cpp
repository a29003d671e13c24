/*
 * Tests Discover against real trees built in temporary directories: what is listed, in which
 * order, what patterns select, which metadata is read and which problems are reported. It also
 * tests the host information and the pattern rules. DiscoveryDir builds each tree and removes it
 * afterwards, and Paths reduces a result to its relative paths. One test forks a child that
 * changes to another user and group, because permission checks do not apply to root. The child
 * reports back through a pipe as text.
 */
#include "runners/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files.h"
#include "runners/glob.h"

namespace vantrel::runners {
namespace {

namespace fs = std::filesystem;

// Each instance owns a fresh directory from mkdtemp, so tests never share a tree.
class DiscoveryDir {
 public:
  DiscoveryDir() {
    char tmpl[] = "/tmp/vantrel-discovery-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~DiscoveryDir() {
    std::error_code ec;
    // Permissions are opened up before removal: tests leave directories unlistable (0300), and
    // remove_all cannot delete what it cannot list. Links are skipped because fs::permissions
    // follows them and would change their targets.
    fs::permissions(path_, fs::perms::all, ec);
    for (auto& e : fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec)) {
      if (e.is_directory(ec) && !e.is_symlink(ec)) fs::permissions(e.path(), fs::perms::all, ec);
    }
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins as text and returns a std::string, so results compare directly with
  // DiscoveryProblem::Path.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  // chmod runs after the write, so a file can get mode 0000 or keep a set-user-id bit (04755)
  // whatever the umask.
  void file(const std::string& rel, const std::string& content = "x", mode_t mode = 0644) const {
    fs::create_directories(fs::path(*this / rel).parent_path());
    std::ofstream(*this / rel) << content;
    ::chmod((*this / rel).c_str(), mode);
  }
  void dir(const std::string& rel) const { fs::create_directories(*this / rel); }

 private:
  std::string path_;
};

std::vector<std::string> Paths(const DiscoveryResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Entries) out.push_back(e.RelativePath);
  return out;
}

TEST(DiscoverTest, MissingSourceFails) {
  DiscoveryDir t;
  auto r = Discover(t / "nope", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrSourceMissing));
  EXPECT_EQ(r.error().Message(), "das zu sichernde verzeichnis existiert nicht: " + (t / "nope"));
}

// The patterns would drop everything ("*" excludes, "*.txt" selects nothing), yet a single-file
// source is still listed. A link given as the source is followed: it reports "file" and the
// target's 5 bytes.
TEST(DiscoverTest, SingleFileIsListedUnderItsBaseNameWhateverThePatterns) {
  DiscoveryDir t;
  t.file("data.bin", "12345");
  ::symlink("data.bin", (t / "link").c_str());
  for (const char* name : {"data.bin", "link"}) {
    auto r = Discover(t / name, DiscoveryOptions{.IncludePatterns = {"*.txt"}, .ExcludePatterns = {"*"}});
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->Entries.size(), 1u);
    EXPECT_EQ(r->Entries[0].RelativePath, name);
    EXPECT_EQ(r->Entries[0].EntryType, "file");  // a link to a file counts as the file
    EXPECT_EQ(r->Entries[0].SizeBytes, 5);
    EXPECT_EQ(r->TotalBytes, 5);
  }
}

TEST(DiscoverTest, EmptyDirectoryHasNoEntriesAndTheRootIsNeverOne) {
  DiscoveryDir t;
  for (bool dirs : {false, true}) {
    auto r = Discover(t.path(), DiscoveryOptions{.IncludeDirectories = dirs});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Entries.empty());
    EXPECT_FALSE(r->HasProblems());
  }
}

// Byte order puts "Z" (0x5A) before "a" (0x61), and "a-b.txt" before "a/b.txt" because '-' (0x2D)
// sorts below '/' (0x2F). FileCount leaves out the directory "a".
TEST(DiscoverTest, EntriesAreSortedByRelativePathBytes) {
  DiscoveryDir t;
  t.file("a/b.txt");
  t.file("a-b.txt");
  t.file("Z");
  auto r = Discover(t.path(), DiscoveryOptions{.IncludeDirectories = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(Paths(*r), (std::vector<std::string>{"Z", "a", "a-b.txt", "a/b.txt"}));
  EXPECT_EQ(r->FileCount(), 3);
  auto files = Discover(t.path(), {});
  EXPECT_EQ(Paths(*files), (std::vector<std::string>{"Z", "a-b.txt", "a/b.txt"}));
}

TEST(DiscoverTest, PatternsSelectAndSkip) {
  DiscoveryDir t;
  t.file("keep.txt");
  t.file("drop.bin");
  t.file("sub/deeper/x.txt");
  t.file("sub/deeper/y.bin");
  t.file("cache/a.txt");
  t.file("sub/cache/b.txt");
  t.file("var/log/syslog.txt");
  t.file("var/lib.txt");

  // Include patterns filter only files and links. Every directory is still walked and listed, so
  // only drop.bin and y.bin count as skipped.
  auto inc = Discover(t.path(), DiscoveryOptions{.IncludePatterns = {"*.txt"}, .IncludeDirectories = true});
  ASSERT_TRUE(inc);
  EXPECT_EQ(inc->SkippedByPattern, 2);  // drop.bin, y.bin
  EXPECT_EQ(Paths(*inc),
            (std::vector<std::string>{"cache", "cache/a.txt", "keep.txt", "sub", "sub/cache", "sub/cache/b.txt",
                                      "sub/deeper", "sub/deeper/x.txt", "var", "var/lib.txt", "var/log",
                                      "var/log/syslog.txt"}));

  // A slash-free pattern matches any component, so "cache" removes both cache directories. Each
  // counts once, with nothing below it: 2 + var/log 1 + two .bin files 2 = 5. "var/log" does not
  // match var/lib.txt.
  auto exc = Discover(t.path(), DiscoveryOptions{.ExcludePatterns = {"cache", "var/log", "*.bin"}});
  ASSERT_TRUE(exc);
  EXPECT_EQ(exc->SkippedByPattern, 5);  // two cache directories, var/log, two .bin files
  EXPECT_EQ(Paths(*exc), (std::vector<std::string>{"keep.txt", "sub/deeper/x.txt", "var/lib.txt"}));
}

TEST(DiscoverTest, MetadataOfFilesLinksAndSpecialFiles) {
  DiscoveryDir t;
  t.file("setuid", "abc", 04755);
  t.dir("real");
  t.file("real/inside");
  ::symlink("real", (t / "to-dir").c_str());
  ::symlink("../elsewhere/x", (t / "dangling").c_str());
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  // UTIME_OMIT leaves the access time alone; the modification time gets nanoseconds so their exact
  // round trip can be checked.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "setuid").c_str(), times, 0), 0);

  auto r = Discover(t.path(), DiscoveryOptions{.IncludeDirectories = true, .MaxFileSize = 0});
  ASSERT_TRUE(r);
  // The FIFO is no entry. to-dir is listed as a link and not entered, so no "to-dir/inside"
  // appears. The dangling link is an entry, not a problem.
  EXPECT_EQ(Paths(*r), (std::vector<std::string>{"dangling", "real", "real/inside", "setuid", "to-dir"}));
  const auto& setuid = r->Entries[3];
  // The set-user-id bit is dropped from Mode: 04755 becomes "0755".
  EXPECT_EQ(setuid.Mode, "0755");
  EXPECT_EQ(setuid.SizeBytes, 3);
  EXPECT_EQ(setuid.ModifiedAt, Time::FromUnix(1700000000, 123456789));
  EXPECT_EQ(r->Entries[4].EntryType, "symlink");
  EXPECT_EQ(r->Entries[4].LinkTarget, "real");
  EXPECT_EQ(r->Entries[4].SizeBytes, 0);
  EXPECT_EQ(r->Entries[0].LinkTarget, "../elsewhere/x");

  ASSERT_EQ(r->Problems.size(), 1u);
  EXPECT_EQ(r->Problems[0].Path, t / "pipe");
  EXPECT_TRUE(r->Problems[0].IsUnsupportedType);
  EXPECT_FALSE(r->Problems[0].IsDataLoss());
  EXPECT_EQ(r->Problems[0].Reason,
            "Der Objekttyp benannte Pipe (FIFO) hat keinen sicherbaren Inhalt und wird übergangen. Das ist kein Fehler.");
  EXPECT_EQ(r->DataLossProblemCount(), 0);

  // With a limit of 2, setuid (3 bytes) becomes a data-loss problem after the pipe's problem,
  // since "pipe" sorts before "setuid". real/inside (1 byte) stays.
  auto limited = Discover(t.path(), DiscoveryOptions{.MaxFileSize = 2});
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->Problems.size(), 2u);
  EXPECT_EQ(limited->Problems[1].Reason,
            "Die Datei ist mit 3 Byte größer als die zulässige Höchstgröße von 2 Byte.");
  EXPECT_TRUE(limited->Problems[1].IsDataLoss());
  EXPECT_EQ(limited->TotalBytes, 1);  // real/inside only
}

// Problems come in the order of a depth-first walk with names in byte order, whatever order the
// walk's threads meet them in: a directory's content comes before the next name after it, so the
// order differs from sorting the paths ("a/b" before "a-b").
TEST(DiscoverTest, ProblemsComeInTheOrderOfTheWalk) {
  DiscoveryDir t;
  // These names make walk order differ from plain sorting. Component "a" sorts before "a-b", so
  // a/b and a/c/d come before a-b, then a.x/y ('.' is 0x2E), then b.
  std::vector<std::string> fifos = {"a/b", "a/c/d", "a-b", "a.x/y", "b"};
  // Many directories, so that several threads take part in the walk.
  for (int i = 0; i < 40; ++i) {
    // The 40 directories are spread over m0 to m3. Each gets one regular file (hence FileCount
    // 40), one FIFO at its top and one nested in q.
    const std::string d = fmt::format("m{}/n{}", i % 4, i);
    t.file(d + "/f");
    fifos.push_back(fmt::format("{}/p{}", d, i % 3));
    fifos.push_back(d + "/q/r");
  }
  for (const auto& f : fifos) {
    // For "b" the parent is empty, so this names the existing root.
    t.dir(fs::path(f).parent_path().string());
    ASSERT_EQ(::mkfifo((t / f).c_str(), 0600), 0) << f;
  }
  std::vector<std::string> expected;
  // The walk order: components compared one by one.
  auto components = [](const std::string& p) {
    std::vector<std::string> out;
    for (const auto& c : fs::path(p)) out.push_back(c.string());
    return out;
  };
  // Comparing component vectors mirrors a depth-first walk with names in order.
  std::sort(fifos.begin(), fifos.end(), [&](const std::string& a, const std::string& b) { return components(a) < components(b); });
  for (const auto& f : fifos) expected.push_back(t / f);
  // Three runs, because thread interleaving can differ between runs while the order must not.
  for (int run = 0; run < 3; ++run) {
    auto r = Discover(t.path(), DiscoveryOptions{.IncludeDirectories = true, .MaxFileSize = 0});
    ASSERT_TRUE(r);
    std::vector<std::string> got;
    for (const auto& p : r->Problems) got.push_back(p.Path);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(r->FileCount(), 40);
  }
}

// Root ignores read permissions: this part runs in a child as nobody.
TEST(DiscoverTest, UnlistableDirectoryIsOnePermissionProblem) {
  DiscoveryDir t;
  t.file("locked/secret");
  t.file("unreadable", "x", 0000);
  ::chmod((t / "locked").c_str(), 0300);
  ::chmod(t.path().c_str(), 0755);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group is changed first: once the user has changed, the process may no longer change its
    // group. Exit 2 tells a failed switch apart from a failed Discover (exit 1).
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // Results go to the parent as text, since assertions in the forked child would not reach the
    // parent's report.
    auto r = Discover(t.path(), DiscoveryOptions{.IncludeDirectories = true});
    std::string out;
    if (r) {
      for (const auto& e : r->Entries) out += "E " + e.RelativePath + "\n";
      for (const auto& p : r->Problems) {
        out += "P " + p.Path + " " + (p.IsPermissionDenied ? "denied" : "other") + " " + p.Reason + "\n";
      }
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(r ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads until end of file, which comes when the child's write end closes. Reading before waitpid
  // keeps a large output from filling the pipe and blocking the child.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // locked and unreadable are both entries because only metadata is read. Only locked's unlistable
  // content yields a problem, marked denied; the unreadable file yields none.
  EXPECT_EQ(out, "E locked\nE unreadable\nP " + (t / "locked") +
                     " denied Der Zugriff wurde verweigert. Das Konto des Agents besitzt keine Leseberechtigung.\n");
}

TEST(SystemInformationTest, UnreadableHostNameIsUnknown) {
  // A failing host-name reader yields the fallback name, while the real reader must give a
  // non-empty name.
  auto info = collectSystemInformation([]() -> Result<std::string> { return Fail(Error("kaputt")); });
  EXPECT_EQ(info.Hostname, "unbekannt");
  EXPECT_EQ(info.Platform, "linux");
  EXPECT_FALSE(info.Architecture.empty());
  EXPECT_NE(CollectSystemInformation().Hostname, "");
}

// Note "x/cache/y" fails against "cache" while "cache/y" matches. A leading "/" in a pattern is
// kept literally, so "/etc" never matches "etc".
TEST(PatternTest, MatchesPatternRules) {
  struct Case {
    const char* path;
    const char* pattern;
    bool match;
  } cases[] = {
      {"a/b/x.tmp", "*.tmp", true},       {"x.tmp/y", "*.tmp", false},   {"x/cache", "cache", true},
      {"cache/y", "cache", true},         {"x/cache/y", "cache", false}, {"var/log", "var/log", true},
      {"var/log/x", "var/log", true},     {"var/logs", "var/log", false}, {"etc", "/etc", false},
      {"ab/cd", "a*", false},             {"dir/x", "*", true},          {"abc", "a?c", true},
      {"a/c", "a?c", false},              {"bx", "[^a]x", true},         {"ax", "[^a]x", false},
      {"q", "[a-z]", true},               {"Q", "[a-z]", false},         {"*", "\\*", true},
      {"x", "\\*", false},                {"abc", "[a", false},          {"ä.txt", "?.txt", true},
      {"a/b", "a/*", true},               {"a/b/c", "a/*", false},       {"x[1]", "x\\[1\\]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesPattern(c.path, c.pattern), c.match) << c.path << " " << c.pattern;
  // The pattern validity rules of glob.h are checked here too.
  for (const char* bad : {"[a", "[]", "[a-]", "a\\", "[^]", "[-a]"}) EXPECT_FALSE(IsValidGlob(bad)) << bad;
  for (const char* good : {"*", "[\\]]", "[a-c]x", "a\\*"}) EXPECT_TRUE(IsValidGlob(good)) << good;
}

}  // namespace
}  // namespace vantrel::runners
