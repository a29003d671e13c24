// The commands of vantrel-agent. Each takes the arguments after its command word and returns an
// error or none; main prints the error after the program's name and ends with status 1.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace vantrel::agentcmd {

std::string Usage();
// The whole program: the exit status.
int Main(const std::vector<std::string>& args);

Status runRegister(const std::vector<std::string>& args);
Status runService(const std::vector<std::string>& args);
Status runDiscover(const std::vector<std::string>& args);
Status runBackupCommand(const std::vector<std::string>& args);
Status runRestoreCommand(const std::vector<std::string>& args);

// Writes text to standard output at once, in one piece.
void printOut(std::string_view text);
void printErr(std::string_view text);

}  // namespace vantrel::agentcmd
