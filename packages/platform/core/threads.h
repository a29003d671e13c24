// Running one piece of work on several threads at once.
#pragma once

#include <cstddef>
#include <functional>

namespace vantrel {

// Runs `work` on `count` threads, this one among them, and returns once every one has returned.
// A thread the system refuses to start leaves fewer of them: slower, not wrong. `work` shares its
// state between the threads itself (a queue, an index under a lock).
void RunOnThreads(size_t count, const std::function<void()>& work);

}  // namespace vantrel
