// vantrel-agent: the program on the protected host.
#include <string>
#include <vector>

#include "apps/agent/cmd/vantrel-agent/commands.h"
#include "core/files.h"

int main(int argc, char** argv) {
  vantrel::RaiseOpenFileLimit();
  std::vector<std::string> args(argv + 1, argv + argc);
  return vantrel::agentcmd::Main(args);
}
