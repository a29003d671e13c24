// A restore target that keeps changing its nature: one name is swapped atomically, over and over
// on a thread of its own, between a real directory and a symbolic link to another directory. A
// restore that starts meanwhile may find either, and between its checks and its writes the other.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace vantrel::testing {

class TargetSwapper {
 public:
  // `name` becomes a real directory and `name` + ".tausch" a link to `linkTo`; both keep trading
  // places until the swapper is destroyed.
  TargetSwapper(const std::filesystem::path& name, const std::filesystem::path& linkTo)
      : name_(name.string()), other_(name.string() + ".tausch") {
    std::filesystem::create_directories(name_);
    std::filesystem::create_directory_symlink(linkTo, other_);
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        ::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE);
      }
    });
  }
  TargetSwapper(const TargetSwapper&) = delete;
  TargetSwapper& operator=(const TargetSwapper&) = delete;
  ~TargetSwapper() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::string name_;
  std::string other_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vantrel::testing
