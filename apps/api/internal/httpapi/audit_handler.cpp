/*
 * Reads the audit-log query parameters into an audit::Filter, asks the recorder for the matching
 * events and writes them as one paginated response. Parameters are validated one after another,
 * and the first invalid one ends the request with its error before the recorder is queried.
 */
#include "httpapi/audit_handler.h"
#include "audit/recorder_json.h"

#include <string>
#include <utility>

#include "core/time.h"
#include "core/uuid.h"
#include "httpserver/request.h"
#include "httpserver/response.h"

namespace vantrel::httpapi {

void auditHandler::handleListAuditEvents(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  Pagination p = parsePagination(r);
  audit::Filter filter;
  auto action = queryText(r, "action");
  if (!action) return WriteError(w, r, log, action.error());
  auto result = queryText(r, "result");
  if (!result) return WriteError(w, r, log, result.error());
  filter.Action = std::move(*action);
  filter.Result = std::move(*result);
  filter.Page = p.page;
  filter.PageSize = p.page_size;
  // An absent or empty user_id leaves the filter without a user. A present value that does not
  // parse as a UUID is refused with an error tied to the "user_id" field.
  if (std::string userID = r.QueryValue("user_id"); !userID.empty()) {
    auto id = UUID::Parse(userID);
    if (!id) return WriteError(w, r, log, uuidRefusal("Der Parameter user_id ist keine gültige UUID.", "user_id"));
    filter.UserID = *id;
  }
  auto from = queryTime(r, "from", "Der Parameter from muss im Format RFC 3339 angegeben werden.");
  if (!from) return WriteError(w, r, log, from.error());
  // The outer Result carries a parse failure. The inner optional says whether the parameter was
  // given at all, so an absent "from" leaves filter.From unset.
  if (*from) filter.From = **from;
  auto to = queryTime(r, "to", "Der Parameter to muss im Format RFC 3339 angegeben werden.");
  if (!to) return WriteError(w, r, log, to.error());
  if (*to) filter.To = **to;
  auto events = auditRecorder->Query(r.Context(), filter);
  // A failing query is the server's fault and becomes an internal error that keeps the cause.
  if (!events) return WriteError(w, r, log, NewInternalError(events.error()));
  // The pair's first value is written as the page of events. Its second value goes to
  // WritePaginatedSuccess alongside the requested page and page size.
  WritePaginatedSuccess(w, r, events->first, p.page, p.page_size, events->second);
}

}  // namespace vantrel::httpapi
