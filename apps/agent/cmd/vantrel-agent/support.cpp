/*
 * Helpers shared by the agent's commands: comma-separated pattern lists are split, byte counts
 * formatted, a secret store built from the two key variables, and table rows laid out in aligned
 * columns. The store builders pass the key text to the key-set parser and add a current version
 * when none is named; the environment variant reads both variables and returns a null store when
 * there are no keys.
 */
#include "apps/agent/cmd/vantrel-agent/support.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/bytes.h"
#include "core/text.h"
#include "crypto/key_set.h"

namespace vantrel::agentcmd {

// Example: "a, ,b," yields {"a", "b"}; text that is only blanks returns an empty list before the
// loop starts.
std::vector<std::string> splitPatternList(std::string_view text) {
  std::vector<std::string> out;
  if (TrimSpace(text).empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // Without a further comma the part runs to the end of the text, so the last pattern needs no
    // trailing comma.
    auto part = TrimSpace(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string formatBytes(int64_t bytes) { return FormatBytes(bytes); }

Result<std::shared_ptr<const crypto::SecretStore>> buildSecretStore(std::string_view keysText, std::string_view current) {
  auto keys = crypto::ParseKeySet(keysText);
  if (!keys) return Fail(Errorf("{}: {}", kKeysVariable, keys.error()));
  std::string currentVersion(current);
  // With no current version named, only a single key is unambiguous, and its own version becomes
  // the current one.
  if (currentVersion.empty()) {
    if (keys->size() != 1) return Fail(Error("bei mehreren Schlüsseln ist VANTREL_ENCRYPTION_CURRENT_KEY erforderlich"));
    currentVersion = keys->begin()->first;
  }
  VANTREL_ASSIGN_OR_RETURN(auto store, crypto::NewLocalSecretStore(*keys, currentVersion));
  return std::shared_ptr<const crypto::SecretStore>(std::move(store));
}

Result<std::shared_ptr<const crypto::SecretStore>> buildSecretStoreFromEnvironment() {
  const char* keys = std::getenv(std::string(kKeysVariable).c_str());
  // No keys, or only blanks, means a null store rather than an error, and the current-key variable
  // is then not read at all.
  if (keys == nullptr || TrimSpace(keys).empty()) return std::shared_ptr<const crypto::SecretStore>();
  const char* current = std::getenv(std::string(kCurrentKeyVariable).c_str());
  return buildSecretStore(keys, current == nullptr ? "" : current);
}

std::string alignColumns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // Widths come only from cells that are followed by another one, because the last cell of a row
    // is never padded.
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], RuneCount(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // Example: widest first cell "abcd" (4) gives width 4, so "ab" gets 4 + 2 - 2 = 4 blanks and
      // "abcd" gets 2.
      if (i + 1 < row.size()) out.append(widths[i] + 2 - RuneCount(row[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace vantrel::agentcmd
