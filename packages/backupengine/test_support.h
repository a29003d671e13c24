// Pieces shared by the engine's and the runners' tests: a temporary directory, a fresh repository,
// a secret store, in-memory readers and sinks, and a logger whose lines a test can read.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backupengine/engine.h"
#include "core/files.h"
#include "crypto/secret_store.h"
#include "logging/logger.h"
#include "testing/log_capture.h"
#include "repository/create.h"
#include "repository/repository.h"

namespace vantrel::backupengine::enginetest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-engine-test-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Give back rights a test took away, so everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return JoinPath({path_, rel}); }

 private:
  std::string path_;
};

using vantrel::testing::CapturedLog;

inline std::shared_ptr<const crypto::SecretStore> NewSecretStore(char fill = 'k') {
  auto store = crypto::NewLocalSecretStore({{"v1", std::string(32, fill)}}, "v1");
  EXPECT_TRUE(store.has_value());
  return store ? *store : nullptr;
}

inline std::string NewRepositoryDir(const TempDir& dir, std::string_view name = "repo") {
  std::string path = dir / name;
  auto d = repository::CreateRepository(path, repository::CreateOptions{.Name = std::string(name)});
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().Message());
  return path;
}

inline std::shared_ptr<repository::LocalRepository> OpenRepository(const std::string& path, bool readOnly = false,
                                                                   logging::Logger logger = {}) {
  auto repo = repository::Open(Context::Background(), path, readOnly, std::move(logger));
  EXPECT_TRUE(repo.has_value()) << (repo ? "" : repo.error().Message());
  return repo ? *repo : nullptr;
}

// Delivers a string in reads of at most `step` bytes.
class StringReader final : public ratelimit::Reader {
 public:
  explicit StringReader(std::string data, size_t step = SIZE_MAX) : data_(std::move(data)), step_(step) {}
  ratelimit::ReadResult Read(char* buffer, size_t length) override {
    size_t n = std::min({length, step_, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    if (n == 0) return {0, Error(ratelimit::ErrEndOfInput)};
    return {n, std::nullopt};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t step_;
};

// Collects what a restore writes; accepts at most `limit` bytes per call when set.
class StringSink final : public ByteSink {
 public:
  std::string data;
  size_t limit = SIZE_MAX;
  Result<size_t> Write(std::string_view d) override {
    size_t n = std::min(limit, d.size());
    data.append(d.substr(0, n));
    return n;
  }
};

// A fixed pseudo-random string (SplitMix64 from the seed), the same on every machine.
inline std::string PseudoRandom(size_t n, uint64_t seed = 42) {
  std::string out(n, '\0');
  uint64_t state = seed;
  for (size_t i = 0; i < n; i += 8) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (size_t b = 0; b < 8 && i + b < n; ++b) out[i + b] = static_cast<char>(z >> (8 * b));
  }
  return out;
}

// Every regular file below dir (relative path -> content), for comparing trees.
inline std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
      out.push_back(std::filesystem::relative(it->path(), dir).string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vantrel::backupengine::enginetest
