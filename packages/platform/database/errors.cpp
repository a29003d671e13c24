/*
 * Classifies database errors by the SQLSTATE of an attached DatabaseError payload, and builds such
 * errors. IsUnanswered widens IsDatabaseUnavailable, and IsWorthRetrying widens IsUnanswered.
 */
#include "database/errors.h"

#include "core/context.h"

namespace vantrel::database {

namespace {
// Null when no payload is attached. Every SQLSTATE test then returns false.
const DatabaseError* Payload(const Error& err) { return err.As<DatabaseError>(); }
}  // namespace

bool IsUniqueViolation(const Error& err) {
  const auto* p = Payload(err);
  return p && p->sqlstate == "23505";
}

bool IsForeignKeyViolation(const Error& err) {
  const auto* p = Payload(err);
  return p && p->sqlstate == "23503";
}

bool IsTransientAbort(const Error& err) {
  const auto* p = Payload(err);
  return p && (p->sqlstate == "40P01" || p->sqlstate == "40001");
}

bool IsDatabaseUnavailable(const Error& err) {
  // Checked first, so connection failures without a server payload still count as unavailable.
  if (err.Is(detail::kUnavailable)) return true;
  const auto* p = Payload(err);
  if (!p) return false;
  // Class 08: connection exception; 57P01..57P03: shutdown, crash, cannot connect now.
  return p->sqlstate.starts_with("08") || p->sqlstate == "57P01" || p->sqlstate == "57P02" ||
         p->sqlstate == "57P03";
}

bool IsUnanswered(const Error& err) { return IsDatabaseUnavailable(err) || err.Is(ErrDeadlineExceeded); }

bool IsWorthRetrying(const Error& err) { return IsUnanswered(err) || IsTransientAbort(err); }

namespace detail {
Error MakeDatabaseError(DatabaseError payload) {
  // An empty severity becomes "ERROR". For example, message "duplicate key" with sqlstate 23505
  // gives "ERROR: duplicate key (SQLSTATE 23505)".
  std::string text = payload.severity.empty() ? "ERROR" : payload.severity;
  text += ": " + payload.message + " (SQLSTATE " + payload.sqlstate + ")";
  Error err(std::move(text));
  return err.WithPayload(std::move(payload));
}
}  // namespace detail

}  // namespace vantrel::database
