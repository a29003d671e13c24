/*
 * Tests the command-line helpers: byte formatting, pattern-list splitting and column alignment. It
 * also covers the FlagSet's accepted forms and error output, the write-once state file with its
 * permissions and failure cases, and the rules that turn the key variables into a secret store.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "apps/agent/cmd/vantrel-agent/flags.h"
#include "apps/agent/cmd/vantrel-agent/state.h"
#include "apps/agent/cmd/vantrel-agent/support.h"
#include "backupengine/test_support.h"
#include "core/encoding.h"
#include "core/files.h"

namespace vantrel::agentcmd {
namespace {

using backupengine::enginetest::TempDir;
namespace fs = std::filesystem;

TEST(TextHelpersTest, FormatBytes) {
  // Units step at 1024: 1023 stays in bytes, 1048575 is one byte short of a MiB and prints as
  // 1024.0 KiB, and 1<<51 is 2 PiB.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},           {1024, "1.0 KiB"},      {1572864, "1.5 MiB"},
      {1048575, "1024.0 KiB"}, {int64_t{1} << 51, "2.0 PiB"}, {int64_t{1} << 40, "1.0 TiB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(formatBytes(n), want) << n;
}

TEST(TextHelpersTest, SplitPatternListAndColumns) {
  // Each entry is trimmed and blank entries are dropped, so a blank list yields no patterns.
  EXPECT_EQ(splitPatternList(" *.tmp, ,cache/ "), (std::vector<std::string>{"*.tmp", "cache/"}));
  EXPECT_TRUE(splitPatternList("  ").empty());
  // Each column except the last is padded to its widest cell plus two spaces. "1.0 KiB" is 7 wide,
  // so the column is 9, and "GRÖSSE" gets three spaces. This shows width is counted in characters,
  // not in the seven bytes of the word's UTF-8 form.
  EXPECT_EQ(alignColumns({{"GRÖSSE", "RECHTE", "PFAD"}, {"1.0 KiB", "0644", "a"}, {"12 B", "0600", "b c"}}),
            "GRÖSSE   RECHTE  PFAD\n"
            "1.0 KiB  0644    a\n"
            "12 B     0600    b c\n");
}

TEST(FlagSetTest, FormsStopsAndErrors) {
  std::ostringstream errors;
  FlagSet flags("backup", errors);
  auto* path = flags.String("path", "", "Pfad");
  auto* level = flags.String("compression", "balanced", "Kompression");
  auto* strict = flags.Bool("strict", false, "streng");
  auto* n = flags.Int("n", 0, "Zahl", -5, 5);
  // Mixes single and double dashes, "=" and blank-separated values, and an Int at its lower bound.
  // Parsing stops at "rest", so the second "--path" is never read.
  ASSERT_TRUE(flags.Parse({"--path", "/a", "-compression=fast", "--strict", "-n=-5", "rest", "--path", "x"}).has_value());
  EXPECT_EQ(*path, "/a");
  EXPECT_EQ(*level, "fast");
  EXPECT_TRUE(*strict);
  EXPECT_EQ(*n, -5);
  EXPECT_EQ(flags.Args(), (std::vector<std::string>{"rest", "--path", "x"}));
  // A successful parse writes nothing to the error stream.
  EXPECT_TRUE(errors.str().empty());

  // Each case pairs arguments with the message the returned error must carry; "-h" works only
  // because the set defines no flag named "h".
  const std::pair<std::vector<std::string>, std::string> failures[] = {
      {{"--unknown"}, "flag provided but not defined: -unknown"},
      {{"--path"}, "flag needs an argument: -path"},
      {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error"},
      {{"-n", "6"}, "invalid value \"6\" for flag -n: value out of range"},
      {{"-n", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"--strict=vielleicht"}, "invalid boolean value \"vielleicht\" for -strict: parse error"},
      {{"-h"}, "flag: help requested"},
  };
  for (const auto& [args, message] : failures) {
    std::ostringstream out;
    // A fresh set per case, so no value or error output from an earlier case carries over.
    FlagSet f("backup", out);
    f.String("path", "", "Pfad");
    f.Bool("strict", false, "streng");
    f.Int("n", 0, "Zahl", -5, 5);
    auto st = f.Parse(args);
    ASSERT_FALSE(st.has_value()) << message;
    EXPECT_EQ(st.error().Message(), message);
    // Every failure, the help request included, also prints the usage header and the flag listing.
    EXPECT_NE(out.str().find("Usage of backup:\n"), std::string::npos);
    EXPECT_NE(out.str().find("  -path string\n    \tPfad\n"), std::string::npos);
  }
}

TEST(StateFileTest, WrittenOncePrivatelyAndReadBack) {
  TempDir dir;
  const std::string path = dir / "agent-state.json";
  agentState state{"https://control.example", "tok", "0d9f7a3e-5b1c-4c1e-9f57-2b8e0c7f1a20",
                   Time::FromUnix(1700000000, 250000000)};
  ASSERT_TRUE(writeAgentState(path, state).has_value());
  // Fields appear in a fixed order with a two-space indent, and the 250000000 ns fraction is
  // written as ".25" with trailing zeros dropped.
  EXPECT_EQ(ReadFile(path).value(),
            "{\n  \"server_base_url\": \"https://control.example\",\n  \"agent_token\": \"tok\",\n"
            "  \"agent_id\": \"0d9f7a3e-5b1c-4c1e-9f57-2b8e0c7f1a20\",\n"
            "  \"registered_at\": \"2023-11-14T22:13:20.25Z\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read and write, since the file holds the agent token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = readAgentState(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->AgentToken, "tok");

  // Never replaced, and no temporary file stays behind.
  state.AgentToken = "other";
  // A second write to an existing path fails instead of replacing the file.
  auto again = writeAgentState(path, state);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message().rfind("der agent-zustand konnte nicht abgelegt werden: ", 0), 0u);
  EXPECT_EQ(readAgentState(path)->AgentToken, "tok");
  // The directory holds only the state file, so the failed write left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);

  // A writer prepared before another file appeared still does not replace it.
  const std::string racy = dir / "racy.json";
  // Prepare only checks the path; a file written between Prepare and Commit must survive the
  // Commit.
  auto writer = StateFileWriter::Prepare(racy);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(WriteFileAtomic(racy, "fremd", 0600).has_value());
  EXPECT_FALSE(writer->Commit(state).has_value());
  EXPECT_EQ(ReadFile(racy).value(), "fremd");

  // Prepare fails when the parent directory does not exist.
  EXPECT_FALSE(StateFileWriter::Prepare(dir / "fehlt/agent-state.json").has_value());

  // An empty token and a missing server address are refused with the same message, extra fields do
  // not change that, and text that is not JSON is reported as unreadable.
  const std::pair<std::string, std::string> bad[] = {
      {"{\"server_base_url\":\"x\",\"agent_token\":\"\"}", "dem agent-zustand fehlen token oder serveradresse"},
      {"{\"agent_token\":\"t\",\"extra\":1}", "dem agent-zustand fehlen token oder serveradresse"},
      {"kein json", "der agent-zustand ist unlesbar: "},
  };
  for (const auto& [text, message] : bad) {
    ASSERT_TRUE(WriteFileAtomic(dir / "bad.json", text, 0600).has_value());
    auto got = readAgentState(dir / "bad.json");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message().substr(0, message.size()), message);
  }
}

TEST(KeyMaterialTest, CurrentVersionRules) {
  const std::string k1 = Base64Encode(std::string(32, 'a'));
  const std::string k2 = Base64Encode(std::string(32, 'b'));
  // A single key needs no current-key setting and becomes the current version.
  auto one = buildSecretStore("v1:" + k1, "");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ((*one)->CurrentKeyVersion(), "v1");
  // With two keys, the current version must be named.
  EXPECT_EQ(buildSecretStore("v1:" + k1 + ",v2:" + k2, "").error().Message(),
            "bei mehreren Schlüsseln ist VANTREL_ENCRYPTION_CURRENT_KEY erforderlich");
  EXPECT_EQ((*buildSecretStore("v1:" + k1 + ",v2:" + k2, "v2"))->CurrentKeyVersion(), "v2");
  // Naming a version that is absent from the list fails.
  EXPECT_FALSE(buildSecretStore("v1:" + k1, "v9").has_value());
  // An entry without a colon is rejected, and the message names the variable.
  EXPECT_EQ(buildSecretStore("v1", "").error().Message(),
            "VANTREL_ENCRYPTION_KEYS: ein eintrag der schlüsselliste hat nicht die form version:base64schlüssel");
}

}  // namespace
}  // namespace vantrel::agentcmd
