/*
 * Exercises the path helpers and file primitives against the behaviour their declarations promise.
 * Table tests pin the results of CleanPath, JoinPath, BaseName, DirName, AbsPath and RelPath,
 * including RelPath's refusals and their exact message. The fixture tests each get a fresh
 * directory under /tmp, removed again afterwards. They check atomic writes, errno propagation,
 * ReadFile's size limit, and OpenStoredFile's refusal of FIFOs, sockets, links, directories and
 * devices. The last tests cover UniqueFd ownership and the open-file limit.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Each case pairs an input with its cleaned form. Repeated slashes collapse and "." elements
// vanish. A ".." removes the element before it, a rooted path cannot climb above "/", and a
// relative path keeps any leading ".." that has nothing left to remove.
TEST(Paths, Clean) {
  struct Case {
    const char *in, *want;
  };
  const Case cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"a//b/../c/", "a/c"},
      {"/..", "/"},
      {"abc/./../def", "def"},
      {"..abc/..def", "..abc/..def"},
  };
  // The input is streamed into the failure message so that a broken case names itself.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Paths, JoinBaseDir) {
  EXPECT_EQ(JoinPath({"a", "b"}), "a/b");
  EXPECT_EQ(JoinPath({"a", ""}), "a");
  EXPECT_EQ(JoinPath({"", "b"}), "b");
  EXPECT_EQ(JoinPath({"/", "a"}), "/a");
  EXPECT_EQ(JoinPath({"a/", "b/"}), "a/b");
  EXPECT_EQ(JoinPath({"/a", "/b"}), "/a/b");
  // "a" joined with "../../b" cleans as "a/../../b": the first ".." cancels "a" and the second
  // survives, leaving "../b".
  EXPECT_EQ(JoinPath({"a", "../../b"}), "../b");
  // Joining only empty elements yields the empty string, not the "." that CleanPath gives for an
  // empty path.
  EXPECT_EQ(JoinPath({"", ""}), "");

  struct Case {
    const char *in, *base, *dir;
  };
  // Each row is a path, its BaseName and its DirName. Trailing slashes are ignored for the base,
  // while "x/" keeps "x" as its directory and "a/b//" has "a/b" as its directory.
  const Case cases[] = {
      {"", ".", "."},         {".", ".", "."},          {"/.", ".", "/"},
      {"/", "/", "/"},        {"////", "/", "/"},       {"/foo", "foo", "/"},
      {"x/", "x", "x"},       {"abc", "abc", "."},      {"abc/def", "def", "abc"},
      {"a/b/.x", ".x", "a/b"}, {"a/b/c.", "c.", "a/b"}, {"/a/b", "b", "/a"},
      {"a/b//", "b", "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
  }
  EXPECT_TRUE(IsAbsPath("/x"));
  EXPECT_FALSE(IsAbsPath("x"));
  EXPECT_EQ(*AbsPath("/a/../b/"), "/b");
  // A relative path is resolved against the process's current directory and then cleaned.
  EXPECT_EQ(*AbsPath("sub/./x"), fs::current_path().string() + "/sub/x");
}

TEST(Paths, Rel) {
  struct Case {
    const char *base, *target, *want;
  };
  // Rows are base, target and the expected relative path. Both sides are cleaned first, so "a/b/."
  // and "./a/b" both equal "a/b", and ".." above the root of an absolute base is dropped.
  const Case ok[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/../../a/b", "/a/b/c/d", "c/d"},
      {"/", "/a/b", "a/b"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
  };
  for (const auto& c : ok) {
    auto got = RelPath(c.base, c.target);
    ASSERT_TRUE(got) << c.base << " " << c.target;
    EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
  }
  // Each pair is refused. A base that climbs more ".." levels than its target cannot be matched
  // lexically, and a relative path cannot be made relative to an absolute one, or the reverse.
  const std::pair<const char*, const char*> bad[] = {
      {"..", "."}, {"..", "a"}, {"../..", ".."}, {"a", "/a"}, {"/a", "a"},
  };
  for (const auto& [base, target] : bad) {
    auto got = RelPath(base, target);
    ASSERT_FALSE(got) << base << " " << target;
    // The message names the target before the base.
    EXPECT_EQ(got.error().Message(), fmt::format("Rel: can't make {} relative to {}", target, base));
  }
}

class FilesTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so the buffer must be writable; afterwards it
  // holds the new directory's name.
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-core-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Returns a directory's file names sorted, so that a leftover temporary file shows up in an
  // equality check.
  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string dir_;
};

TEST_F(FilesTest, WriteFileAtomicReplacesContentAndSetsMode) {
  const std::string target = dir_ + "/state.json";
  // The first write creates the file with the default mode; the second replaces both its content
  // and its mode.
  ASSERT_TRUE(WriteFileAtomic(target, "first"));
  ASSERT_TRUE(WriteFileAtomic(target, "second, longer", 0600));
  EXPECT_EQ(*ReadFile(target), "second, longer");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // An empty payload is still a valid write and still applies the new mode.
  ASSERT_TRUE(WriteFileAtomic(target, "", 0400));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);  // applied to the open file, whatever the umask
  EXPECT_EQ(*ReadFile(target), "");
  // Only the target remains, so each temporary file from the three writes is gone.
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"state.json"});
}

TEST_F(FilesTest, WriteFileAtomicLeavesNothingBehindOnFailure) {
  // Missing directory: the temporary file cannot even be created.
  auto missing = WriteFileAtomic(dir_ + "/nope/state.json", "x");
  ASSERT_FALSE(missing);
  // The errno of the failed creation is kept in the error.
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  EXPECT_TRUE(missing.error().Message().starts_with("die temporäre datei konnte nicht angelegt werden: "));
  EXPECT_TRUE(Entries(dir_).empty());

  // The rename fails (the target is a non-empty directory): the temporary file is removed again.
  const std::string target = dir_ + "/taken";
  // A non-empty directory in the target's place makes the final rename fail after the temporary
  // file has been written.
  fs::create_directories(target + "/inside");
  auto renamed = WriteFileAtomic(target, "x");
  ASSERT_FALSE(renamed);
  EXPECT_NE(renamed.error().Errno(), 0);
  EXPECT_TRUE(renamed.error().Message().starts_with("die datei konnte nicht an ihren platz gebracht werden: "));
  // The temporary file was removed, and the directory in the way was left as it was.
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"taken"});
  EXPECT_EQ(Entries(target), std::vector<std::string>{"inside"});
}

TEST_F(FilesTest, ReadFileAndSyncDirReportErrno) {
  auto missing = ReadFile(dir_ + "/absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  // Syncing an existing directory succeeds; a missing one reports ENOENT.
  EXPECT_TRUE(SyncDir(dir_));
  auto bad = SyncDir(dir_ + "/absent");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Errno(), ENOENT);
  // Round-trips 300000 bytes to check that a larger file comes back whole.
  std::string big(300000, 'z');
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/big", big));
  EXPECT_EQ(*ReadFile(dir_ + "/big"), big);
}

TEST_F(FilesTest, ReadFileRefusesFilesLongerThanTheLimitBeforeAllocating) {
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/ten", "0123456789"));
  // A limit equal to the file's length is accepted; one byte less is refused with EFBIG.
  EXPECT_EQ(*ReadFile(dir_ + "/ten", 10), "0123456789");
  auto over = ReadFile(dir_ + "/ten", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Errno(), EFBIG);

  // A sparse file claims a terabyte that it does not hold: the claim alone is refused.
  {
    UniqueFd fd(::open((dir_ + "/sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    // 1 << 40 bytes is a terabyte of length with no data behind it, far above the 1 << 20 limit
    // passed below.
    ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 40), 0);
  }
  auto sparse = ReadFile(dir_ + "/sparse", 1 << 20);
  ASSERT_FALSE(sparse);
  EXPECT_EQ(sparse.error().Errno(), EFBIG);

  // A file that reports no size (as those under /proc do) is held to the limit while it is read.
  std::string out;
  // The process's maps file holds more than 16 bytes, so the limit has to trip while the file is
  // being read.
  auto grown = ReadFileInto("/proc/self/maps", out, 16);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().Errno(), EFBIG);
}

TEST_F(FilesTest, StoredFilesAreOnlyRegularFilesReachedWithoutBlockingOrAFinalLink) {
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/regular", "inhalt"));
  // Each object made here is a kind OpenStoredFile must refuse: a FIFO, a link to a device, a link
  // to a regular file and a directory. The socket below is one more.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir_ + "/zero").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/regular").c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ + "/dir").c_str(), 0700), 0);
  // Binding the UNIX socket to a path is what creates the socket file in the directory.
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir_ + "/sock";
  // The path must leave room in sun_path for its terminating zero, which the zero-initialised addr
  // supplies.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::string path, kind;
  };
  // Each path comes with the German kind word expected in its refusal message; "/dev/null" is the
  // device case.
  const Case cases[] = {
      {dir_ + "/fifo", "FIFO"},
      {sockPath, "Socket"},
      {dir_ + "/zero", "symbolische Verknüpfung"},
      {dir_ + "/link", "symbolische Verknüpfung"},
      {dir_ + "/dir", "Verzeichnis"},
      {"/dev/null", "Gerätedatei"},
  };
  for (const auto& c : cases) {
    auto read = ReadFile(c.path, 1 << 20);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().Message(), "open " + c.path + ": keine reguläre Datei (" + c.kind + ")");
    EXPECT_TRUE(read.error().Is(ErrNotRegularFile)) << c.path;
    // A refusal must never look like a missing file.
    EXPECT_NE(read.error().Errno(), ENOENT) << c.path;
    // Opening for writing is refused the same way as reading.
    auto written = OpenStoredFile(c.path, O_WRONLY | O_APPEND);
    ASSERT_FALSE(written) << c.path;
    EXPECT_TRUE(written.error().Is(ErrNotRegularFile)) << c.path;
  }

  // A regular file comes back blocking; a directory where one is asked for, also through a link.
  auto regular = OpenRegularFile(dir_ + "/regular");
  ASSERT_TRUE(regular) << regular.error().Message();
  // The descriptor is opened without blocking, but it must be handed back with O_NONBLOCK cleared.
  EXPECT_EQ(::fcntl(regular->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(OpenStoredFile(dir_ + "/dir", O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(::symlink((dir_ + "/dir").c_str(), (dir_ + "/dirlink").c_str()), 0);
  // A link in the final component is accepted when the caller asks for a directory.
  EXPECT_TRUE(OpenStoredFile(dir_ + "/dirlink", O_RDONLY | O_DIRECTORY));
  auto fifoAsDir = OpenStoredFile(dir_ + "/fifo", O_RDONLY | O_DIRECTORY);
  ASSERT_FALSE(fifoAsDir);
  // With O_DIRECTORY set, open(2) itself fails on the FIFO, and the system's ENOTDIR is kept.
  EXPECT_EQ(fifoAsDir.error().Errno(), ENOTDIR);
  auto missing = ReadFile(dir_ + "/absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

TEST(Files, UniqueFdClosesAndReleases) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // Moving leaves the source empty; when the scope ends, only the new owner closes the
    // descriptor.
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), fds[0]);
  }
  // F_GETFD on a closed descriptor returns -1, which shows the destructor closed it.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed
  UniqueFd w(fds[1]);
  // release hands the descriptor back without closing it, so the explicit close below must
  // succeed.
  int raw = w.release();
  EXPECT_FALSE(w);
  EXPECT_EQ(::close(raw), 0);
}

TEST(Files, RaiseOpenFileLimit) {
  RaiseOpenFileLimit();
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // After the call, the soft limit equals the hard limit.
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
}

}  // namespace
}  // namespace vantrel
