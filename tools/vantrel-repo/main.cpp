// vantrel-repo: operator tool for backup repositories.
//
//   vantrel-repo create DIR [--name N] [--hardened | --immutable]
//
// writes a new repository's layout and descriptor; an existing repository is left alone.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "repository/create.h"

namespace {

constexpr std::string_view kUsage =
    "aufruf: vantrel-repo create VERZEICHNIS [--name NAME] [--hardened]\n"
    "\n"
    "  create   legt in VERZEICHNIS ein neues, leeres backup-repository an\n"
    "  --name   anzeigename (vorgabe: der name des verzeichnisses)\n"
    "  --hardened, --immutable\n"
    "           gehärtetes repository: backups werden mit dem unveränderlich-kennzeichen gegen\n"
    "           löschung geschützt\n";

// Always returns 2. An empty `problem` prints only the usage text.
int usage(std::string_view problem) {
  if (!problem.empty()) fmt::print(stderr, "vantrel-repo: {}\n\n", problem);
  fmt::print(stderr, "{}", kUsage);
  return 2;
}

// Flags may come before or after the directory, and single-dash spellings are accepted. Exactly
// one positional word is taken as the directory.
int create(const std::vector<std::string_view>& args) {
  vantrel::repository::CreateOptions options;
  std::string_view dir;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // "--hardened" is the name the security inspection recommends; "--immutable" stays for scripts.
    if (a == "--hardened" || a == "-hardened" || a == "--immutable" || a == "-immutable") {
      options.Immutable = true;
    } else if (a == "--name" || a == "-name") {
      // "--name" as the last word has no value and is refused.
      if (i + 1 >= args.size()) return usage("--name verlangt einen wert");
      options.Name = std::string(args[++i]);
    } else if (a.starts_with("--name=") || a.starts_with("-name=")) {
      options.Name = std::string(a.substr(a.find('=') + 1));
    } else if (a.starts_with("-") && a != "-") {
      return usage(fmt::format("unbekannte option {}", a));
    } else if (dir.empty()) {
      dir = a;
    } else {
      return usage("es ist genau ein verzeichnis anzugeben");
    }
  }
  // A CreateRepository failure exits 1. On success, the returned identifier and name are printed,
  // plus a marker when the repository is immutable.
  if (dir.empty()) return usage("es fehlt das verzeichnis");
  auto created = vantrel::repository::CreateRepository(dir, options);
  if (!created) {
    fmt::print(stderr, "vantrel-repo: {}\n", created.error().Message());
    return 1;
  }
  fmt::print("repository angelegt: {} (kennung {}, name {}{})\n", dir, created->RepositoryID, created->Name,
             created->Immutable ? ", unveränderlich" : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The views point into argv, which stays valid for the whole run.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage("");
  if (args[0] == "create") return create({args.begin() + 1, args.end()});
  // usage always returns 2, so help prints the usage text to stderr and exits 0.
  if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") return usage("") == 2 ? 0 : 1;
  return usage(fmt::format("unbekanntes kommando {}", args[0]));
}
