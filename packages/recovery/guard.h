// The operator's policy on which directories may receive a restore at all. Built once from the
// configured roots and read-only afterwards, so any number of threads may use one guard.
//
// Every check works on the target as it will be written: trimmed and cleaned. That form is what
// Check returns; callers store it and hand it to the runner, so the path judged is the path
// written. A blank target is refused with ErrTargetMissing and a relative one with a text of its
// own: neither may come to mean the service's working directory.
//
// Whether two targets are the same is decided here too: by their real place (JudgedTarget's
// RealPath), which the restore jobs hold against each other.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vantrel::recovery {

// The locations of every registered repository, which no restore may write into.
using RepositoryLocations = std::function<Result<std::vector<std::string>>(const Context&)>;

// A target that passed the guard.
struct JudgedTarget {
  std::string Path;      // as it will be written: trimmed and cleaned
  std::string RealPath;  // with the links of its deepest existing ancestor resolved: its identity
};

class TargetGuard {
 public:
  TargetGuard() = default;
  explicit TargetGuard(std::vector<std::string> allowedRoots) : allowedRoots_(std::move(allowedRoots)) {}

  // The lexical rules only; does not touch the file system.
  Status Validate(std::string_view target) const;
  // The lexical rules, returning the target as it will be written.
  Result<std::string> Check(std::string_view target) const;
  // The lexical rules, then the same rules on the target with the links of its deepest existing
  // ancestor resolved, and the refusal of a target that is, contains or lies inside any of the
  // repository locations (as given and with their links resolved). Returns the target as it will
  // be written and its real place.
  Result<JudgedTarget> CheckResolved(std::string_view target,
                                     const std::vector<std::string>& repositoryLocations) const;

  const std::vector<std::string>& AllowedRoots() const { return allowedRoots_; }

 private:
  Status judge(const std::string& cleaned) const;
  std::vector<std::string> allowedRoots_;
};

// Roots trimmed, empty ones dropped, each made absolute and cleaned; never fails.
TargetGuard NewTargetGuard(const std::vector<std::string>& roots);

// True when path equals directory or lies below it (both absolute and clean).
bool isWithinDirectory(std::string_view path, std::string_view directory);

// The path with the links of its deepest existing ancestor resolved and the missing rest
// appended, cleaned. The path must be absolute and clean.
std::string resolveExistingAncestor(const std::string& path);

}  // namespace vantrel::recovery
