/*
 * Reads and writes alert rows in PostgreSQL through the pool and ranks severities. Every alert
 * query returns the columns of kAlertColumns in one order, which scanAlert reads by position. That
 * is why RaiseFinding and ListAlerts read their extra column at index 21. A finding is stored as
 * an upsert keyed by fingerprint among unresolved rows, so at most one open or acknowledged alert
 * exists per fingerprint. ResolveVanishedFindings closes the rest, and PruneResolvedAlerts later
 * deletes old resolved rows.
 */
#include "alerting/store.h"

#include "database/errors.h"

namespace vantrel::alerting {
namespace {

// These 21 columns take indexes 0 to 20. A column appended after them by a query is index 21, and
// any change here shifts it. `details` is cast to text so it can be scanned into a string.
constexpr const char* kAlertColumns =
    "id, rule_name, severity, status, fingerprint, title, message, entity_type, entity_id, entity_name, "
    "details::text, occurrence_count, first_seen_at, last_seen_at, acknowledged_at, acknowledged_by, "
    "acknowledgement_note, resolved_at, resolved_by, resolution_note, created_at";

// A NULL details column gives an empty map rather than an error. Text that fails to parse or
// decode fails the whole alert.
Result<Details> decodeDetails(const std::optional<std::string>& text) {
  Details out;
  if (!text) return out;
  VANTREL_ASSIGN_OR_RETURN(json::Value v, json::Parse(*text));
  VANTREL_TRY(json::DecodeValue(v, out, json::DecodeOptions{}));
  return out;
}

// Reads the columns of kAlertColumns from `first` on.
Result<Alert> scanAlert(const database::Row& row, int first = 0) {
  // The fields of Alert not assigned below keep their defaults only until every scan succeeds.
  Alert a;
  // These columns may be NULL; they are read into optionals and turned into empty strings below.
  std::optional<std::string> entityType, entityName, details, ackNote, resNote;
  // The first column's index is passed in, so a row whose alert columns do not start at 0 can
  // still be read.
  int c = first;
  // The order of these calls must match kAlertColumns exactly, because each call reads the next
  // index.
  VANTREL_TRY(row.ScanColumn(c++, a.ID));
  VANTREL_TRY(row.ScanColumn(c++, a.RuleName));
  VANTREL_TRY(row.ScanColumn(c++, a.Severity));
  VANTREL_TRY(row.ScanColumn(c++, a.Status));
  VANTREL_TRY(row.ScanColumn(c++, a.Fingerprint));
  VANTREL_TRY(row.ScanColumn(c++, a.Title));
  VANTREL_TRY(row.ScanColumn(c++, a.Message));
  VANTREL_TRY(row.ScanColumn(c++, entityType));
  // EntityID stays an optional, so a NULL entity_id survives as an unset value.
  VANTREL_TRY(row.ScanColumn(c++, a.EntityID));
  VANTREL_TRY(row.ScanColumn(c++, entityName));
  VANTREL_TRY(row.ScanColumn(c++, details));
  VANTREL_TRY(row.ScanColumn(c++, a.OccurrenceCount));
  VANTREL_TRY(row.ScanColumn(c++, a.FirstSeenAt));
  VANTREL_TRY(row.ScanColumn(c++, a.LastSeenAt));
  VANTREL_TRY(row.ScanColumn(c++, a.AcknowledgedAt));
  VANTREL_TRY(row.ScanColumn(c++, a.AcknowledgedBy));
  VANTREL_TRY(row.ScanColumn(c++, ackNote));
  VANTREL_TRY(row.ScanColumn(c++, a.ResolvedAt));
  VANTREL_TRY(row.ScanColumn(c++, a.ResolvedBy));
  VANTREL_TRY(row.ScanColumn(c++, resNote));
  VANTREL_TRY(row.ScanColumn(c++, a.CreatedAt));
  // A NULL column and an empty string end up alike in the record.
  a.EntityType = entityType.value_or("");
  a.EntityName = entityName.value_or("");
  a.AcknowledgementNote = ackNote.value_or("");
  a.ResolutionNote = resNote.value_or("");
  // Details come last; a decode failure here discards the whole alert rather than returning it
  // without details.
  VANTREL_ASSIGN_OR_RETURN(a.DetailValues, decodeDetails(details));
  return a;
}

// Empty text becomes SQL NULL. Columns then hold NULL instead of "", and the list filters read
// NULL as "no filter".
std::optional<std::string> emptyToNull(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

// The match is exact and case-sensitive; "Critical" or an empty string ranks 0.
int Rank(std::string_view severity) {
  if (severity == SeverityInformation) return 1;
  if (severity == SeverityWarning) return 2;
  if (severity == SeverityHigh) return 3;
  if (severity == SeverityCritical) return 4;
  return 0;
}

Store::Store(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}

// Returns the stored alert and whether this call inserted it. False means an existing unresolved
// alert with the same fingerprint was updated.
Result<std::pair<Alert, bool>> Store::RaiseFinding(const Context& ctx, std::string_view ruleName,
                                                   std::string_view severity, std::string_view fingerprint,
                                                   std::string_view title, std::string_view message,
                                                   std::string_view entityType, std::optional<UUID> entityID,
                                                   std::string_view entityName, const Details& details) {
  // Details are encoded to JSON text first and sent as $9, which the query casts to jsonb.
  json::Writer w;
  json::EncodeValue(w, details);
  auto encoded = std::move(w).Finish();
  if (!encoded) return Fail(Errorf("die messwerte konnten nicht abgelegt werden: {}", encoded.error()));
  // Severity rises (to critical, or from information/warning to high) and never falls; the
  // title, the entity and any acknowledgement stay as first stored.
  static const std::string sql = std::string(
      "INSERT INTO alerts AS a (rule_name, severity, fingerprint, title, message, entity_type, entity_id, "
      "entity_name, details) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::jsonb) "
      "ON CONFLICT (fingerprint) WHERE status IN ('open', 'acknowledged') DO UPDATE SET "
      "last_seen_at = now(), occurrence_count = a.occurrence_count + 1, "
      "severity = CASE WHEN EXCLUDED.severity = 'critical' THEN 'critical' "
      "WHEN EXCLUDED.severity = 'high' AND a.severity IN ('information', 'warning') THEN 'high' "
      "ELSE a.severity END, "
      "message = EXCLUDED.message, details = EXCLUDED.details "
      "RETURNING ") + kAlertColumns + ", (xmax = 0) AS ist_neu";
  // An empty entity type or name is stored as NULL.
  auto rows = pool_->Query(ctx, sql, ruleName, severity, fingerprint, title, message, emptyToNull(entityType),
                           entityID, emptyToNull(entityName), *encoded);
  if (!rows) return Fail(Errorf("die meldung konnte nicht angelegt werden: {}", rows.error()));
  // RETURNING yields a row for both insert and update, so no row at all is reported as an error.
  if (rows->empty()) return Fail(Error("die meldung wurde weder angelegt noch aktualisiert"));
  auto alert = scanAlert(rows->front());
  if (!alert) return Fail(Errorf("die meldung konnte nicht gelesen werden: {}", alert.error()));
  // Index 21 is `ist_neu`, the column after the 21 alert columns.
  auto isNew = rows->front().Get<bool>(21);
  if (!isNew) return Fail(Errorf("die meldung konnte nicht gelesen werden: {}", isNew.error()));
  return std::make_pair(std::move(*alert), *isNew);
}

// Returns how many alerts were closed. resolved_by stays unset, which marks these rows as closed
// by the rules rather than by a user.
Result<int64_t> Store::ResolveVanishedFindings(const Context& ctx, std::string_view ruleName,
                                               const std::vector<std::string>& fingerprints) {
  // The list always travels as an array, an empty one included: "<> ALL('{}')" holds for every
  // row, so an empty list resolves every unresolved alert of the rule.
  auto n = pool_->Exec(ctx,
                       "UPDATE alerts SET status = 'resolved', resolved_at = now(), "
                       "resolution_note = 'Die Ursache besteht nicht mehr.' "
                       "WHERE rule_name = $1 AND status IN ('open', 'acknowledged') "
                       "AND fingerprint <> ALL($2::text[])",
                       ruleName, fingerprints);
  if (!n) return Fail(Errorf("erledigte meldungen konnten nicht aufgeloest werden: {}", n.error()));
  return *n;
}

// page counts from 1. Page 0 or a negative page reads the first page.
Result<Store::AlertPage> Store::ListAlerts(const Context& ctx, std::string_view status, std::string_view severity,
                                           bool onlyActive, int64_t page, int64_t pageSize) {
  AlertPage out;
  // A size of 0, a negative size or one above 200 falls back to 50; 200 itself is kept.
  if (pageSize < 1 || pageSize > 200) pageSize = 50;
  out.PageSize = pageSize;
  int64_t offset = 0;
  // For example, page 3 with size 50 gives offset 100. An offset that would overflow returns an
  // empty page with Total 0 without querying.
  if (page >= 1 && __builtin_mul_overflow(pageSize, page - 1, &offset)) return out;  // beyond any row
  // Open alerts come before acknowledged ones, and those before all others. Within each, critical,
  // high and warning lead, any other severity comes last, and the most recently seen come first.
  // The window count is taken before LIMIT, so it is the number of all matches.
  static const std::string sql = std::string("SELECT ") + kAlertColumns +
                                 ", count(*) OVER () FROM alerts "
                                 "WHERE ($1::text IS NULL OR status = $1) AND ($2::text IS NULL OR severity = $2) "
                                 "AND (NOT $3 OR status IN ('open', 'acknowledged')) "
                                 "ORDER BY CASE status WHEN 'open' THEN 0 WHEN 'acknowledged' THEN 1 ELSE 2 END, "
                                 "CASE severity WHEN 'critical' THEN 0 WHEN 'high' THEN 1 WHEN 'warning' THEN 2 "
                                 "ELSE 3 END, last_seen_at DESC "
                                 "LIMIT $4 OFFSET $5";
  // An empty status or severity matches every row. With onlyActive set, a status filter of
  // "resolved" matches nothing.
  auto rows = pool_->Query(ctx, sql, emptyToNull(status), emptyToNull(severity), onlyActive, pageSize, offset);
  if (!rows) return Fail(Errorf("die meldungen konnten nicht gelesen werden: {}", rows.error()));
  // Total is read from each row and is the same on every row. A page past the last match returns
  // no rows and leaves Total at 0.
  for (const auto& row : *rows) {
    auto a = scanAlert(row);
    if (!a) return Fail(Errorf("eine meldung konnte nicht gelesen werden: {}", a.error()));
    out.Alerts.push_back(std::move(*a));
    auto total = row.Get<int64_t>(21);
    if (!total) return Fail(Errorf("eine meldung konnte nicht gelesen werden: {}", total.error()));
    out.Total = *total;
  }
  return out;
}

Result<Alert> Store::GetAlert(const Context& ctx, const UUID& id) {
  static const std::string sql = std::string("SELECT ") + kAlertColumns + " FROM alerts WHERE id = $1";
  auto row = pool_->QueryRow(ctx, sql, id);
  if (!row) {
    // A missing row becomes ErrAlertNotFound followed by the id; any other database error is
    // wrapped as a read failure.
    if (row.error().Is(database::ErrNoRows)) return Fail(Errorf("{}: {}", ErrAlertNotFound, id.String()));
    return Fail(Errorf("die meldung konnte nicht gelesen werden: {}", row.error()));
  }
  auto a = scanAlert(*row);
  if (!a) return Fail(Errorf("die meldung konnte nicht gelesen werden: {}", a.error()));
  return a;
}

// The note comes before the id here, but the query binds the id to $1. Only an open alert changes.
// An unknown id, an acknowledged alert and a resolved one all yield no row.
Result<Alert> Store::AcknowledgeAlert(const Context& ctx, std::string_view note, const UUID& id, const UUID& userID) {
  static const std::string sql = std::string(
      "UPDATE alerts SET status = 'acknowledged', acknowledged_at = now(), acknowledged_by = $2, "
      "acknowledgement_note = $3 WHERE id = $1 AND status = 'open' RETURNING ") + kAlertColumns;
  auto rows = pool_->Query(ctx, sql, id, userID, emptyToNull(note));
  if (!rows) return Fail(Errorf("die meldung konnte nicht bestaetigt werden: {}", rows.error()));
  // The three no-row cases cannot be told apart here, so all of them are reported as already
  // closed.
  if (rows->empty()) return Fail(Errorf("{}: {}", ErrAlertAlreadyClosed, id.String()));
  auto a = scanAlert(rows->front());
  if (!a) return Fail(Errorf("die meldung konnte nicht bestaetigt werden: {}", a.error()));
  return a;
}

// Both open and acknowledged alerts may be resolved. The acknowledgement fields are left as they
// were.
Result<Alert> Store::ResolveAlert(const Context& ctx, std::string_view note, const UUID& id, const UUID& userID) {
  static const std::string sql = std::string(
      "UPDATE alerts SET status = 'resolved', resolved_at = now(), resolved_by = $2, resolution_note = $3 "
      "WHERE id = $1 AND status IN ('open', 'acknowledged') RETURNING ") + kAlertColumns;
  auto rows = pool_->Query(ctx, sql, id, userID, emptyToNull(note));
  if (!rows) return Fail(Errorf("die meldung konnte nicht aufgeloest werden: {}", rows.error()));
  if (rows->empty()) return Fail(Errorf("{}: {}", ErrAlertAlreadyClosed, id.String()));
  auto a = scanAlert(rows->front());
  if (!a) return Fail(Errorf("die meldung konnte nicht aufgeloest werden: {}", a.error()));
  return a;
}

// All five counts come from one scan of the table. The critical and high counts include
// acknowledged alerts as well as open ones.
Result<AlertSummary> Store::Summary(const Context& ctx) {
  auto row = pool_->QueryRow(
      ctx,
      "SELECT count(*) FILTER (WHERE status = 'open'), count(*) FILTER (WHERE status = 'acknowledged'), "
      "count(*) FILTER (WHERE status IN ('open', 'acknowledged') AND severity = 'critical'), "
      "count(*) FILTER (WHERE status IN ('open', 'acknowledged') AND severity = 'high'), "
      "count(*) FILTER (WHERE status = 'resolved' AND resolved_at > now() - interval '24 hours') FROM alerts");
  if (!row) return Fail(Errorf("die meldungslage konnte nicht erhoben werden: {}", row.error()));
  AlertSummary s;
  // Scan fills the values in the SELECT's order, so the two lists must change together.
  if (auto st = row->Scan(s.OpenCount, s.AcknowledgedCount, s.CriticalCount, s.HighCount, s.ResolvedLastDay); !st) {
    return Fail(Errorf("die meldungslage konnte nicht erhoben werden: {}", st.error()));
  }
  return s;
}

// Only resolved alerts whose resolved_at is strictly older than the retention are deleted; open
// and acknowledged alerts are never removed. Returns the number of rows deleted.
Result<int64_t> Store::PruneResolvedAlerts(const Context& ctx, Duration retention) {
  // The retention is sent as text and cast to an interval, so FormatDuration's output must be a
  // form PostgreSQL accepts as an interval.
  auto n = pool_->Exec(ctx,
                       "DELETE FROM alerts WHERE status = 'resolved' AND resolved_at < now() - $1::interval",
                       FormatDuration(retention));
  if (!n) return Fail(Errorf("erledigte meldungen konnten nicht entfernt werden: {}", n.error()));
  return *n;
}

}  // namespace vantrel::alerting
