// Reusable buffers for chunk data. A backup or a restore hands chunks of up to a few MiB from
// thread to thread; a fresh allocation per chunk costs time, and the allocator keeps what was
// freed in each thread's arena, so a process with many threads grows far beyond what it holds at
// any moment. Large buffers therefore come from here and go back here; at most `idleLimit` bytes
// of them wait unused, the rest is freed. Small buffers are left to the allocator. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace vantrel::backupengine {

class BufferPool {
 public:
  explicit BufferPool(size_t idleLimit) : idleLimit_(idleLimit) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty buffer with room for at least `capacity` bytes.
  std::string Take(size_t capacity) {
    std::string buffer;
    if (capacity < kPooledSize) {
      buffer.reserve(capacity);
      return buffer;
    }
    const size_t size = roundedSize(capacity);
    {
      std::lock_guard lock(mu_);
      // A buffer not much larger than asked for; a small request never pins a large buffer.
      for (size_t i = idle_.size(); i-- > 0;) {
        if (idle_[i].capacity() >= capacity && idle_[i].capacity() <= size + size / 2) {
          buffer = std::move(idle_[i]);
          idle_[i] = std::move(idle_.back());
          idle_.pop_back();
          idleBytes_ -= buffer.capacity();
          break;
        }
      }
    }
    buffer.clear();
    buffer.reserve(size);
    return buffer;
  }

  void Give(std::string buffer) {
    if (buffer.capacity() < kPooledSize) return;
    std::lock_guard lock(mu_);
    if (idleBytes_ + buffer.capacity() > idleLimit_) return;
    idleBytes_ += buffer.capacity();
    idle_.push_back(std::move(buffer));
  }

  // Frees every buffer that waits unused.
  void Clear() {
    std::vector<std::string> freed;
    std::lock_guard lock(mu_);
    freed.swap(idle_);
    idleBytes_ = 0;
  }

 private:
  static constexpr size_t kPooledSize = 64 * 1024;
  // Sizes in steps of kPooledSize, so that a buffer fits requests of about its size.
  static size_t roundedSize(size_t capacity) { return (capacity + kPooledSize - 1) / kPooledSize * kPooledSize; }

  std::mutex mu_;
  std::vector<std::string> idle_;
  size_t idleBytes_ = 0;
  size_t idleLimit_;
};

}  // namespace vantrel::backupengine
