#include "core/directory_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace vantrel {
namespace {

namespace fs = std::filesystem;

class DirectoryOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-core-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// The directory opened is the one at the path: a link on any component refuses the open, also
// where missing components are to be made, and nothing is made where the link leads.
TEST_F(DirectoryOpenTest, DirectoryOpenedWithoutFollowingALinkOnAnyComponent) {
  const std::string real = *ResolveExistingPath(dir_);
  fs::create_directories(real + "/a/b");
  fs::create_directories(real + "/elsewhere");
  fs::create_directory_symlink(real + "/a", real + "/link");
  struct Case {
    std::string path;
    bool create;
    int err;  // 0: opened
  } cases[] = {
      {real + "/a/b", false, 0},
      {real + "/a/new/deeper", true, 0},
      {real + "/a/missing", false, ENOENT},
      {real + "/link", false, ELOOP},
      {real + "/link/b", false, ELOOP},
      {real + "/link/made", true, ELOOP},
  };
  for (const auto& c : cases) {
    auto fd = OpenDirectoryNoFollow(c.path, c.create);
    if (c.err == 0) {
      ASSERT_TRUE(fd) << c.path << ": " << fd.error().Message();
      struct stat byFd {}, byPath {};
      ASSERT_EQ(::fstat(fd->get(), &byFd), 0);
      ASSERT_EQ(::lstat(c.path.c_str(), &byPath), 0);
      EXPECT_EQ(byFd.st_ino, byPath.st_ino) << c.path;
      continue;
    }
    ASSERT_FALSE(fd) << c.path;
    // The walk reports a final link opened as a directory as ENOTDIR on some kernels.
    EXPECT_TRUE(fd.error().Errno() == c.err || (c.err == ELOOP && fd.error().Errno() == ENOTDIR))
        << c.path << ": " << fd.error().Message();
  }
  EXPECT_FALSE(fs::exists(real + "/a/made"));
  EXPECT_FALSE(OpenDirectoryNoFollow("relativ", true));

  // Resolution follows the links of the existing part once and keeps the missing rest.
  EXPECT_EQ(*ResolveExistingPath(real + "/link/b/neu/x"), real + "/a/b/neu/x");
  EXPECT_EQ(*ResolveExistingPath(real + "/a/../link"), real + "/a");
}

// A tree removed through its parent's descriptor goes with everything below it; links inside it
// go as links, and what they point to stays.
TEST_F(DirectoryOpenTest, TreeRemovedWithoutFollowingTheLinksInIt) {
  fs::create_directories(dir_ + "/outside/sub");
  std::ofstream(dir_ + "/outside/keep.txt") << "keep";
  std::ofstream(dir_ + "/outside/sub/keep2.txt") << "keep";
  fs::create_directories(dir_ + "/parent/tree/deeper/deepest");
  std::ofstream(dir_ + "/parent/tree/file") << "x";
  std::ofstream(dir_ + "/parent/tree/deeper/deepest/file") << "x";
  fs::create_directory_symlink(dir_ + "/outside", dir_ + "/parent/tree/dirlink");
  fs::create_symlink(dir_ + "/outside/keep.txt", dir_ + "/parent/tree/deeper/filelink");
  fs::create_directory_symlink(dir_ + "/outside", dir_ + "/parent/toplink");

  UniqueFd parent(::open((dir_ + "/parent").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent);
  ASSERT_TRUE(RemoveTreeAt(parent.get(), "tree", "parent/tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/parent/tree")));
  // A link in the entry's own place goes as the link.
  ASSERT_TRUE(RemoveTreeAt(parent.get(), "toplink", "parent/toplink"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/parent/toplink")));
  EXPECT_TRUE(RemoveTreeAt(parent.get(), "missing", "parent/missing")) << "already gone is no failure";
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/outside/keep.txt"));
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/outside/sub/keep2.txt"));
  EXPECT_TRUE(fs::is_empty(dir_ + "/parent"));
}

}  // namespace
}  // namespace vantrel
