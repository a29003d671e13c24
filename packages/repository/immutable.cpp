/*
 * Measures how deletion protection is enforced under a repository by deleting probe files, and
 * clears the immutable attribute from manifest files. MeasureEnforcement checks the context and
 * stats <root>/metadata, then runs the read-only probe and then the attribute probe. Each probe
 * creates its own file through createProbeFile, and a local Cleanup destructor removes it on every
 * return after creation. Only the attribute probe's outcome can raise the level from advisory to
 * filesystem; the read-only probe is reported but never changes the level.
 */
#include "repository/immutable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/files.h"
#include "repository/repository.h"

namespace vantrel::repository {

namespace {

constexpr std::string_view kProbeText = "vantrel enforcement probe";

// File systems without the attribute calls (NFS, CIFS, FUSE, ramfs) answer the flag ioctls so.
bool attributeUnsupported(int errnum) { return errnum == ENOTTY || errnum == EOPNOTSUPP || errnum == ENOSYS; }

// These are the codes a caller without the privilege gets when it tries to change the flag word;
// the tests see them as user nobody.
bool isPermissionError(int errnum) { return errnum == EPERM || errnum == EACCES; }

// Prefixes the errno text with "remove <path>", so each observation's Detail names the probe that
// was tried.
Error removeError(const std::string& path, int errnum) { return Error::FromErrno(errnum, "remove " + path); }

}  // namespace

// There are four outcomes: cleared gives Ok; unsupported file system gives Ok; a permission error
// is wrapped in a German message; any other error is returned unchanged.
Status releaseManifestFile(const std::string& path) {
  auto st = setImmutableFlag(path, false);
  if (st) return Ok();
  int errnum = st.error().Errno();
  // Where the attribute cannot exist it is not set; refusing here would make holds on such
  // storage impossible to release and backups there impossible to delete.
  if (attributeUnsupported(errnum)) return Ok();
  if (isPermissionError(errnum)) {
    return Fail(Errorf("das unveraenderlich-kennzeichen liess sich nicht entfernen: {}", st.error()));
  }
  return st;
}

// Matching is exact and case-sensitive, so "Filesystem", "" or "none" all fall through to the
// no-protection text.
std::string EnforcementLevel::Describe() const {
  if (Value == "storage") return "Die Speicherebene verhindert die Loeschung.";
  if (Value == "filesystem") {
    return "Das Dateisystem verweigert die Loeschung geschuetzter Backups. Ein Systemverwalter kann den Schutz "
           "weiterhin aufheben.";
  }
  if (Value == "advisory") {
    return "Der Schutz wird ausschliesslich von dieser Software durchgesetzt. Wer Zugriff auf die Dateien hat, kann "
           "die Backups loeschen.";
  }
  return "Es besteht kein Aufbewahrungsschutz.";
}

// Returns the full path of a new file holding kProbeText. On any write or close failure the file
// is unlinked before returning, so the caller owns a file only on success.
Result<std::string> createProbeFile(const std::string& directory) {
  std::string name = JoinPath({directory, ".enforcement-probe-XXXXXX"});
  // mkostemp replaces the trailing XXXXXX in name in place and creates the file exclusively, so
  // concurrent measurements never share a probe.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600, exclusive
  if (fd < 0) {
    return Fail(Errorf("die probedatei konnte nicht angelegt werden: {}", Error::FromErrno(errno, "open " + name)));
  }
  std::string_view rest = kProbeText;
  // Handles partial writes by dropping the n written bytes from rest. EINTR retries, and a
  // zero-byte write becomes EIO so the loop cannot spin forever.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = Error::FromErrno(n < 0 ? errno : EIO, "write " + name);
      ::close(fd);
      ::unlink(name.c_str());
      return Fail(Errorf("die probedatei konnte nicht beschrieben werden: {}", err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Close can report a deferred write error, so its failure counts like a failed write.
  if (::close(fd) != 0) {
    Error err = Error::FromErrno(errno, "close " + name);
    ::unlink(name.c_str());
    return Fail(Errorf("die probedatei konnte nicht geschlossen werden: {}", err));
  }
  return name;
}

Result<ProtectionObservation> measureReadOnlyDeletion(const std::string& directory) {
  VANTREL_ASSIGN_OR_RETURN(std::string probe, createProbeFile(directory));
  // Holds a reference to probe, which is declared first and so outlives it. When the measured
  // unlink already succeeded, the second unlink fails quietly.
  struct Cleanup {
    const std::string& path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{probe};

  // Failing to set the mode is a hard error, unlike failing to set the attribute, which is only an
  // observation.
  if (::chmod(probe.c_str(), 0400) != 0) {
    return Fail(Errorf("die probedatei liess sich nicht schuetzen: {}", Error::FromErrno(errno, "chmod " + probe)));
  }
  ProtectionObservation obs{.Attempt = "Eine Datei mit den Rechten 0400 loeschen", .Prevented = false, .Detail = {}};
  if (::unlink(probe.c_str()) != 0) {
    obs.Prevented = true;
    obs.Detail = removeError(probe, errno).Message();
  } else {
    obs.Detail =
        "Die Loeschung gelang. Dateirechte schuetzen unter POSIX nicht vor dem Loeschen \u2014 dafuer zaehlt das "
        "Schreibrecht des Verzeichnisses.";
  }
  return obs;
}

// If the flag cannot be set, the result is a normal observation with Prevented false, not an
// error, so the level stays advisory.
Result<ProtectionObservation> measureImmutableFlagDeletion(const std::string& directory) {
  ProtectionObservation obs{.Attempt = "Eine Datei mit Unveraenderlich-Kennzeichen loeschen", .Prevented = false,
                            .Detail = {}};
  VANTREL_ASSIGN_OR_RETURN(std::string probe, createProbeFile(directory));
  // The flag must be cleared before unlinking, because a file carrying the attribute cannot be
  // removed even by root.
  struct Cleanup {
    const std::string& path;
    ~Cleanup() {
      (void)setImmutableFlag(path, false);
      ::unlink(path.c_str());
    }
  } cleanup{probe};

  if (auto st = setImmutableFlag(probe, true); !st) {
    obs.Detail = "Das Kennzeichen liess sich nicht setzen: " + st.error().Message() +
                 ". Der Schutz bleibt eine Software-Regel.";
    return obs;
  }
  if (::unlink(probe.c_str()) != 0) {
    obs.Prevented = true;
    obs.Detail = "Das Betriebssystem verweigerte die Loeschung: " + removeError(probe, errno).Message();
  } else {
    obs.Detail = "Die Loeschung gelang trotz gesetztem Kennzeichen.";
  }
  return obs;
}

Result<EnforcementReport> MeasureEnforcement(const Context& ctx, std::string_view rootPath,
                                             const logging::Logger& logger) {
  // The context is checked before anything touches the disk, so a cancelled context fails even
  // when metadata is missing.
  if (auto err = ctx.Err()) return Fail(*err);
  std::string metadata = JoinPath({rootPath, "metadata"});
  struct stat st {};
  if (::stat(metadata.c_str(), &st) != 0) {
    return Fail(Errorf("das metadatenverzeichnis ist nicht erreichbar: {}", Error::FromErrno(errno, "stat " + metadata)));
  }

  EnforcementReport report;
  report.Level = kEnforcementAdvisory;
  // Set to true unconditionally; it is not derived from either probe.
  report.FlagSupported = true;
  report.MeasuredAt = Now().UTC();

  // Probes run in this order and land in Observations in this order. A hard failure in either
  // aborts the whole report.
  VANTREL_ASSIGN_OR_RETURN(ProtectionObservation readOnly, measureReadOnlyDeletion(metadata));
  VANTREL_ASSIGN_OR_RETURN(ProtectionObservation flagged, measureImmutableFlagDeletion(metadata));
  report.Observations = {readOnly, flagged};
  // Only a refused deletion of the flagged file lifts the level; the 0400 probe never does.
  if (flagged.Prevented) report.Level = kEnforcementFilesystem;
  report.Explanation = report.Level.Describe();

  logger.Info("die durchsetzungsstufe wurde gemessen",
              {logging::Str("stufe", report.Level.Value), logging::Bool("kennzeichen_unterstuetzt", report.FlagSupported)});
  return report;
}

}  // namespace vantrel::repository
