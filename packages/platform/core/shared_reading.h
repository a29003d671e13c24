#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "core/error.h"

namespace vantrel {

// One reading of an expensive read-only answer for concurrent callers, but never one that began
// before a caller asked: a caller arriving while a reading runs waits for the next, which serves
// everyone who waited for it. Under many concurrent requests the database then answers one reading
// at a time instead of all of them competing for the cores.
template <class T>
class SharedReading {
 public:
  template <class Read>
  Result<T> Get(const Context& ctx, Read&& read) {
    std::shared_ptr<Reading> mine;
    {
      std::unique_lock lock(mu_);
      if (!running_) {
        mine = running_ = std::make_shared<Reading>();
      } else {
        if (!next_) next_ = std::make_shared<Reading>();
        mine = next_;
        for (;;) {
          if (mine->result) return *mine->result;
          // The first of the waiters to see the running reading end starts theirs.
          if (!running_) {
            running_ = mine;
            if (next_ == mine) next_ = nullptr;
            break;
          }
          if (auto err = ctx.Err()) return Fail(*err);
          done_.wait_for(lock, std::chrono::milliseconds(50));
        }
      }
    }
    // The reading ends with its starter's request (a shutdown must not wait for it); one cut short
    // that way answers no one else, and whoever waited for it starts it again.
    Result<T> result = read(ctx);
    {
      std::lock_guard lock(mu_);
      if (!ctx.Err()) mine->result = result;
      running_ = nullptr;
    }
    done_.notify_all();
    return result;
  }

 private:
  struct Reading {
    std::optional<Result<T>> result;
  };
  std::mutex mu_;
  std::condition_variable done_;
  std::shared_ptr<Reading> running_;  // the reading under way
  std::shared_ptr<Reading> next_;     // waits for it to end
};

}  // namespace vantrel
