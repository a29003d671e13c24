// vantrel-admin: operator commands outside the two programs.
#include <iostream>
#include <string>
#include <vector>

#include "core/text.h"
#include "tools/vantrel-admin/commands.h"

namespace {

using vantrel::admin::Command;

// Dispatch compares the first argument with `name` exactly. The table order is also the order in
// which PrintUsage lists the commands.
constexpr Command kCommands[] = {
    {"generate-key", "[--version NAME]",
     "erzeugt einen neuen Schlüssel für VANTREL_ENCRYPTION_KEYS (Version v1, wenn nicht angegeben)",
     vantrel::admin::RunGenerateKey},
    {"create-admin", "--username NAME [--email E] [-database VERBINDUNG]",
     "legt das erste Administratorkonto an (super_administrator); das Passwort kommt von der Standardeingabe",
     vantrel::admin::RunCreateAdmin},
};

void PrintUsage(std::ostream& os) {
  os << "Aufruf: vantrel-admin <Kommando> [Argumente]\n\nKommandos:\n";
  for (const auto& c : kCommands) {
    os << "  " << c.name << " " << c.synopsis << "\n      " << c.description << "\n";
  }
}

}  // namespace

// No arguments prints usage to stderr and exits 2. An explicit help request prints to stdout and
// exits 0.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    PrintUsage(std::cerr);
    return 2;
  }
  if (args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    PrintUsage(std::cout);
    return 0;
  }
  for (const auto& c : kCommands) {
    // The command receives only the arguments after its name. The span views `args`, which
    // outlives the call.
    if (args[0] == c.name) return c.run(std::span(args).subspan(1), std::cout, std::cerr);
  }
  std::cerr << "vantrel-admin: unbekanntes Kommando " << vantrel::Quote(args[0]) << "\n\n";
  PrintUsage(std::cerr);
  return 2;
}
