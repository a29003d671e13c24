#include "apps/api/cmd/vantrel-api/app.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::api {
namespace {

struct Harness {
  std::map<std::string, std::string> vars;
  int lookups = 0;
  std::ostringstream out, err, log;

  int Run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    AppEnvironment env;
    env.lookup = [this](const std::string& name) {
      ++lookups;
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    env.out = &out;
    env.err = &err;
    env.log_output = logging::StreamOutput(log);
    return RunApp(static_cast<int>(argv.size()), argv.data(), env);
  }
};

TEST(RunAppTest, VersionArgumentPrintsVersionAndReadsNoConfiguration) {
  for (const char* arg : {"version", "-version", "--version"}) {
    Harness h;
    EXPECT_EQ(h.Run({"vantrel-api", arg, "egal"}), 0) << arg;
    EXPECT_EQ(h.out.str(), "vantrel-api v1.0.0-rc5\n");
    EXPECT_EQ(h.lookups, 0);
    EXPECT_EQ(h.err.str(), "");
    EXPECT_EQ(h.log.str(), "");
  }
}

TEST(RunAppTest, ConfigurationProblemsEndWithOneErrorTextAndNoLogLine) {
  Harness h;  // nothing set
  EXPECT_EQ(h.Run({"vantrel-api", "serve"}), 1);
  EXPECT_EQ(h.err.str(),
            "vantrel-api konnte nicht gestartet werden: konfiguration ungültig: "
            "VANTREL_DB_PASSWORD: erforderlich, es gibt bewusst keinen Standardwert\n"
            "VANTREL_DB_USER: erforderlich\n"
            "VANTREL_DB_NAME: erforderlich\n"
            "VANTREL_ENCRYPTION_KEYS: erforderlich (Format: v1:<base64-32-byte>). Einen neuen "
            "Schlüssel erzeugt 'make generate-key'\n");
  EXPECT_EQ(h.out.str(), "");
  EXPECT_EQ(h.log.str(), "");
}

TEST(RunAppTest, StartLogsVersionAndEnvironment) {
  Harness h;
  h.vars = {{"VANTREL_DB_NAME", "v"}, {"VANTREL_DB_USER", "v"}, {"VANTREL_DB_PASSWORD", "p"},
            {"VANTREL_ENV", "production"},
            {"VANTREL_ENCRYPTION_KEYS", "v1:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}};
  EXPECT_EQ(h.Run({"vantrel-api"}), 0);
  std::string line = h.log.str();
  EXPECT_TRUE(line.starts_with("{\"time\":\"")) << line;
  EXPECT_TRUE(line.ends_with(
      "\"level\":\"INFO\",\"msg\":\"vantrel-api startet\",\"service\":\"vantrel-api\","
      "\"version\":\"v1.0.0-rc5\",\"environment\":\"production\"}\n"))
      << line;
  EXPECT_EQ(h.err.str(), "");
}

}  // namespace
}  // namespace vantrel::api
