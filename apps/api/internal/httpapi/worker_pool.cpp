/*
 * Implements a bounded, self-shrinking thread pool around one mutex-guarded queue. Submit queues
 * the task, then starts a worker when queued tasks outnumber idle workers or wakes one otherwise.
 * Work runs tasks until stopping_ is set and the queue is empty. A worker idle past retire_after_
 * moves its own thread into retired_, and the next Submit or the destructor joins it.
 */
#include "httpapi/worker_pool.h"

namespace vantrel::httpapi {

// A max_workers of 0 becomes 1, so a submitted task always has a worker to run it.
WorkerPool::WorkerPool(size_t max_workers, size_t core_workers, Duration retire_after)
    : max_workers_(max_workers < 1 ? 1 : max_workers),
      core_workers_(core_workers),
      retire_after_(retire_after) {}

WorkerPool::~WorkerPool() {
  std::map<std::thread::id, std::thread> workers;
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  {
    // Workers leave only when the queue is empty, and they no longer spawn or retire.
    std::unique_lock lock(mutex_);
    workers.swap(workers_);
    retired.swap(retired_);
  }
  for (auto& [id, t] : workers) t.join();
  for (auto& t : retired) t.join();
}

void WorkerPool::JoinRetired(std::vector<std::thread>& retired) {
  for (auto& t : retired) t.join();
  retired.clear();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // A thread cannot join itself, so retired workers are taken out here and joined after the lock
    // is released.
    retired.swap(retired_);
    if (queue_.size() > idle_ && workers_.size() < max_workers_ && !stopping_) {
      std::thread t([this] { Work(); });
      auto id = t.get_id();
      workers_.emplace(id, std::move(t));
    } else {
      cv_.notify_one();
    }
  }
  JoinRetired(retired);
}

void WorkerPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // destroy what the task captured outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    bool woke = cv_.wait_for(lock, retire_after_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    // Only a timed-out wait retires, and only while more than core_workers_ remain. A wake on
    // stopping_ goes back to drain the queue first.
    if (!woke && workers_.size() > core_workers_) {
      auto it = workers_.find(std::this_thread::get_id());
      if (it != workers_.end()) {
        retired_.push_back(std::move(it->second));
        workers_.erase(it);
        return;
      }
    }
  }
}

}  // namespace vantrel::httpapi
