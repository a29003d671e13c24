// vantrel-agent: command dispatch. The commands themselves arrive with the agent program; until
// then every word but the version command is unknown.
#include <iostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/text.h"
#include "core/version.h"

namespace {

constexpr std::string_view kProgram = "vantrel-agent";
constexpr std::string_view kPlatform = "linux";

// Command forms with their descriptions; a description starts in column 68, or on the next line
// when the form reaches that column.
std::string Usage() {
  constexpr size_t kColumn = 67;
  const std::pair<std::string_view, std::string_view> forms[] = {
      {"register --server <url> --token <aufnahme-token>", "Nimmt den Agent auf"},
      {"run [--state <pfad>]", "Startet den Agent"},
      {"discover --path <pfad> [--exclude <muster>]", "Zeigt die zu sichernden Dateien"},
      {"backup --repository <pfad> --path <pfad>", "Sichert ein Verzeichnis"},
      {"backup --repository <pfad> --path <pfad> --incremental", "Sichert nur die Änderungen"},
      {"backup ... --bandwidth 50MB", "Begrenzt den Lesedurchsatz"},
      {"restore --repository <pfad> --id <backup> --target <pfad>", "Stellt ein Backup wieder her"},
      {"version", "Zeigt die Version"},
  };
  std::string out = "Verwendung:\n";
  for (const auto& [form, text] : forms) {
    std::string line = fmt::format("  {} {}", kProgram, form);
    if (line.size() < kColumn) {
      line.resize(kColumn, ' ');
    } else {
      line += '\n';
      line += std::string(kColumn, ' ');
    }
    out += line;
    out += text;
    out += '\n';
  }
  out += "\nDer Schlüssel für verschlüsselte Backups kommt aus VANTREL_ENCRYPTION_KEYS.";
  return out;
}

int Fail(std::string_view message) {
  std::cerr << fmt::format("{}: {}\n", kProgram, message) << std::flush;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail(Usage());
  std::string_view command = argv[1];
  if (command == "version" || command == "-version" || command == "--version") {
    std::cout << fmt::format("{} {} ({})\n", kProgram, vantrel::kVersion, kPlatform) << std::flush;
    return 0;
  }
  return Fail(fmt::format("unbekanntes Kommando {}\n\n{}", vantrel::Quote(command), Usage()));
}
