/*
 * Stores audit events in the audit_events table and reads them back in pages. Record turns nil
 * IDs, empty strings and unparsable addresses or correlation IDs into NULL, so a bad value drops
 * out instead of failing the write. Query builds one WHERE clause with numbered placeholders,
 * shared by a count query and a page query. It scans rows back into StoredEvent and replaces
 * unreadable details with a note.
 */
#include "audit/postgres_recorder.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "database/nulls.h"
#include "database/paging.h"

namespace vantrel::audit {

namespace {

constexpr std::string_view kUnreadableDetailsNote = "Die Zusatzangaben konnten nicht gelesen werden.";

// A nil UUID is stored as NULL, the same as no ID.
std::optional<UUID> NullableUUID(const std::optional<UUID>& id) {
  if (!id || id->IsNil()) return std::nullopt;
  return id;
}

// Only a plain IPv4 or IPv6 address goes into the INET column; anything else (a word, an
// address with a zone, which the column would refuse) is dropped rather than failing the insert.
std::optional<std::string> NullableAddress(const std::string& s) {
  if (s.empty()) return std::nullopt;
  // 16 bytes fits an IPv6 result; the parsed bytes are discarded, and only whether a parse
  // succeeds matters.
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) return s;
  return std::nullopt;
}

// A correlation ID that does not parse as a UUID is dropped rather than failing the insert.
std::optional<UUID> NullableCorrelationID(const std::string& s) {
  if (s.empty()) return std::nullopt;
  auto id = UUID::Parse(s);
  if (!id) return std::nullopt;
  return *id;
}

std::map<std::string, json::Value> DecodeDetails(const std::string& text) {
  std::map<std::string, json::Value> details;
  // Partly decoded entries are cleared, so a reader sees only the note under "_hinweis", never
  // half the details.
  if (!json::DecodeLenient(text, details)) {
    details.clear();
    details.emplace("_hinweis", json::Value(kUnreadableDetailsNote));
  }
  return details;
}

Status ScanEvent(const database::Row& row, StoredEvent& ev) {
  std::optional<std::string> details;
  VANTREL_TRY(row.Scan(ev.ID, ev.UserID, ev.ActorUsername, ev.Action, ev.EntityType, ev.EntityID,
                       ev.Result, ev.IPAddress, ev.UserAgent, details, ev.CorrelationID,
                       ev.CreatedAt));
  // NULL or empty text leaves Details empty rather than marking it unreadable.
  if (details && !details->empty()) ev.Details = DecodeDetails(*details);
  return Ok();
}

}  // namespace

PostgresRecorder::PostgresRecorder(std::shared_ptr<database::Pool> connectionPool,
                                   logging::Logger logger)
    : connectionPool_(std::move(connectionPool)), logger_(std::move(logger)) {}

std::shared_ptr<PostgresRecorder> NewPostgresRecorder(std::shared_ptr<database::Pool> connectionPool,
                                                      const logging::Logger& logger) {
  return std::make_shared<PostgresRecorder>(std::move(connectionPool),
                                            logger.WithComponent("audit"));
}

Status PostgresRecorder::Record(const Context& ctx, const Event& event) {
  std::optional<std::string> details;
  // Empty details are stored as NULL; if encoding fails, the event is still written without
  // details after a warning.
  if (!event.Details.empty()) {
    auto encoded = json::Encode(event.Details);
    if (encoded) {
      details = std::move(*encoded);
    } else {
      logger_.Warn("auditdetails konnten nicht serialisiert werden",
                   {logging::Str("action", event.Action)});
    }
  }

  auto inserted = connectionPool_->Exec(
      ctx,
      "INSERT INTO audit_events (user_id, actor_username, action, entity_type, entity_id, result, "
      "ip_address, user_agent, details, correlation_id) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
      NullableUUID(event.UserID), database::NullIfEmpty(event.ActorUsername), event.Action,
      database::NullIfEmpty(event.EntityType), NullableUUID(event.EntityID), event.Result,
      NullableAddress(event.IPAddress), database::NullIfEmpty(event.UserAgent), details,
      NullableCorrelationID(event.CorrelationID));
  if (!inserted) {
    logger_.Error("auditereignis konnte nicht gespeichert werden",
                  {logging::Str("action", event.Action), logging::Str("result", event.Result),
                   logging::Str("actor", event.ActorUsername), logging::Err(inserted.error())});
    return Fail(Errorf("das auditereignis konnte nicht gespeichert werden: {}", inserted.error()));
  }
  return Ok();
}

