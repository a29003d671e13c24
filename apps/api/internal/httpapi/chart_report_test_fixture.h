// The chart and report routes through the real router, identity service and database: the job
// routes' fixture with the metrics store and the report generator added.
#pragma once

#include "httpapi/job_test_fixture.h"
#include "metrics/store.h"
#include "reports/generator.h"
#include "security/inspector.h"

namespace vantrel::httpapi {

class ChartReportRoutesTest : public JobRoutesTest {
 protected:
  void SetUp() override {
    JobRoutesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    RouterDependencies deps = IdentityDependencies();
    deps.MetricsStore = metrics::NewStore(pool_);
    deps.ReportGenerator =
        reports::NewGenerator(pool_, WithInspector() ? security::NewInspector(pool_, "v1.0.0") : nullptr);
    deps.JobService = std::make_shared<jobs::Service>(store_, catalog_, recorder_, logger_);
    deps.RepositoryService = std::make_shared<repositories::Service>(repositories::NewStoreRegistry(catalog_), recorder_,
                                                                     logger_, WriteTimeout());
    deps.ReportService = std::make_shared<reports::Service>(deps.ReportGenerator, recorder_, logger_);
    router_ = NewRouter(std::move(deps));
  }

  virtual bool WithInspector() const { return true; }

};

}  // namespace vantrel::httpapi
