/*
 * Mounts the repository, job, run, backup-list and dashboard routes on the mux, each wrapped by
 * protectedHandler with its own permission. One jobHandler and one repositoryHandler are built per
 * call. They are held by shared_ptr, and every route bound to a handler shares that one instance.
 * If either service is missing, the function returns before building any handler, and neither
 * group of routes is registered.
 */
#include "httpapi/job_routes.h"

#include <memory>

#include "httpapi/auth_middleware.h"
#include "httpapi/job_handler.h"
#include "httpapi/repository_handler.h"

namespace vantrel::httpapi {

void registerJobRoutes(ServeMux& mux, const RouterDependencies& deps) {
  if (!deps.JobService || !deps.RepositoryService) return;
  auto jobs = std::make_shared<jobHandler>(
      jobHandler{.service = deps.JobService, .logger = deps.Logger.WithComponent("jobs")});
  auto repositories = std::make_shared<repositoryHandler>(
      repositoryHandler{.service = deps.RepositoryService, .logger = deps.Logger.WithComponent("repositories")});
  // The lambda captures mux and deps by reference. It is only called before registerJobRoutes
  // returns. The bound handlers hold the shared_ptrs that keep jobs and repositories alive
  // afterwards.
  auto route = [&](std::string_view pattern, const char* permission, Handler handler) {
    mux.Handle(pattern, protectedHandler(deps, permission, std::move(handler)));
  };
  using R = repositoryHandler;
  route("GET /api/v1/repositories", "repositories.read", bind(repositories, &R::handleListRepositories));
  route("POST /api/v1/repositories", "repositories.write", bind(repositories, &R::handleRegisterRepository));
  route("GET /api/v1/repositories/{id}", "repositories.read", bind(repositories, &R::handleGetRepository));
  route("PATCH /api/v1/repositories/{id}", "repositories.write", bind(repositories, &R::handleUpdateRepository));
  // Testing a repository and checking its health are POSTs that need only repositories.read. The
  // integrity scan and the catalogue rebuild need repositories.write.
  route("POST /api/v1/repositories/{id}/test", "repositories.read", bind(repositories, &R::handleTestRepository));
  route("POST /api/v1/repositories/{id}/health-check", "repositories.read",
        bind(repositories, &R::handleRepositoryHealth));
  route("POST /api/v1/repositories/{id}/integrity-scan", "repositories.write",
        bind(repositories, &R::handleRepositoryIntegrityScan));
  route("POST /api/v1/repositories/{id}/rebuild-catalog", "repositories.write",
        bind(repositories, &R::handleRebuildCatalog));
  route("GET /api/v1/jobs", "jobs.read", bind(jobs, &jobHandler::handleListJobs));
  route("POST /api/v1/jobs", "jobs.write", bind(jobs, &jobHandler::handleCreateJob));
  route("GET /api/v1/jobs/{id}", "jobs.read", bind(jobs, &jobHandler::handleGetJob));
  route("DELETE /api/v1/jobs/{id}", "jobs.write", bind(jobs, &jobHandler::handleDeleteJob));
  // Run, pause, resume and cancelling a single run share jobs.run. Creating and deleting jobs are
  // guarded separately by jobs.write.
  route("POST /api/v1/jobs/{id}/run", "jobs.run", bind(jobs, &jobHandler::handleRunJob));
  route("POST /api/v1/jobs/{id}/pause", "jobs.run", bind(jobs, &jobHandler::handlePauseJob));
  route("POST /api/v1/jobs/{id}/resume", "jobs.run", bind(jobs, &jobHandler::handleResumeJob));
  route("GET /api/v1/jobs/{id}/runs", "jobs.read", bind(jobs, &jobHandler::handleListJobRuns));
  // Cancel takes the run's id under /backup-runs, not a job id, yet the job handler serves it.
  route("POST /api/v1/backup-runs/{id}/cancel", "jobs.run", bind(jobs, &jobHandler::handleCancelRun));
  // The backup list and the dashboard are served by the job handler but gated by backups.read. A
  // caller needs no jobs permission to see them.
  route("GET /api/v1/backups", "backups.read", bind(jobs, &jobHandler::handleListBackups));
  route("GET /api/v1/dashboard", "backups.read", bind(jobs, &jobHandler::handleDashboard));
}

}  // namespace vantrel::httpapi
