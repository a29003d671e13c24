// The metric sample collector: the background loop that samples, every interval, the occupancy
// of the file system holding each registered repository and the installation's security score,
// and once a day deletes samples older than the retention period.
//
// Run works on the calling thread until the context ends; its passes never overlap. A pass never
// waits on one repository for longer than the probe time-out: a probe that hangs (a dead network
// mount) counts as failed for that repository only, and its thread is left to finish on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "logging/logger.h"
#include "metrics/repository_source.h"
#include "metrics/store.h"

namespace vantrel::metrics {

struct CapacityMeasurement {
  int64_t UsedBytes = 0;
  int64_t CapacityBytes = 0;
};
// Measures the file system that holds the location.
using CapacityProbe = std::function<Result<CapacityMeasurement>(const std::string& location)>;

class SecurityScoreSource {
 public:
  virtual ~SecurityScoreSource() = default;
  virtual Result<double> CurrentSecurityScore(const Context& ctx) = 0;
};

struct CollectorOptions {
  Duration Interval{0};         // 5 minutes when 0 or negative
  Duration RetentionPeriod{0};  // 400 days when 0 or negative
  Duration ProbeTimeout{0};     // 30 seconds when 0 or negative: the longest wait for one repository

  void applyDefaults();
};

// Runs probes on threads of their own and waits for each at most its time-out. A probe still
// running after its time-out stays outstanding; while it does, its location is not probed again,
// so a dead mount holds one thread, not one per pass. Used only from the collector's thread.
class boundedProbe {
 public:
  explicit boundedProbe(CapacityProbe probe) : probe_(std::move(probe)) {}
  ~boundedProbe();
  boundedProbe(const boundedProbe&) = delete;
  boundedProbe& operator=(const boundedProbe&) = delete;

  Result<CapacityMeasurement> Measure(const Context& ctx, const std::string& location, Duration timeout);
  // Probes that outlived their time-out and have not returned yet.
  size_t Outstanding();

 private:
  struct State;
  struct Running {
    std::string location;
    std::shared_ptr<State> state;
    std::thread thread;
  };
  void reapFinished();
  CapacityProbe probe_;
  std::vector<Running> late_;
};

class Collector {
 public:
  Collector(std::shared_ptr<Store> store, std::shared_ptr<RepositorySource> repositories, CapacityProbe probe,
            CollectorOptions options, logging::Logger logger);

  // Without a source no security score is sampled.
  void SetSecurityScoreSource(std::shared_ptr<SecurityScoreSource> source) { securityScoreSource_ = std::move(source); }

  // One pass at once, then a pass every interval and a prune every 24 hours, until ctx ends.
  // Returns no error then.
  Status Run(const Context& ctx);

  // One collection pass and one prune pass; Run calls them, tests call them directly. Errors are
  // logged, never returned.
  void Collect(const Context& ctx);
  void Prune(const Context& ctx);

  const CollectorOptions& Options() const { return options_; }

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<RepositorySource> repositorySource_;
  std::shared_ptr<SecurityScoreSource> securityScoreSource_;
  CollectorOptions options_;
  logging::Logger logger_;
  boundedProbe probe_;
};

// Fails when store, repository source or capacity probe is missing.
Result<std::shared_ptr<Collector>> NewCollector(std::shared_ptr<Store> store,
                                                std::shared_ptr<RepositorySource> repositories, CapacityProbe probe,
                                                CollectorOptions options, const logging::Logger& logger);

}  // namespace vantrel::metrics
