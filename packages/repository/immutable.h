// How deletion protection is really enforced under a repository. MeasureEnforcement finds out by
// experiment: it deletes two probe files in <root>/metadata, one with mode 0400 and one carrying
// the Linux immutable attribute, and reports "filesystem" when the file system refused the second
// deletion, else "advisory". It takes a path, not an opened repository, takes no lock and may run
// beside a writer; each probe has its own random name and is removed on every way out.
//
// The attribute primitive itself (setImmutableFlag) and releaseManifestFile are declared in
// repository.h, since the write session and the chunk store use them too.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "logging/logger.h"

namespace vantrel::repository {

// A level text: "advisory", "filesystem", "storage"; any other value (such as "none") means no
// protection. MeasureEnforcement only reports the first two; stored levels may hold any.
struct EnforcementLevel {
  std::string Value;

  EnforcementLevel() = default;
  EnforcementLevel(std::string value) : Value(std::move(value)) {}  // NOLINT: a level is its text
  EnforcementLevel(const char* value) : Value(value) {}             // NOLINT

  // The German explanation of the level.
  std::string Describe() const;
  friend bool operator==(const EnforcementLevel&, const EnforcementLevel&) = default;
};
inline const EnforcementLevel kEnforcementAdvisory{"advisory"};
inline const EnforcementLevel kEnforcementFilesystem{"filesystem"};
inline const EnforcementLevel kEnforcementStorage{"storage"};

// One probe: what was tried and whether the deletion was refused.
struct ProtectionObservation {
  std::string Attempt;
  bool Prevented = false;
  std::string Detail;
};

struct EnforcementReport {
  EnforcementLevel Level;
  std::string Explanation;
  std::vector<ProtectionObservation> Observations;  // in the order the probes ran
  bool FlagSupported = false;  // the attribute is supported by this program (always on Linux)
  Time MeasuredAt;             // system clock at the start, UTC
};

// Fails only when the context has ended, <root>/metadata is unreachable, or a probe file cannot be
// created, written, closed or set to mode 0400. An attribute that cannot be set is an observation.
// The default logger writes nothing.
Result<EnforcementReport> MeasureEnforcement(const Context& ctx, std::string_view rootPath,
                                             const logging::Logger& logger = {});

// Internal steps, declared for the tests.
Result<std::string> createProbeFile(const std::string& directory);
Result<ProtectionObservation> measureReadOnlyDeletion(const std::string& directory);
Result<ProtectionObservation> measureImmutableFlagDeletion(const std::string& directory);

}  // namespace vantrel::repository
