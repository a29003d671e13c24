/*
 * Tests TargetGuard end to end. A table drives the lexical roots and system-directory rules. Blank
 * and relative targets are checked under a changed working directory, and several spellings are
 * shown to clean to one form. Symlinks built in a temporary directory show that links on the way
 * are judged at the place they lead to and give every spelling one RealPath. Further cases refuse
 * targets that lie inside a repository or contain one, whether the link sits on the target side or
 * the repository side.
 */
#include "recovery/guard.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "backupengine/test_support.h"
#include "recovery/errors.h"

namespace vantrel::recovery {
namespace {

namespace fs = std::filesystem;
using backupengine::enginetest::TempDir;

// roots feeds NewTargetGuard; refusal is matched as a substring of the error message, not as the
// whole text.
struct GuardCase {
  std::vector<std::string> roots;
  std::string target;
  std::string refusal;  // empty: allowed; else a part of the refusal's text
};

// Each case goes through Validate, so only the lexical rules apply. Two worked examples:
// "/srv/restore/../etc" cleans to "/srv/etc", and the refusal lists "/mnt/x" without its trailing
// slash because the roots were cleaned as well.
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
  // SCOPED_TRACE tags each failure with its target, since all cases share the same assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Status st = NewTargetGuard(c.roots).Validate(c.target);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // ASSERT_FALSE ends the whole test on the first case that is wrongly allowed, so the message
      // lookup below never runs on a success.
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(c.refusal), std::string::npos) << st.error().Message();
    }
  }
}

// A server-side restore never means the service's working directory: blank and relative targets
// are refused, whatever the working directory and the roots are.
TEST(TargetGuardTest, BlankAndRelativeTargetsAreRefused) {
  // The working directory becomes the temporary directory, so a relative target would name an
  // existing place there. Even the rooted guard built from that directory must still refuse it.
  TempDir dir;
  const auto previous = fs::current_path();
  fs::current_path(dir.path());
  struct Case {
    std::string target;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"", "Es wurde kein Zielverzeichnis angegeben."},
      {" ", "Es wurde kein Zielverzeichnis angegeben."},
      {"\t \n", "Es wurde kein Zielverzeichnis angegeben."},
      {"ziel/unter", "das ziel \"ziel/unter\" ist kein absoluter pfad. geben sie das zielverzeichnis vollstaendig an, "
                     "beginnend mit /"},
      {" ./ziel", "das ziel \"./ziel\" ist kein absoluter pfad."},
      {"..", "das ziel \"..\" ist kein absoluter pfad."},
  };
  // Every case runs twice: with no roots (system-directory mode) and with the temporary directory
  // as the only root.
  for (const auto& roots : {std::vector<std::string>{}, std::vector<std::string>{dir.path()}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target);
      // CheckResolved is used so that the refusal is shown to come before any file-system
      // resolution.
      auto checked = NewTargetGuard(roots).CheckResolved(c.target, {});
      ASSERT_FALSE(checked) << checked->Path;
      EXPECT_TRUE(checked.error().Message().starts_with(c.refusal)) << checked.error().Message();
      // ErrTargetMissing must be set exactly for the blank cases, which are the ones whose text
      // starts with "Es wurde"; relative targets carry a different error.
      EXPECT_EQ(checked.error().Is(ErrTargetMissing), c.refusal.starts_with("Es wurde")) << checked.error().Message();
    }
  }
  fs::current_path(previous);
}

// The form that is checked is the form that is written and that reserves the target.
TEST(TargetGuardTest, SpellingsOfOneTargetGiveOneForm) {
  const TargetGuard guard = NewTargetGuard({"/srv"});
  // Leading spaces, a trailing tab, a trailing slash, a doubled slash, "." and "y/.." all clean to
  // "/srv/x".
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
  // Validate accepts the target because, read lexically, it lies under the root.
  EXPECT_TRUE(rooted.Validate(dir / "erlaubt/hinaus/neu"));  // lexically inside
  auto escaped = rooted.CheckResolved(dir / "erlaubt/hinaus/neu", {});
  ASSERT_FALSE(escaped);
  // The refusal names the resolved place "/etc/neu", not the spelling that was passed in.
  EXPECT_NE(escaped.error().Message().find("\"/etc/neu\" liegt ausserhalb"), std::string::npos)
      << escaped.error().Message();

  const TargetGuard open = NewTargetGuard({});
  // Without roots, the link itself resolves to /etc and is refused as a system directory.
  auto system = open.CheckResolved(dir / "erlaubt/hinaus", {});
  ASSERT_FALSE(system);
  EXPECT_NE(system.error().Message().find("systemverzeichnis (/etc)"), std::string::npos);
  // Neither "neu" nor "tiefer" exists, and the deepest existing ancestor has no link, so Path
  // comes back as given.
  auto plain = open.CheckResolved(dir / "erlaubt/neu/tiefer", {});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->Path, dir / "erlaubt/neu/tiefer");
}

