// The threads that run request handlers. A task goes straight to the most recently idle worker
// (only that thread is woken), or to a new worker while fewer than the core count exist. Beyond
// the core it waits in a queue that finishing workers empty first; when the oldest queued task has
// waited for longer than the growth delay (its workers are blocked, in a database call say), one
// more worker is started, up to the maximum. So CPU-bound load keeps about the core count of
// threads busy while blocking load grows the pool. Workers idle for longer than the retire time
// end, down to the core. The destructor runs what is queued, then joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/time.h"

namespace vantrel::httpserver {

class WorkerPool {
 public:
  struct Options {
    size_t core_workers = 16;
    size_t max_workers = 2048;
    Duration grow_after = std::chrono::milliseconds(2);
    Duration retire_after = std::chrono::seconds(60);
  };
  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  struct Worker {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    std::function<void()> task;  // handed over under `mutex`
    bool stop = false;
    bool retired = false;
  };
  using Queued = std::pair<std::function<void()>, std::chrono::steady_clock::time_point>;

  // Both under mutex_.
  void SpawnLocked(std::function<void()> first);
  bool OldestWaitedTooLongLocked() const;

  void Work(Worker* self, std::function<void()> first);
  // Waits for a task handed to this worker; false when it should end.
  bool WaitForTask(Worker* self, std::function<void()>& task);
  void Monitor();

  const Options options_;

  std::mutex mutex_;
  std::condition_variable queue_cv_;  // wakes the monitor
  std::deque<Queued> queue_;
  std::vector<Worker*> idle_;  // most recently idle last
  std::list<Worker> workers_;
  bool stopping_ = false;
  std::thread monitor_;
};

}  // namespace vantrel::httpserver
