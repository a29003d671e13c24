// Cross-checks against reference tools (argon2, oathtool): a shell command's output. Header-only,
// so that tests below the database layer need not link the harness.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace vantrel::testing {

// The standard output of `command` run by the shell, without trailing line breaks; the test fails
// when the command does not end with status 0.
inline std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(f), 0) << command;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vantrel::testing
