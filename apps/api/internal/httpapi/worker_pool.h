// The threads that run request handlers. A task starts at once on an idle worker or on a new one
// while fewer than the maximum exist; beyond that it waits in the queue. Workers idle for longer
// than the retire time end, down to a small core. The destructor runs what is queued, then joins
// every worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/time.h"

namespace vantrel::httpapi {

class WorkerPool {
 public:
  WorkerPool(size_t max_workers, size_t core_workers, Duration retire_after);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  void Work();
  void JoinRetired(std::vector<std::thread>& retired);

  const size_t max_workers_;
  const size_t core_workers_;
  const Duration retire_after_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread> retired_;  // ended workers, joined by the next Submit
};

}  // namespace vantrel::httpapi
