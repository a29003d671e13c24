/*
 * Opens the control-plane pool from configuration, keeps retrying that until a budget runs out,
 * and reports the pool's health. Connect checks the connection string, builds the pool and pings
 * within ConnectTimeout. Only after that ping succeeds does it install the hook that logs the
 * pool's close. AwaitAvailable repeats Connect one second apart under a single deadline context.
 * HealthCheck pings over a free pool connection, or over a connection dialled just for the ping,
 * and then grades the pool by how many connections are in use.
 */
#include "database/database.h"

#include "health/registry.h"

namespace vantrel::database {

// Gives this file a way to set the pool's after_close_ hook, which Connect fills with the close
// log line.
struct PoolAccess {
  static void SetAfterClose(Pool& pool, std::function<void()> fn) { pool.after_close_ = std::move(fn); }
};

// Three outcomes: a failed ping reads as offline, a good ping with a free slot as healthy, and a
// good ping with acquired == max as a warning. A connection borrowed for the ping goes back when
// the if statement ends, so Stat does not count the ping itself.
health::CheckResult Pool::HealthCheck(const Context& ctx) {
  // With every connection busy the ping must not queue behind them (that would read as
  // "offline"): it then goes over a connection of its own.
  auto run = [&](Querier& q) -> Status {
    VANTREL_TRY(q.Run(ctx, "SELECT 1", {}));
    return Ok();
  };
  Status ping = Ok();
  if (auto conn = TryAcquire(ctx)) {
    ping = run(*conn);
  } else if (conn.error().Is(ErrPoolExhausted)) {
    // This connection bypasses the pool and lives only in this branch, so it cannot wait for a
    // busy pool slot.
    auto own = Dial(ctx, Config().conninfo, Config().connect_timeout);
    ping = own ? run(**own) : Status(Fail(own.error()));
  } else {
    ping = Fail(conn.error());
  }
  health::CheckResult out;
  if (!ping) {
    out.status = std::string(health::StatusOffline);
    out.message = "Vantrel kann die Control-Plane-Datenbank nicht erreichen.";
    out.recommended_action = "Erreichbarkeit von PostgreSQL sowie Zugangsdaten und TLS-Einstellungen prüfen.";
    return out;
  }
  const PoolStat stat = Stat();
  if (stat.acquired < stat.max) {
    out.status = std::string(health::StatusHealthy);
    return out;
  }
  out.status = std::string(health::StatusWarning);
  out.message = "Alle Datenbankverbindungen sind belegt.";
  out.recommended_action = "Gleichzeitige Jobs verringern oder VANTREL_DB_MAX_OPEN_CONNECTIONS erhöhen.";
  return out;
}

Result<std::shared_ptr<Pool>> Connect(const Context& ctx, const logging::Logger& logger,
                                      const config::DatabaseConfig& cfg) {
  const logging::Logger log = logger.WithComponent("database");
  // Messages only ever use target. Only conninfo, which holds the password, goes into the pool
  // configuration.
  const std::string target = cfg.RedactedConnectionString();
  const std::string conninfo = cfg.ConnectionString();
  // The parser's own message could quote the password; it is left out.
  if (!ValidateConnectionString(conninfo)) {
    return Fail(Errorf("die Datenbankkonfiguration ist ungültig (Ziel: {})", target));
  }
  PoolConfig pc;
  pc.conninfo = conninfo;
  pc.max_conns = cfg.MaxOpenConnections;
  pc.max_conn_idle_time = cfg.MaxConnectionIdleTime;
  // The full duration: the text carries whole seconds only, and libpq reads 0 as "no limit".
  pc.connect_timeout = cfg.ConnectTimeout;
  auto pool = NewPool(std::move(pc));
  if (!pool) {
    return Fail(Errorf("der Verbindungspool zur Datenbank konnte nicht erstellt werden (Ziel: {}): {}", target,
                       pool.error()));
  }
  // Bounds the ping by ConnectTimeout even when ctx has no deadline, which also covers sub-second
  // timeouts that the text rounds down to 0.
  auto [pctx, cancel] = WithTimeout(ctx, cfg.ConnectTimeout);
  auto ping = (*pool)->Ping(pctx);
  cancel();
  if (!ping) {
    (*pool)->Close();
    return Fail(Errorf("die Datenbank ist nicht erreichbar (Ziel: {}): {}", target, ping.error()));
  }
  log.Info("datenbankverbindung hergestellt",
           {logging::Str("target", target), logging::Int("max_connections", cfg.MaxOpenConnections)});
  // The hook captures log by value, so it stays usable after this call returns.
  PoolAccess::SetAfterClose(**pool, [log] { log.Info("datenbankverbindung geschlossen"); });
  return *pool;
}

Result<std::shared_ptr<Pool>> AwaitAvailable(const Context& ctx, const logging::Logger& logger, Duration budget,
                                             const config::DatabaseConfig& cfg) {
  // One deadline covers all attempts. Each Connect gets wctx, so an attempt still running is cut
  // off when the budget ends.
  auto [wctx, cancel] = WithTimeout(ctx, budget);
  std::optional<Error> last;
  while (true) {
    auto pool = Connect(wctx, logger, cfg);
    if (pool) {
      cancel();
      return pool;
    }
    last = pool.error();
    // Wait returns false once wctx ends, by budget or cancellation. The loop always runs at least
    // once, so last is set by the time the error is built. For example, a 1500ms budget against a
    // refusing port makes attempts at about 0s and 1s, then stops and reports "1.5s".
    if (!wctx.Wait(std::chrono::seconds(1))) break;
  }
  cancel();
  return Fail(Errorf("die Datenbank war innerhalb von {} nicht erreichbar: {}", FormatDuration(budget), *last));
}

}  // namespace vantrel::database
