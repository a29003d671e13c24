/*
 * Implements the restore target guard. Check trims the target, refuses blank and relative input,
 * cleans the path and passes it to judge, which applies the root rule, then either the allowed
 * roots or the system-directory list. CheckResolved adds a second judgement on the path with its
 * existing links resolved, then compares the target, in both its cleaned and resolved forms, with
 * every repository location in both directions. NewTargetGuard normalises the configured roots
 * once, and the guard only reads them afterwards.
 */
#include "recovery/guard.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>

#include <fmt/format.h>

#include "core/directory_open.h"
#include "core/files.h"
#include "core/text.h"
#include "recovery/errors.h"

namespace vantrel::recovery {

namespace {

// Refused as targets when no roots are configured, named in this order.
constexpr std::array<std::string_view, 20> kSystemDirectories = {
    "/bin",  "/boot",  "/dev",  "/etc",      "/lib",     "/lib32",   "/lib64",  "/libx32",
    "/proc", "/root",  "/sbin", "/sys",      "/usr",     "/var/lib", "/var/run", "/System",
    "/Library", "/Applications", "/private/etc", "/private/var/db"};

// Builds the root list for a refusal text; for the cleaned roots {"/srv/restore", "/mnt/x"} it
// gives "/srv/restore, /mnt/x", and an empty list gives an empty string.
std::string joinRoots(const std::vector<std::string>& roots) {
  std::string out;
  for (const auto& r : roots) {
    if (!out.empty()) out += ", ";
    out += r;
  }
  return out;
}

}  // namespace

// Works lexically through the relative path from directory to path: "/srv/restore/a" gives "a"
// (inside), "/srv/restore-old" gives "../restore-old" (outside). Any relative path starting with
// "..", including a name such as "..cache", counts as outside. If RelPath fails, the path counts
// as outside.
bool isWithinDirectory(std::string_view path, std::string_view directory) {
  if (path == directory) return true;
  auto rel = RelPath(directory, path);
  if (!rel) return false;
  return *rel == "." || !HasPrefix(*rel, "..");
}

// If resolution fails, the path is returned unchanged, so CheckResolved sees resolved == cleaned
// and runs no second judgement.
std::string resolveExistingAncestor(const std::string& path) {
  auto resolved = ResolveExistingPath(path);
  return resolved ? *resolved : path;
}

// Blank roots and roots that cannot be made absolute are dropped silently. If every root is
// dropped, as with {"  ", ""}, the guard has no roots and falls back to the system-directory list.
TargetGuard NewTargetGuard(const std::vector<std::string>& roots) {
  std::vector<std::string> allowed;
  for (const auto& root : roots) {
    std::string_view trimmed = TrimSpace(root);
    if (trimmed.empty()) continue;
    auto abs = AbsPath(trimmed);
    if (!abs) continue;
    allowed.push_back(CleanPath(*abs));
  }
  return TargetGuard(std::move(allowed));
}

Status TargetGuard::judge(const std::string& cleaned) const {
  // Checked before the roots, so even a configured root "/" cannot admit "/" itself.
  if (cleaned == "/") return Fail(Error("das wurzelverzeichnis ist als ziel nicht zulaessig"));
  // With roots configured, the system-directory list is never consulted: root "/usr" admits
  // "/usr/x".
  if (!allowedRoots_.empty()) {
    for (const auto& root : allowedRoots_) {
      if (isWithinDirectory(cleaned, root)) return Ok();
    }
    return Fail(Error(fmt::format("das ziel {} liegt ausserhalb der erlaubten verzeichnisse ({})", Quote(cleaned),
                                  joinRoots(allowedRoots_))));
  }
  // Reached only without roots. The first entry in array order that contains the path is named in
  // the refusal.
  for (std::string_view dir : kSystemDirectories) {
    if (isWithinDirectory(cleaned, dir)) {
      return Fail(Error(fmt::format(
          "das ziel {} liegt in einem systemverzeichnis ({}). eine wiederherstellung dorthin ueberschreibt das "
          "laufende system. legen sie die daten an einer anderen stelle ab und uebernehmen sie sie von dort",
          Quote(cleaned), dir)));
    }
  }
  return Ok();
}

// Only blank input carries ErrTargetMissing. The relative refusal quotes the trimmed text, and
// cleaning happens before judging, so "/srv/restore/../etc" is judged and reported as "/srv/etc".
Result<std::string> TargetGuard::Check(std::string_view target) const {
  const std::string_view trimmed = TrimSpace(target);
  if (trimmed.empty()) return Fail(ErrTargetMissing);
  // A restore on the server never means the service's own working directory.
  if (!IsAbsPath(trimmed)) {
    return Fail(Error(fmt::format("das ziel {} ist kein absoluter pfad. geben sie das zielverzeichnis vollstaendig an, "
                                  "beginnend mit /",
                                  Quote(trimmed))));
  }
  std::string cleaned = CleanPath(trimmed);
  VANTREL_TRY(judge(cleaned));
  return cleaned;
}

// Same rules as Check, with the cleaned path discarded; it never looks at the file system.
Status TargetGuard::Validate(std::string_view target) const {
  VANTREL_TRY(Check(target));
  return Ok();
}

Result<JudgedTarget> TargetGuard::CheckResolved(std::string_view target,
                                                const std::vector<std::string>& repositoryLocations) const {
  VANTREL_ASSIGN_OR_RETURN(std::string cleaned, Check(target));
  // A link on the way may lead anywhere: the place it leads to is judged as well.
  const std::string resolved = resolveExistingAncestor(cleaned);
  if (resolved != cleaned) VANTREL_TRY(judge(resolved));
  // Locations that cannot be made absolute are skipped. Each repository is compared as given and
  // as resolved, against the target as cleaned and as resolved, so a link on either side cannot
  // hide an overlap.
  for (const auto& location : repositoryLocations) {
    auto abs = AbsPath(TrimSpace(location));
    if (!abs) continue;
    const std::string repo = CleanPath(*abs);
    const std::string repoResolved = resolveExistingAncestor(repo);
    // The target equals the repository or lies below it.
    if (isWithinDirectory(cleaned, repo) || isWithinDirectory(resolved, repo) ||
        isWithinDirectory(cleaned, repoResolved) || isWithinDirectory(resolved, repoResolved)) {
      return Fail(Error(fmt::format(
          "das ziel {} liegt im repository {}. eine wiederherstellung dorthin beschaedigt die gesicherten daten",
          Quote(cleaned), Quote(repo))));
    }
    // An overwriting restore into a directory above a repository replaces its catalog with an
    // older one: the newest backups vanish on disk while the database still lists them.
    if (isWithinDirectory(repo, cleaned) || isWithinDirectory(repo, resolved) ||
        isWithinDirectory(repoResolved, cleaned) || isWithinDirectory(repoResolved, resolved)) {
      return Fail(Error(fmt::format(
          "das ziel {} enthaelt das repository {}. eine wiederherstellung dorthin beschaedigt die gesicherten daten",
          Quote(cleaned), Quote(repo))));
    }
  }
  // Path is the cleaned form the runner writes to; RealPath is the resolved form. The two are
  // equal when no link lies on the way.
  return JudgedTarget{.Path = std::move(cleaned), .RealPath = resolved};
}

}  // namespace vantrel::recovery
