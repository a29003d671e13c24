// Errors of the database layer. A failed statement carries a DatabaseError payload (SQLSTATE,
// constraint, message); callers ask through any wrapping with IsUniqueViolation or
// err.As<DatabaseError>(). Failures to reach the server are recognised by IsDatabaseUnavailable.
#pragma once

#include <string>

#include "core/error.h"

namespace vantrel::database {

// QueryRow found no row.
inline const Sentinel ErrNoRows{"no rows in result set"};
// The pool was closed before or while the connection was asked for.
inline const Sentinel ErrPoolClosed{"database pool is closed"};
// Every connection of the pool is in use (TryAcquire).
inline const Sentinel ErrPoolExhausted{"every connection of the pool is in use"};
// COMMIT answered ROLLBACK: a statement of the transaction had failed.
inline const Sentinel ErrTxCommitRollback{"commit unexpectedly resulted in rollback"};
// The transaction was already committed or rolled back.
inline const Sentinel ErrTxClosed{"tx is closed"};
// A text parameter held a NUL byte, which PostgreSQL cannot store; the statement was not sent.
inline const Sentinel ErrNulInText{"text parameter contains a NUL byte"};

// The server's answer to a failed statement.
struct DatabaseError {
  std::string severity;    // "ERROR", "FATAL", ...
  std::string sqlstate;    // five characters, such as "23505"
  std::string message;     // the primary message
  std::string detail;
  std::string hint;
  std::string schema;
  std::string table;
  std::string column;
  std::string constraint;  // the violated constraint, when the server names one
};

// SQLSTATE 23505 (unique_violation) anywhere in the chain.
bool IsUniqueViolation(const Error& err);
// SQLSTATE 23503 (foreign_key_violation) anywhere in the chain.
bool IsForeignKeyViolation(const Error& err);
// The server could not be reached or the connection was lost: refused, reset, time-outs of our
// connect deadline, name resolution, the server shutting down or refusing new connections.
bool IsDatabaseUnavailable(const Error& err);
// SQLSTATE 40P01 (deadlock_detected) or 40001 (serialization_failure) anywhere in the chain: the
// server rolled the whole transaction back, and running it again from its start is sound.
bool IsTransientAbort(const Error& err);
// The server gave no answer: unavailable, or the caller's deadline passed first. Such a write may
// have landed or not, and is worth trying again.
bool IsUnanswered(const Error& err);
// A write that is worth trying again later: unanswered, or aborted as transient on every run that
// the pool gave it. Such a write did not land, or may not have.
bool IsWorthRetrying(const Error& err);

namespace detail {
// Marks errors of connection establishment and of lost connections.
inline const Sentinel kUnavailable{"database unavailable"};
// "ERROR: <message> (SQLSTATE <code>)" with the payload attached.
Error MakeDatabaseError(DatabaseError payload);
}  // namespace detail

}  // namespace vantrel::database
