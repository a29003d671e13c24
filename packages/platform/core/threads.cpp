#include "core/threads.h"

#include <system_error>
#include <thread>
#include <vector>

namespace vantrel {

void RunOnThreads(size_t count, const std::function<void()>& work) {
  std::vector<std::thread> threads;
  threads.reserve(count > 1 ? count - 1 : 0);
  try {
    for (size_t i = 1; i < count; ++i) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // The threads already started still run; this one joins them below.
  }
  work();
  for (auto& t : threads) t.join();
}

}  // namespace vantrel