vantrel::Result<std::pair<std::vector<StoredEvent>, int64_t>> PostgresRecorder::Query(
    const Context& ctx, const Filter& filter) {
  std::string condition = " WHERE 1=1";
  std::vector<database::Arg> args;
  auto add = [&](std::string_view clause, database::Arg arg) {
    args.push_back(std::move(arg));
    // The placeholder number is the argument count after the push: a user filter and an action
    // filter give "user_id = $1 AND action = $2".
    condition += fmt::format(fmt::runtime(clause), args.size());
  };
  if (filter.UserID) add(" AND user_id = ${}", *filter.UserID);
  if (!filter.Action.empty()) add(" AND action = ${}", filter.Action);
  if (!filter.Result.empty()) add(" AND result = ${}", filter.Result);
  if (filter.From) add(" AND created_at >= ${}", *filter.From);
  if (filter.To) add(" AND created_at <= ${}", *filter.To);

  // The count uses the same condition and arguments before LIMIT and OFFSET are appended, so total
  // covers every matching event, not just the page.
  auto counted = connectionPool_->Run(ctx, "SELECT count(*) FROM audit_events" + condition, args);
  int64_t total = 0;
  if (counted && !counted->empty()) {
    auto n = counted->front().Get<int64_t>(0);
    // An unreadable count becomes a failure and is reported by the check below.
    if (!n) counted = Fail(n.error());
    else total = *n;
  }
  if (!counted) {
    return Fail(Errorf("die anzahl der auditereignisse konnte nicht ermittelt werden: {}",
                       counted.error()));
  }

  // When PageOffset gives no offset, the total is returned with no rows and the page query is not
  // run.
  std::optional<int64_t> offset = database::PageOffset(filter.Page, filter.PageSize);
  if (!offset) return std::pair{std::vector<StoredEvent>{}, total};
  args.emplace_back(filter.PageSize);
  args.emplace_back(*offset);
  // LIMIT and OFFSET take the last two numbers, e.g. $3 and $4 after two filters. id DESC breaks
  // ties between events with the same timestamp, so pages do not overlap or skip rows.
  std::string sql = fmt::format(
      "SELECT id, user_id, COALESCE(actor_username, ''), action, COALESCE(entity_type, ''), "
      "entity_id, result, COALESCE(host(ip_address), ''), COALESCE(user_agent, ''), details, "
      "correlation_id, created_at FROM audit_events{} ORDER BY created_at DESC, id DESC "
      "LIMIT ${} OFFSET ${}",
      condition, args.size() - 1, args.size());
  auto rows = connectionPool_->Run(ctx, sql, std::move(args));
  if (!rows) {
    return Fail(Errorf("die auditereignisse konnten nicht gelesen werden: {}", rows.error()));
  }
  std::vector<StoredEvent> events;
  events.reserve(rows->size());
  for (const database::Row& row : *rows) {
    StoredEvent ev;
    // One unreadable row fails the whole page rather than returning a partial list.
    if (Status st = ScanEvent(row, ev); !st) {
      return Fail(Errorf("ein auditereignis konnte nicht gelesen werden: {}", st.error()));
    }
    events.push_back(std::move(ev));
  }
  return std::pair{std::move(events), total};
}

}  // namespace vantrel::audit