// Jobs hold their targets against each other by the real place: a link to the directory, a link
// on the way to a directory not made yet and another spelling are all the same target.
TEST(TargetGuardTest, EverySpellingOfOnePlaceHasOneRealPath) {
  TempDir dir;
  // "verweis" links to the target directory and "oben" links to its parent, giving two link routes
  // to one place.
  fs::create_directories(dir / "daten/ziel");
  ::symlink((dir / "daten/ziel").c_str(), (dir / "verweis").c_str());
  ::symlink((dir / "daten").c_str(), (dir / "oben").c_str());
  const TargetGuard guard = NewTargetGuard({});
  const std::string real = dir / "daten/ziel";
  // Five spellings: plain, with a trailing slash, with "." and "x/..", through the direct link,
  // and through the parent link.
  for (const std::string& t : std::vector<std::string>{real, real + "/", dir / "daten/./x/../ziel", dir / "verweis",
                                                       dir / "oben/ziel"}) {
    auto judged = guard.CheckResolved(t, {});
    ASSERT_TRUE(judged) << t << ": " << judged.error().Message();
    EXPECT_EQ(judged->RealPath, real) << t;
  }
  // For a target that does not exist yet, only the existing ancestor "oben" is resolved, to
  // "daten". RealPath becomes ".../daten/neu/tiefer" while Path keeps the link spelling.
  auto missing = guard.CheckResolved(dir / "oben/neu/tiefer", {});
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(missing->RealPath, dir / "daten/neu/tiefer");
  EXPECT_EQ(missing->Path, dir / "oben/neu/tiefer");
}

TEST(TargetGuardTest, RefusesTargetsInsideARepository) {
  TempDir dir;
  fs::create_directories(dir / "repo/chunks");
  fs::create_directories(dir / "daten");
  ::symlink((dir / "repo").c_str(), (dir / "daten/abkuerzung").c_str());
  const TargetGuard guard = NewTargetGuard({});
  const std::vector<std::string> repos = {dir / "repo"};
  // Refused: the repository itself, a path deep inside it, and a new path reached through the
  // link.
  for (const std::string& t : {dir / "repo", dir / "repo/chunks/x", dir / "daten/abkuerzung/neu"}) {
    auto r = guard.CheckResolved(t, repos);
    ASSERT_FALSE(r) << t;
    EXPECT_NE(r.error().Message().find("liegt im repository"), std::string::npos) << r.error().Message();
  }
  // Allowed: a sibling directory, and a name that only shares the repository's prefix
  // ("repo-kopie").
  EXPECT_TRUE(guard.CheckResolved(dir / "daten/neu", repos));
  EXPECT_TRUE(guard.CheckResolved(dir / "repo-kopie", repos));
}

// A directory above a repository: an overwriting restore of an older backup of it would roll the
// repository's catalog back. Judged on resolved paths on both sides.
TEST(TargetGuardTest, RefusesTargetsThatContainARepository) {
  TempDir dir;
  fs::create_directories(dir / "daten/repo/chunks");
  fs::create_directories(dir / "woanders");
  ::symlink((dir / "daten").c_str(), (dir / "woanders/zu-daten").c_str());
  ::symlink((dir / "daten/repo").c_str(), (dir / "repo-verweis").c_str());
  const TargetGuard guard = NewTargetGuard({});
  struct Case {
    std::string target;
    std::vector<std::string> repos;
  };
  // Each case has a target above the repository. The cases vary where the link sits (target side,
  // repository side or neither) and include untidy spellings with "./" and trailing slashes.
  const std::vector<Case> cases = {
      {dir / "daten", {dir / "daten/repo"}},
      {dir.path(), {dir / "daten/repo"}},
      {dir / "woanders/zu-daten", {dir / "daten/repo"}},    // the target through a link
      {dir / "daten", {dir / "repo-verweis"}},              // the repository through a link
      {dir / "daten/", {dir / "daten/./repo/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " / " + c.repos[0]);
    auto r = guard.CheckResolved(c.target, c.repos);
    // On an unexpected success the stream prints the accepted Path.
    ASSERT_FALSE(r) << r->Path;
    EXPECT_NE(r.error().Message().find("enthaelt das repository"), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find("eine wiederherstellung dorthin beschaedigt die gesicherten daten"),
              std::string::npos);
  }
  // "woanders" contains only a link to "daten", not the repository, so it passes; "daten/re"
  // shares characters with "daten/repo" but does not contain it.
  EXPECT_TRUE(guard.CheckResolved(dir / "woanders", {dir / "daten/repo"}));
  EXPECT_TRUE(guard.CheckResolved(dir / "daten/re", {dir / "daten/repo"}));
}

}  // namespace
}  // namespace vantrel::recovery
