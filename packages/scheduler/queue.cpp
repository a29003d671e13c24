/*
 * Records which jobs are running and how each last finished, all under the one mutex. MarkRunning
 * removes a job from the pending list and records it as running, with repository and source copied
 * from its metadata when there is any. MarkFinished drops the running entry and stores the
 * outcome, and RunningCount reads the number of running entries.
 */
#include "scheduler/queue.h"

#include <algorithm>

namespace vantrel::scheduler {

Queue::Queue(ConcurrencyLimits l) : limits(l) {}

void Queue::MarkRunning(std::string_view jobID, Time start) {
  std::lock_guard lock(mutex);
  std::erase_if(pendingJobs, [&](const QueuedJob& q) { return q.JobID == jobID; });
  RunningJob running;
  running.JobID = std::string(jobID);
  if (auto it = jobMetadata.find(jobID); it != jobMetadata.end()) {
    running.RepositoryID = it->second.RepositoryID;
    running.SourceID = it->second.SourceID;
  }
  running.StartedAt = start;
  // insert_or_assign replaces an earlier start of the same job instead of adding a second entry.
  runningJobs.insert_or_assign(std::string(jobID), std::move(running));
}

void Queue::MarkFinished(std::string_view jobID, const JobOutcome& outcome) {
  std::lock_guard lock(mutex);
  // The outcome is stored even when the job was not marked running.
  if (auto it = runningJobs.find(jobID); it != runningJobs.end()) runningJobs.erase(it);
  lastOutcomes.insert_or_assign(std::string(jobID), outcome);
}

int Queue::RunningCount() const {
  std::lock_guard lock(mutex);
  return static_cast<int>(runningJobs.size());
}

}  // namespace vantrel::scheduler
