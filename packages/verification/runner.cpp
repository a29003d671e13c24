/*
 * Resolves a job's backup to its repository, runs the check that the job's type selects, and
 * returns the report. NewRepositoryRunner requires a resolver. Run opens the backup through
 * catalog::OpenBackup and holds the repository's lock until it returns. It sends restore tests to
 * a RestoreTester, chain checks to Verifier::VerifyChain, and every other type to
 * Verifier::VerifyBackup.
 */
#include "verification/runner.h"

#include "repository/repository.h"
#include "verification/verifier.h"

namespace vantrel::verification {

Result<std::shared_ptr<RepositoryRunner>> NewRepositoryRunner(std::shared_ptr<catalog::BackupResolver> resolver,
                                                              RunnerOptions options, const logging::Logger& logger) {
  // A null resolver is refused here so that Run can dereference resolver_ without a check.
  if (!resolver) return Fail(Error("der pruef-runner braucht eine aufloesung fuer backups"));
  // The constructor is private and only this friend can reach it, which is why plain new is used
  // rather than make_shared.
  std::shared_ptr<RepositoryRunner> r(new RepositoryRunner());
  r->resolver_ = std::move(resolver);
  r->options_ = std::move(options);
  r->logger_ = logger.WithComponent("verification-runner");
  return r;
}

Result<RunOutcome> RepositoryRunner::Run(const Context& ctx, const Job& job) {
  auto opened = catalog::OpenBackup(ctx, *resolver_, job.BackupID, true, logger_);
  if (!opened) {
    if (opened.error().Is(catalog::ErrRepositoryUnavailable)) {
      return Fail(Errorf("das repository ist nicht erreichbar: {}", opened.error()));
    }
    return Fail(Errorf("das backup konnte nicht aufgeloest werden: {}", opened.error()));
  }
  std::shared_ptr<repository::LocalRepository> repo = opened->Repository;
  // Release's destructor unlocks the repository on every return path below, including the early
  // returns inside the VANTREL macros. The result of ReleaseLock is discarded.
  struct Release {
    std::shared_ptr<repository::LocalRepository> repo;
    ~Release() { (void)repo->ReleaseLock(); }
  } release{repo};
  const std::string& backupID = opened->Resolved.Backup.BackupIDInRepository;

  if (job.VerificationType == kTypeRestoreTest) {
    // Only restore tests insist on a secret store; the Verifier below receives
    // options_.SecretStore even when it is null.
    if (!options_.SecretStore) return Fail(Error("fuer einen wiederherstellungstest fehlt der zugriff auf die datenschluessel"));
    RestoreTester tester{.repository = repo,
                         .secretStore = options_.SecretStore,
                         .logger = logger_.WithComponent("restore-test"),
                         .freeSpace = options_.FreeSpace};
    VANTREL_ASSIGN_OR_RETURN(RestoreTestReport test,
                             tester.RunTest(ctx, backupID, "", options_.RestoreTestWorkingDirectory, false));
    // Designated initializers run in declaration order, so Report is copied from the test's Report
    // base part before the whole test is moved into RestoreTest.
    RunOutcome out{.Report = static_cast<const Report&>(test), .RestoreTest = std::move(test)};
    return out;
  }
  Verifier verifier(repo, options_.SecretStore);
  if (job.VerificationType == kTypeChain) {
    VANTREL_ASSIGN_OR_RETURN(Report report, verifier.VerifyChain(ctx, backupID));
    return RunOutcome{.Report = std::move(report), .RestoreTest = std::nullopt};
  }
  // Every type other than restore_test and chain ends up here, and the type string is passed
  // through unchanged for the verifier to act on.
  VANTREL_ASSIGN_OR_RETURN(Report report, verifier.VerifyBackup(ctx, backupID, job.VerificationType));
  return RunOutcome{.Report = std::move(report), .RestoreTest = std::nullopt};
}

}  // namespace vantrel::verification
