/*
 * Lists the report definitions and generates a single report on request, both under reports.read.
 * Generation decodes the body, parses the type and format, and resolves the period against the
 * definition and the current UTC time. It then has the report service render the report with the
 * caller as audit actor. JSON reports go through the usual envelope, while the other formats are
 * sent as a file attachment from the rendered buffer.
 */
#include "httpapi/report_handler.h"

#include "httpapi/auth_middleware.h"
#include "httpapi/router.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "reports/export.h"
#include "reports/model_json.h"

namespace vantrel::httpapi {

void reportHandler::handleListReports(ResponseWriter& w, Request& r) const {
  // The catalogue is rebuilt from reports::Definitions() on every call.
  std::vector<reportCatalogEntry> entries;
  for (auto& d : reports::Definitions()) {
    entries.push_back(reportCatalogEntry{.type = d.Type, .title = d.Title, .description = d.Description,
                                         .period_kind = d.Kind, .default_period = d.DefaultPeriodLabel,
                                         .formats = d.Formats});
  }
  WriteSuccess(w, r, 200, entries);
}

void reportHandler::handleGenerateReport(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  generateReportRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  auto type = reports::ParseType(req.type);
  if (!type) {
    std::vector<std::string> types;
    for (const auto& d : reports::Definitions()) types.push_back(d.Type);
    // An unknown type answers 400 and lists every defined type as the allowed values.
    return WriteError(w, r, log, withAllowedValues(NewBadRequestError(type.error().Message()), "type", types));
  }
  auto format = reports::ParseFormat(req.format);
  if (!format) {
    return WriteError(w, r, log,
                      withAllowedValues(NewBadRequestError(format.error().Message()), "format",
                                        {std::string(reports::FormatJSON), std::string(reports::FormatCSV),
                                         std::string(reports::FormatPDF)}));
  }
  auto def = reports::FindDefinition(*type);
  // The period is resolved against the definition and the current time in UTC. An unusable period
  // answers 400 with the resolver's message.
  auto period = reports::ResolvePeriod(req.from, req.to, Now().UTC(), *def);
  if (!period) return WriteError(w, r, log, NewBadRequestError(period.error().Message()));
  auto rendered = service->Generate(r.Context(), *type, *format, period->first, period->second, AuditActorFrom(r));
  if (!rendered) {
    // Without a security inspector the report is refused with 503 instead of being rendered with
    // empty sections.
    if (rendered.error().Is(reports::ErrNoSecurityInspector)) {
      return WriteError(w, r, log,
                        NewServiceUnavailableError("Für diesen Bericht ist keine Sicherheitsprüfung eingerichtet. Ein "
                                                   "Bericht mit leeren Abschnitten sähe aus wie eine Anlage ohne "
                                                   "Befunde."));
    }
    return WriteError(w, r, log, NewInternalError(rendered.error()));
  }
  const reports::Report& report = rendered->Content;
  const std::string& buffer = rendered->File;

  // JSON goes through WriteSuccess like any other route. Only the other formats use the raw buffer
  // and explicit headers.
  if (*format == reports::FormatJSON) return WriteSuccess(w, r, 200, report);
  // The file name is sanitized before it is placed inside the quotes of Content-Disposition.
  std::string name = reports::SanitizeFileName(reports::FileName(report, *format));
  w.Header().Set("Content-Type", reports::ContentType(*format));
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  // The status is sent before the body, so a short write can no longer become an error response
  // and is only logged.
  w.WriteHeader(200);
  if (w.Write(buffer) != buffer.size()) {
    log.Warn("der bericht konnte nicht vollstaendig gesendet werden",
             {logging::Err("grund", Error("die verbindung hat nicht alle bytes angenommen"))});
  }
}

void registerReportRoutes(ServeMux& mux, const RouterDependencies& deps) {
  if (!deps.ReportService) return;
  auto handler = std::make_shared<reportHandler>(
      reportHandler{.service = deps.ReportService, .logger = deps.Logger.WithComponent("reports")});
  mux.Handle("GET /api/v1/reports", protectedHandler(deps, "reports.read", bind(handler, &reportHandler::handleListReports)));
  mux.Handle("POST /api/v1/reports/generate",
             protectedHandler(deps, "reports.read", bind(handler, &reportHandler::handleGenerateReport)));
}

}  // namespace vantrel::httpapi
