// Cancellation, deadlines and request-scoped values. A Context is cheap to copy and safe to use
// from any thread. Every blocking call takes one first and returns promptly when it ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>

#include "core/error.h"
#include "core/time.h"

namespace vantrel {

inline const Sentinel ErrCanceled{"context canceled"};
inline const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

// A typed key for context values: `inline const ContextKey<std::string> kRequestIDKey;`
// Identity is the key object's address.
template <class T>
struct ContextKey {
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

class Context;
using CancelFunc = std::function<void()>;

// Unregisters its callback when destroyed (or on Reset). Move-only.
class CallbackHandle {
 public:
  CallbackHandle();  // defined where Impl is complete, so containers of handles compile
  CallbackHandle(CallbackHandle&&) noexcept;
  CallbackHandle& operator=(CallbackHandle&&) noexcept;
  CallbackHandle(const CallbackHandle&) = delete;
  CallbackHandle& operator=(const CallbackHandle&) = delete;
  ~CallbackHandle();
  void Reset();

 private:
  friend class Context;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Context {
 public:
  // The root: never cancelled, no deadline, no values.
  static Context Background();

  // Empty while the context is live; ErrCanceled or ErrDeadlineExceeded once it has ended.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Sleeps for d; returns true when the full time passed, false when the context ended first.
  bool Wait(Duration d) const;
  // Waits until the context ends.
  void WaitDone() const;

  // Runs fn once when the context ends (at once, on this thread, if it already has). The handle
  // unregisters fn; keep it alive for as long as fn may run. fn must not block.
  [[nodiscard]] CallbackHandle OnDone(std::function<void()> fn) const;

  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return WithValueImpl(&key, std::make_shared<const T>(std::move(value)));
  }
  // The value stored under key by this context or an ancestor, nullptr when none.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(ValueImpl(&key));
  }

  struct State;  // implementation detail

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Context WithValueImpl(const void* key, std::shared_ptr<const void> value) const;
  const void* ValueImpl(const void* key) const;
  std::shared_ptr<State> state_;

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     std::chrono::steady_clock::time_point when);
  friend Context WithoutCancel(const Context& parent);
};

// A child that ends when cancel() is called or the parent ends. Call cancel when done with it.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point when);
// Keeps the parent's values but not its cancellation or deadline.
Context WithoutCancel(const Context& parent);

}  // namespace vantrel
