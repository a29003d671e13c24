// A bounded multi-producer, multi-consumer queue for the engine's threads. Push blocks while the
// queue is full, Pop while it is empty; Close wakes everyone: Push then refuses, Pop drains what is
// left and then reports the end.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace vantrel::backupengine {

template <class T>
class WorkQueue {
 public:
  explicit WorkQueue(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // False when the queue was closed.
  bool Push(T item) {
    std::unique_lock lock(mutex_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  enum class Offer { kTaken, kFull, kClosed };
  // Push without waiting: the item is moved from only when it is taken.
  Offer TryPush(T& item) {
    std::lock_guard lock(mutex_);
    if (closed_) return Offer::kClosed;
    if (items_.size() >= capacity_) return Offer::kFull;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return Offer::kTaken;
  }

  // Empty once the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false;
};

}  // namespace vantrel::backupengine
