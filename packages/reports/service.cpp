/*
 * Produces a finished report for a caller. The Generator builds the report content, Write renders
 * it in the requested format into an in-memory buffer, and a success audit event is recorded only
 * after both steps succeed. Failures are logged with the request context and returned without
 * auditing.
 */
#include "reports/service.h"

#include <utility>

#include "reports/export.h"

namespace vantrel::reports {

Service::Service(std::shared_ptr<Generator> generator, std::shared_ptr<audit::Recorder> auditRecorder,
                 logging::Logger logger)
    : generator_(std::move(generator)), auditRecorder_(std::move(auditRecorder)), logger_(std::move(logger)) {}

Result<RenderedReport> Service::Generate(const Context& ctx, std::string_view type, std::string_view format,
                                         Time from, Time to, const audit::Actor& actor) {
  logging::Logger log = logger_.WithContext(ctx);
  auto report = generator_->Generate(ctx, type, from, to, actor.Username);
  if (!report) {
    // A missing security inspector is returned as an error but is not logged.
    if (!report.error().Is(ErrNoSecurityInspector)) {
      log.Error("der bericht konnte nicht erzeugt werden",
                {logging::Str("art", type), logging::Err("grund", report.error())});
    }
    return Fail(report.error());
  }
  // The report content is moved into the result, and File is filled by the sink below.
  RenderedReport out{.Content = std::move(*report), .File = {}};
  Status written = Write(
      [&out](std::string_view data) -> Status {
        out.File.append(data);
        return Ok();
      },
      out.Content, format);
  if (!written) {
    log.Error("der bericht konnte nicht ausgegeben werden",
              {logging::Str("format", format), logging::Err("grund", written.error())});
    return Fail(written.error());
  }
  // Only actors with a user id are audited. The event records type, format and the period bounds
  // as RFC 3339 strings.
  if (actor.UserID) {
    audit::Event event = audit::SuccessEvent(actor, "REPORT_GENERATED", "report", std::nullopt,
                                             {{"report_type", json::Value(out.Content.Type)},
                                              {"format", json::Value(std::string(format))},
                                              {"period_from", json::Value(FormatRFC3339NanoLoose(out.Content.PeriodFrom))},
                                              {"period_to", json::Value(FormatRFC3339NanoLoose(out.Content.PeriodTo))}});
    audit::RecordSuccess(auditRecorder_.get(), logger_, ctx, event);
  }
  return out;
}

}  // namespace vantrel::reports
