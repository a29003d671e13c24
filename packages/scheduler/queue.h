// The job loop's run queue: counts the jobs whose runs this process executes. Shared by the
// loop's tick and the runs' threads; every operation holds the queue's lock.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "scheduler/retry.h"

namespace vantrel::scheduler {

struct ConcurrencyLimits {
  int GlobalLimit = 0;
  int PerRepositoryLimit = 0;
  int PerSourceLimit = 0;
};

struct RunningJob {
  std::string JobID{};
  std::string RepositoryID{};
  std::string SourceID{};
  Time StartedAt{};
};

struct QueuedJob {
  std::string JobID{};
  scheduler::Priority Priority{};
  Time ScheduledFor{};
  Time EnqueuedAt{};
  std::vector<std::string> DependsOnJobIDs{};
  int AttemptNumber = 0;
};

class Queue {
 public:
  explicit Queue(ConcurrencyLimits limits = {});

  // Job identifiers are in canonical text form; a job has at most one entry.
  void MarkRunning(std::string_view jobID, Time start);
  void MarkFinished(std::string_view jobID, const JobOutcome& outcome);
  int RunningCount() const;

 private:
  mutable std::mutex mutex;
  std::vector<QueuedJob> pendingJobs{};
  std::map<std::string, RunningJob, std::less<>> runningJobs{};
  std::map<std::string, JobOutcome, std::less<>> lastOutcomes{};
  ConcurrencyLimits limits{};
  std::map<std::string, RunningJob, std::less<>> jobMetadata{};
};

}  // namespace vantrel::scheduler
