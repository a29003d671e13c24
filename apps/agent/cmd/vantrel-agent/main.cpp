// vantrel-agent: the program on the protected host.
#include <csignal>
#include <string>
#include <vector>

#include "apps/agent/cmd/vantrel-agent/commands.h"
#include "core/allocator.h"
#include "core/files.h"

int main(int argc, char** argv) {
  // A write to a connection that the control plane has closed (TLS writes go past curl's own
  // guard) must fail as an error, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  vantrel::RaiseOpenFileLimit();
  // Before any thread: glibc fixes its arena limit once a process has more than eight arenas, so
  // the runners' own call may come too late in a long-running `run`.
  vantrel::LimitAllocatorArenas();
  std::vector<std::string> args(argv + 1, argv + argc);
  return vantrel::agentcmd::Main(args);
}
