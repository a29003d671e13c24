/*
 * Prints a new encryption key entry of the form "version:Base64" to `out`. It first parses an
 * optional --version, then checks the version against the characters the key list can hold, then
 * fills a buffer with random bytes, encodes and prints it, and zeroes the buffer. Usage errors
 * exit 2 and a random-source failure exits 1.
 */
#include <array>

#include "core/encoding.h"
#include "core/random.h"
#include "core/text.h"
#include "tools/vantrel-admin/commands.h"

namespace vantrel::admin {
namespace {

// 32 bytes encode to 44 characters of padded Base64, since 11 groups of 3 bytes give 4 characters
// each.
constexpr size_t kKeySize = 32;

// The key list is split at "," and each entry at its first ":", and versions are trimmed, so a
// version keeps to characters that none of that touches.
bool ValidVersion(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int RunGenerateKey(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::string version = "v1";
  for (size_t i = 0; i < args.size(); ++i) {
    // A trailing "--version" with no value falls through to the unknown-argument branch and exits
    // 2.
    if (args[i] == "--version" && i + 1 < args.size()) {
      version = args[++i];
    } else if (args[i].starts_with("--version=")) {
      // "--version=" yields an empty version, which ValidVersion then rejects.
      version = args[i].substr(std::string_view("--version=").size());
    } else {
      err << "vantrel-admin generate-key: unbekanntes Argument " << Quote(args[i])
          << "\nAufruf: vantrel-admin generate-key [--version NAME]\n";
      return 2;
    }
  }
  if (!ValidVersion(version)) {
    err << "vantrel-admin generate-key: die Version " << Quote(version)
        << " ist ungültig (erlaubt sind Buchstaben, Ziffern, \".\", \"_\" und \"-\")\n";
    return 2;
  }
  std::array<char, kKeySize> key{};
  if (auto st = RandomBytes(key.data(), key.size()); !st) {
    err << "vantrel-admin generate-key: es konnte kein sicherer Schlüssel erzeugt werden: " << st.error().Message()
        << "\n";
    return 1;
  }
  out << version << ":" << Base64Encode(std::string_view(key.data(), key.size())) << "\n";
  // Clears the key bytes from the buffer once they have been printed.
  key.fill(0);
  return 0;
}

}  // namespace vantrel::admin
