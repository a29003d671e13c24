// Service produces one report as a finished file: it generates the report, writes the whole file
// in the requested format, and records the generation in the audit trail, in that order, so that
// a failure still leaves the caller free to answer and a recorded report is one that exists. One
// Service serves every request thread at once; it keeps no state of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "audit/actor.h"
#include "audit/recorder.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "logging/logger.h"
#include "reports/generator.h"
#include "reports/model.h"

namespace vantrel::reports {

struct RenderedReport {
  Report Content;
  std::string File;  // the whole file in the requested format
};

class Service {
 public:
  // auditRecorder may be null: then nothing is recorded.
  Service(std::shared_ptr<Generator> generator, std::shared_ptr<audit::Recorder> auditRecorder,
          logging::Logger logger);

  // type and format as ParseType and ParseFormat return them. ErrNoSecurityInspector, or the
  // builder's or writer's error (both logged here). Only a generation by a signed-in actor is
  // recorded.
  Result<RenderedReport> Generate(const Context& ctx, std::string_view type, std::string_view format, Time from,
                                  Time to, const audit::Actor& actor);

 private:
  std::shared_ptr<Generator> generator_;
  std::shared_ptr<audit::Recorder> auditRecorder_;
  logging::Logger logger_;
};

}  // namespace vantrel::reports
