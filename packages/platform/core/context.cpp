/*
 * Builds each Context as a chain of immutable State nodes. Each node points to its parent, which
 * is used to look up values, and shares a Canceller that holds how the context ended. WithCancel
 * gives the child a Canceller of its own and registers an OnDone callback on the parent, so the
 * parent's end is copied down. WithValue reuses the parent's Canceller. Deadlines are enforced
 * twice: CheckErr compares the clock on every Err, and one timer thread cancels at the set time,
 * holding only weak references.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The end of one context: its error, its waiters and callbacks.
struct Canceller : std::enable_shared_from_this<Canceller> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  uint64_t next_id = 1;
  // Kept in a map keyed by rising ids, so callbacks run in the order they were registered, and a
  // handle can erase its own entry by id.
  std::map<uint64_t, std::function<void()>> callbacks;
  // These let CallbackHandle::Reset wait for callbacks running on another thread without blocking
  // a callback that resets a handle from inside itself.
  bool running = false;
  std::thread::id running_thread;
  // This context's own registration on its parent, taken out and reset once the context has ended.
  CallbackHandle parent_link;

  void Cancel(const Error& e) {
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      // The first error wins; any later Cancel returns here, which is why calling cancel twice is
      // harmless.
      if (err) return;
      err = e;
      // The callbacks are swapped out so they run without mu held; they may call Reset or OnDone,
      // and both of those lock mu.
      fns.swap(callbacks);
      running = true;
      running_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) fn();
    CallbackHandle link;
    {
      std::lock_guard lock(mu);
      running = false;
      link = std::move(parent_link);
    }
    cv.notify_all();
    // Reset outside mu, because Reset locks the parent's mutex and may have to wait.
    link.Reset();
  }

  std::optional<Error> CheckErr() {
    {
      std::lock_guard lock(mu);
      if (err) return err;
      // If the deadline has passed but the timer has not fired yet, CheckErr cancels the context
      // itself, so Err never reports a live context after its deadline.
      if (!deadline || std::chrono::steady_clock::now() < *deadline) return std::nullopt;
    }
    Cancel(Error(ErrDeadlineExceeded));
    std::lock_guard lock(mu);
    // Read again after Cancel, because another thread's Cancel may have won with a different
    // error, such as ErrCanceled.
    return err;
  }
};

// One thread fires every deadline; it lives for the whole process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }
  void Add(SteadyTime when, std::weak_ptr<Canceller> c) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Item{when, std::move(c)});
    }
    cv_.notify_one();
  }
  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Item {
    SteadyTime when;
    std::weak_ptr<Canceller> c;
    bool operator>(const Item& o) const { return when > o.when; }
  };
  // thread_ is the last member, so the thread starts only after mu_, cv_ and queue_ have been
  // built.
  DeadlineTimer() : thread_([this] { Loop(); }) {}
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (std::chrono::steady_clock::now() < when) {
        // Wakes when the earliest deadline arrives or when Add brings an even earlier one; the
        // loop then reads the top of the queue again.
        cv_.wait_until(lock, when);
        continue;
      }
      auto c = queue_.top().c.lock();
      queue_.pop();
      if (c) {
        // Unlocked while cancelling: callbacks may create deadline contexts, and those call Add,
        // which locks mu_.
        lock.unlock();
        c->Cancel(Error(ErrDeadlineExceeded));
        lock.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // std::greater<> turns the queue into a min-heap, so the earliest deadline is always on top.
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

struct Context::State {
  std::shared_ptr<State> value_parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<Canceller> canceller;  // null: never ends
};

struct CallbackHandle::Impl {
  std::weak_ptr<Canceller> canceller;
  uint64_t id = 0;
};

CallbackHandle::CallbackHandle() = default;
CallbackHandle::CallbackHandle(CallbackHandle&&) noexcept = default;
CallbackHandle& CallbackHandle::operator=(CallbackHandle&& o) noexcept {
  if (this != &o) {
    Reset();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
CallbackHandle::~CallbackHandle() { Reset(); }

// If erase removes the entry, the callback will never run; if it finds nothing, the callback has
// already run or is running right now.
void CallbackHandle::Reset() {
  if (!impl_) return;
  auto c = impl_->canceller.lock();
  uint64_t id = impl_->id;
  impl_.reset();
  if (!c) return;
  std::unique_lock lock(c->mu);
  if (c->callbacks.erase(id) > 0) return;
  // The callback may be running on another thread right now: wait so that whatever it uses
  // outlives it.
  if (c->running && c->running_thread != std::this_thread::get_id()) {
    c->cv.wait(lock, [&] { return !c->running; });
  }
}

Context Context::Background() {
  static const auto root = std::make_shared<State>();
  return Context(root);
}

std::optional<Error> Context::Err() const {
  if (!state_->canceller) return std::nullopt;
  return state_->canceller->CheckErr();
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!state_->canceller) return std::nullopt;
  std::lock_guard lock(state_->canceller->mu);
  return state_->canceller->deadline;
}

bool Context::Wait(Duration d) const {
  auto until = std::chrono::steady_clock::now() + d;
  if (!state_->canceller) {
    std::this_thread::sleep_until(until);
    return true;
  }
  auto& c = *state_->canceller;
  if (c.CheckErr()) return false;
  std::unique_lock lock(c.mu);
  // A deadline that falls before `until` makes the timer thread cancel the context and notify cv,
  // which ends this wait early.
  c.cv.wait_until(lock, until, [&] { return c.err.has_value(); });
  if (c.err) return false;
  lock.unlock();
  // Checked again so that a deadline passed during the wait counts even if the timer has not fired
  // yet.
  return !c.CheckErr().has_value();
}

void Context::WaitDone() const {
  if (!state_->canceller) {
    // Never ends: block forever, as the caller asked.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  while (Wait(std::chrono::hours(1))) {
  }
}

CallbackHandle Context::OnDone(std::function<void()> fn) const {
  CallbackHandle handle;
  if (!state_->canceller) return handle;
  auto& c = *state_->canceller;
  {
    std::lock_guard lock(c.mu);
    // Registered only while the context is live; otherwise fn runs below, outside the lock, and
    // the handle returned stays empty.
    if (!c.err) {
      uint64_t id = c.next_id++;
      c.callbacks.emplace(id, std::move(fn));
      handle.impl_ = std::make_unique<CallbackHandle::Impl>();
      handle.impl_->canceller = state_->canceller;
      handle.impl_->id = id;
      return handle;
    }
  }
  fn();
  return handle;
}

Context Context::WithValueImpl(const void* key, std::shared_ptr<const void> value) const {
  auto s = std::make_shared<State>();
  s->value_parent = state_;
  s->key = key;
  s->value = std::move(value);
  // Shares the parent's Canceller, so this node ends with its parent and reports the same
  // deadline.
  s->canceller = state_->canceller;
  return Context(std::move(s));
}

const void* Context::ValueImpl(const void* key) const {
  // The walk goes from the nearest node upwards, so the nearest key found shadows any above it.
  for (const State* s = state_.get(); s; s = s->value_parent.get()) {
    if (s->key == key) return s->value.get();
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->value_parent = parent.state_;
  auto c = std::make_shared<Canceller>();
  if (parent.state_->canceller) {
    std::lock_guard lock(parent.state_->canceller->mu);
    // The parent's deadline is copied so this child reports and enforces it; no timer is set for
    // the child, because the parent's end reaches it through the callback.
    c->deadline = parent.state_->canceller->deadline;
  }
  s->canceller = c;
  std::weak_ptr<Canceller> weak = c;
  std::weak_ptr<Canceller> parent_weak = parent.state_->canceller;
  // If the parent has already ended, this callback runs at once, so the child is ended before
  // WithCancel returns. The child takes the parent's own error, and the weak references keep the
  // parent from holding the child alive.
  CallbackHandle link = parent.OnDone([weak, parent_weak] {
    auto child = weak.lock();
    auto p = parent_weak.lock();
    if (!child || !p) return;
    std::optional<Error> e;
    {
      std::lock_guard lock(p->mu);
      e = p->err;
    }
    child->Cancel(e ? *e : Error(ErrCanceled));
  });
  {
    std::lock_guard lock(c->mu);
    // Once Cancel has run it has already taken parent_link, so a link stored now would stay on the
    // parent; instead it is dropped here, which unregisters it.
    if (!c->err) c->parent_link = std::move(link);
  }
  CancelFunc cancel = [weak] {
    if (auto child = weak.lock()) child->Cancel(Error(ErrCanceled));
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime when) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& c = *ctx.state_->canceller;
  bool arm = false;
  {
    std::lock_guard lock(c.mu);
    // Only an earlier deadline replaces the inherited one: with the parent at 1h and the child
    // asking for 2h, the child keeps 1h and no timer is set.
    if (!c.deadline || when < *c.deadline) {
      c.deadline = when;
      arm = true;
    }
  }
  if (arm) {
    // A deadline that has already passed is met at once, without going through the timer.
    if (std::chrono::steady_clock::now() >= when) {
      c.Cancel(Error(ErrDeadlineExceeded));
    } else {
      DeadlineTimer::Get().Add(when, ctx.state_->canceller);
    }
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

// No Canceller at all: the result never ends, yet values still reach the parent through
// value_parent.
Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->value_parent = parent.state_;
  return Context(std::move(s));
}

}  // namespace vantrel
