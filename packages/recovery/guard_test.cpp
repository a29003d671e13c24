#include "recovery/guard.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "backupengine/test_support.h"

namespace vantrel::recovery {
namespace {

namespace fs = std::filesystem;
using backupengine::enginetest::TempDir;

struct GuardCase {
  std::vector<std::string> roots;
  std::string target;
  std::string refusal;  // empty: allowed; else a part of the refusal's text
};

TEST(TargetGuardTest, JudgesTargetsByRootsAndSystemDirectories) {
  const std::vector<GuardCase> cases = {
      {{}, "/", "das wurzelverzeichnis ist als ziel nicht zulaessig"},
      {{"/"}, "  /  ", "das wurzelverzeichnis ist als ziel nicht zulaessig"},
      {{"/srv/restore"}, "/srv/restore", ""},
      {{"/srv/restore"}, "/srv/restore/a/b", ""},
      {{"/srv/restore"}, "/srv/restore-old",
       "das ziel \"/srv/restore-old\" liegt ausserhalb der erlaubten verzeichnisse (/srv/restore)"},
      {{"/srv/restore", "/mnt/x/"}, "/srv/restore/../etc",
       "das ziel \"/srv/etc\" liegt ausserhalb der erlaubten verzeichnisse (/srv/restore, /mnt/x)"},
      {{"/usr"}, "/usr/x", ""},
      {{}, "/var/lib/x", "liegt in einem systemverzeichnis (/var/lib). eine wiederherstellung dorthin"},
      {{}, "/etc", "das ziel \"/etc\" liegt in einem systemverzeichnis (/etc)."},
      {{}, "/var/backups/x", ""},
      {{}, "/tmp/x", ""},
      {{"  ", ""}, "/usr/lib/x", "systemverzeichnis (/usr)"},
      {{"/srv"}, "/srv/..cache", "ausserhalb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Status st = NewTargetGuard(c.roots).Validate(c.target);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(c.refusal), std::string::npos) << st.error().Message();
    }
  }
}

TEST(TargetGuardTest, RelativeTargetIsJudgedAgainstTheWorkingDirectory) {
  TempDir dir;
  const auto previous = fs::current_path();
  fs::current_path(dir.path());
  auto checked = NewTargetGuard({}).Check("ziel/unter");
  auto refused = NewTargetGuard({dir / "anderswo"}).Check("ziel");
  fs::current_path(previous);
  ASSERT_TRUE(checked) << checked.error().Message();
  EXPECT_EQ(*checked, dir / "ziel/unter");
  EXPECT_FALSE(refused);
}

// The form that is checked is the form that is written and that reserves the target.
TEST(TargetGuardTest, SpellingsOfOneTargetGiveOneForm) {
  const TargetGuard guard = NewTargetGuard({"/srv"});
  for (std::string_view t : {"/srv/x", "/srv/x/", "/srv/./x", " /srv/x", "/srv//x\t", "/srv/y/../x"}) {
    auto checked = guard.Check(t);
    ASSERT_TRUE(checked) << t;
    EXPECT_EQ(*checked, "/srv/x") << t;
  }
}

TEST(TargetGuardTest, LinksOnTheWayAreFollowedForTheJudgement) {
  TempDir dir;
  fs::create_directories(dir / "erlaubt");
  ::symlink("/etc", (dir / "erlaubt/hinaus").c_str());
  const TargetGuard rooted = NewTargetGuard({dir / "erlaubt"});
  EXPECT_TRUE(rooted.Validate(dir / "erlaubt/hinaus/neu"));  // lexically inside
  auto escaped = rooted.CheckResolved(dir / "erlaubt/hinaus/neu", {});
  ASSERT_FALSE(escaped);
  EXPECT_NE(escaped.error().Message().find("\"/etc/neu\" liegt ausserhalb"), std::string::npos)
      << escaped.error().Message();

  const TargetGuard open = NewTargetGuard({});
  auto system = open.CheckResolved(dir / "erlaubt/hinaus", {});
  ASSERT_FALSE(system);
  EXPECT_NE(system.error().Message().find("systemverzeichnis (/etc)"), std::string::npos);
  auto plain = open.CheckResolved(dir / "erlaubt/neu/tiefer", {});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, dir / "erlaubt/neu/tiefer");
}

TEST(TargetGuardTest, RefusesTargetsInsideARepository) {
  TempDir dir;
  fs::create_directories(dir / "repo/chunks");
  fs::create_directories(dir / "daten");
  ::symlink((dir / "repo").c_str(), (dir / "daten/abkuerzung").c_str());
  const TargetGuard guard = NewTargetGuard({});
  const std::vector<std::string> repos = {dir / "repo"};
  for (const std::string& t : {dir / "repo", dir / "repo/chunks/x", dir / "daten/abkuerzung/neu"}) {
    auto r = guard.CheckResolved(t, repos);
    ASSERT_FALSE(r) << t;
    EXPECT_NE(r.error().Message().find("liegt im repository"), std::string::npos) << r.error().Message();
  }
  EXPECT_TRUE(guard.CheckResolved(dir / "daten/neu", repos));
  EXPECT_TRUE(guard.CheckResolved(dir / "repo-kopie", repos));
}

}  // namespace
}  // namespace vantrel::recovery
