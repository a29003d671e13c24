/*
 * Checks generate-key output by calling RunGenerateKey with string streams. ExpectEntry confirms
 * the line shape: the version, ":", and Base64 that decodes to 32 bytes. A last test runs the
 * built binary to check that vantrel-admin dispatches by command name and exits 2 on an unknown or
 * missing command.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <sys/wait.h>

#include "core/encoding.h"
#include "tools/vantrel-admin/commands.h"

namespace vantrel::admin {
namespace {

struct Outcome {
  int status;
  std::string out, err;
};

Outcome GenerateKey(std::vector<std::string> args) {
  std::ostringstream out, err;
  int status = RunGenerateKey(args, out, err);
  return {status, out.str(), err.str()};
}

// The entry as the configuration reads it: version, ":", padded standard Base64 of 32 bytes.
void ExpectEntry(const std::string& line, const std::string& version) {
  // The single trailing newline is stripped before the version prefix and the Base64 part are
  // checked.
  ASSERT_TRUE(line.ends_with("\n")) << line;
  std::string entry = line.substr(0, line.size() - 1);
  ASSERT_TRUE(entry.starts_with(version + ":")) << entry;
  auto key = Base64Decode(entry.substr(version.size() + 1));
  ASSERT_TRUE(key) << entry;
  EXPECT_EQ(key->size(), 32u);
}

TEST(GenerateKeyTest, PrintsAKeyEntry) {
  auto a = GenerateKey({});
  auto b = GenerateKey({});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.err, "");
  ExpectEntry(a.out, "v1");
  // Two runs print different keys, so the output is drawn fresh each time rather than fixed.
  EXPECT_NE(a.out, b.out);

  for (auto args : {std::vector<std::string>{"--version", "v2"}, std::vector<std::string>{"--version=v2"}}) {
    auto r = GenerateKey(args);
    EXPECT_EQ(r.status, 0);
    ExpectEntry(r.out, "v2");
  }
}

TEST(GenerateKeyTest, RefusesVersionsTheKeyListCannotHold) {
  // The cases are an empty version, a version containing "," or ":", a leading space, a missing
  // value, and a bare positional word. Each must exit 2 with no output on `out`.
  for (auto args : {std::vector<std::string>{"--version", ""}, std::vector<std::string>{"--version", "v1,v2"},
                    std::vector<std::string>{"--version", "v:2"}, std::vector<std::string>{"--version", " v2"},
                    std::vector<std::string>{"--version"}, std::vector<std::string>{"v2"}}) {
    auto r = GenerateKey(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
}

TEST(VantrelAdminTest, DispatchesByCommandName) {
  const char* dir = std::getenv("VANTREL_BUILD_DIR");
  ASSERT_NE(dir, nullptr) << "VANTREL_BUILD_DIR is not set";
  std::string bin = std::string(dir) + "/bin/vantrel-admin";

  std::string out;
  FILE* f = popen((bin + " generate-key 2>/dev/null").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // pclose returns the child's wait status, and 0 means it exited normally with code 0.
  EXPECT_EQ(pclose(f), 0);
  ExpectEntry(out, "v1");

  // std::system also returns a wait status, so WEXITSTATUS extracts the code 2.
  EXPECT_EQ(WEXITSTATUS(std::system((bin + " rotate-everything 2>/dev/null").c_str())), 2);
  EXPECT_EQ(WEXITSTATUS(std::system((bin + " >/dev/null 2>&1").c_str())), 2);
}

}  // namespace
}  // namespace vantrel::admin
