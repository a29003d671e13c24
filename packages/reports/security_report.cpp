#include "reports/generator.h"

namespace vantrel::reports {

Status Generator::buildSecurityReport(const Context&, Report&) const {
  // Without an inspection the report would look like an installation without findings.
  return Fail(ErrNoSecurityInspector);
}

}  // namespace vantrel::reports
