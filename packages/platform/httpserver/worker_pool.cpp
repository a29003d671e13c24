#include "httpserver/worker_pool.h"

#include <algorithm>

namespace vantrel::httpserver {

WorkerPool::WorkerPool(Options options) : options_(options) {
  if (options_.max_workers < 1) const_cast<Options&>(options_).max_workers = 1;
  monitor_ = std::thread([this] { Monitor(); });
}

WorkerPool::~WorkerPool() {
  std::vector<Worker*> idle;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    idle.swap(idle_);
  }
  queue_cv_.notify_all();
  monitor_.join();
  for (Worker* w : idle) {
    std::lock_guard lock(w->mutex);
    w->stop = true;
    w->cv.notify_one();
  }
  // Busy workers empty the queue and then find stopping_ set; no worker is added or removed any
  // more, so the list can be walked without the lock.
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void WorkerPool::SpawnLocked(std::function<void()> first) {
  // Ended workers are joined here, outside of their own thread.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->retired) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  Worker& w = workers_.emplace_back();
  w.thread = std::thread([this, &w, t = std::move(first)]() mutable { Work(&w, std::move(t)); });
}

bool WorkerPool::OldestWaitedTooLongLocked() const {
  return !queue_.empty() &&
         std::chrono::steady_clock::now() - queue_.front().second >= options_.grow_after;
}

void WorkerPool::Submit(std::function<void()> task) {
  Worker* handoff = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      handoff = idle_.back();
      idle_.pop_back();
    } else if (workers_.size() < options_.core_workers && !stopping_) {
      SpawnLocked(std::move(task));
      return;
    } else {
      bool was_empty = queue_.empty();
      queue_.emplace_back(std::move(task), std::chrono::steady_clock::now());
      if (OldestWaitedTooLongLocked() && workers_.size() < options_.max_workers && !stopping_) {
        SpawnLocked(nullptr);
      }
      if (was_empty) queue_cv_.notify_one();
      return;
    }
  }
  std::lock_guard lock(handoff->mutex);
  handoff->task = std::move(task);
  handoff->cv.notify_one();
}

// Grows the pool while queued tasks keep waiting and no new submission comes to notice it.
void WorkerPool::Monitor() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      continue;
    }
    queue_cv_.wait_for(lock, options_.grow_after);
    if (!stopping_ && OldestWaitedTooLongLocked() && workers_.size() < options_.max_workers) {
      SpawnLocked(nullptr);
    }
  }
}

bool WorkerPool::WaitForTask(Worker* self, std::function<void()>& task) {
  std::unique_lock lock(self->mutex);
  for (;;) {
    if (self->task) {
      task = std::move(self->task);
      self->task = nullptr;
      return true;
    }
    if (self->stop) return false;
    if (self->cv.wait_for(lock, options_.retire_after) == std::cv_status::timeout && !self->task &&
        !self->stop) {
      lock.unlock();
      {
        std::lock_guard pool_lock(mutex_);
        // Still idle (no task was handed over meanwhile) and more than the core exist: end.
        auto it = std::find(idle_.begin(), idle_.end(), self);
        if (it != idle_.end() && workers_.size() > options_.core_workers && !stopping_) {
          idle_.erase(it);
          self->retired = true;
          return false;
        }
      }
      lock.lock();
    }
  }
}

void WorkerPool::Work(Worker* self, std::function<void()> first) {
  std::function<void()> task = std::move(first);
  for (;;) {
    if (task) task();
    task = nullptr;  // destroy what the task captured before waiting
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        task = std::move(queue_.front().first);
        queue_.pop_front();
        continue;
      }
      if (stopping_) return;
      idle_.push_back(self);
    }
    if (!WaitForTask(self, task)) return;
  }
}

}  // namespace vantrel::httpserver
