// One PostgreSQL connection over libpq, outside any pool (the pool, the migrator and the schema
// check build on it). A Conn is used by one thread at a time.
//
// Every connection runs with TimeZone=UTC and ISO dates. The connect attempt is bounded by our
// own deadline, whatever libpq would do with the connect_timeout of the connection text (0 means
// "forever" there, 1 is raised to 2); name resolution itself is not interruptible. A statement
// whose context ends is cancelled on the server and the connection is closed, so that a late
// cancel request can never hit a later statement.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/time.h"
#include "database/rows.h"

namespace vantrel::database {

// The connect time-out when neither the caller nor the connection text gives one.
inline constexpr Duration kDefaultConnectTimeout = std::chrono::seconds(10);

class Conn : public Querier {
 public:
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<Rows> Run(const Context& ctx, std::string_view sql, std::vector<Arg> args) override;
  // Prepares the statement on this connection at its first use (a round trip of its own) and runs
  // it by name from then on. A connection keeps at most kMaxPreparedStatements; beyond them a
  // statement runs as Run does.
  Result<Rows> RunPrepared(const Context& ctx, std::string_view sql, std::vector<Arg> args) override;
  static constexpr size_t kMaxPreparedStatements = 64;
  // Run and RunPrepared with the arguments borrowed, for a caller that may send them again.
  Result<Rows> RunBorrowed(const Context& ctx, std::string_view sql, const std::vector<Arg>& args);
  Result<Rows> RunBorrowedPrepared(const Context& ctx, std::string_view sql, const std::vector<Arg>& args);

  // False once the connection was lost or closed after a cancellation.
  bool IsUsable() const;
  // True when the session is inside a transaction block (open or failed).
  bool InTransaction() const;
  int BackendPID() const;
  // For an idle connection: false when the server has closed it meanwhile (restart, idle
  // time-out). Reads nothing that belongs to a statement.
  bool CheckAlive();
  // "host=... port=... user=... database=..." for messages; never the password.
  const std::string& Target() const;
  void Close();

 private:
  friend Result<std::unique_ptr<Conn>> Dial(const Context&, const std::string&, std::optional<Duration>);
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens one connection from a libpq connection text (URL or key=value). The attempt ends after
// connect_timeout (when not given: connect_timeout of the text when it is above 0, else
// kDefaultConnectTimeout) or when ctx ends, whichever comes first. Every failure to establish
// the connection satisfies IsDatabaseUnavailable (one ended by ctx also carries ctx's error).
Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& conninfo,
                                   std::optional<Duration> connect_timeout = std::nullopt);

// The bound Dial applies to a connect attempt with these arguments.
Duration EffectiveConnectTimeout(const std::string& conninfo, std::optional<Duration> connect_timeout);

// A value for a key=value connection text, in single quotes so that blanks, quotes and
// backslashes in it stay data.
std::string QuoteConnectionValue(std::string_view value);

// Checks that the connection text parses. The message never repeats the text.
Status ValidateConnectionString(const std::string& conninfo);

// The password of a connection text, when it has a non-empty one.
std::optional<std::string> ConnectionPassword(const std::string& conninfo);

}  // namespace vantrel::database
