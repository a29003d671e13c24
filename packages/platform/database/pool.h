// The connection pool. One Pool is shared by every store, loop and handler of a process; all
// its operations may run concurrently from any thread. Connections are opened on demand up to
// max_conns, reused most-recently-used first, and closed when idle for longer than
// max_conn_idle_time or older than max_conn_lifetime (checked on use and every
// health_check_period). Acquiring waits for a free connection until the context ends.
//
// Share it as std::shared_ptr<Pool>. Close (or destroying the last reference) closes idle
// connections at once and the others when they come back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/context.h"
#include "core/time.h"
#include "database/conn.h"
#include "database/errors.h"
#include "database/rows.h"

namespace vantrel::health {
struct CheckResult;
}

namespace vantrel::database {

struct PoolConfig {
  std::string conninfo;  // libpq URL or key=value text
  int32_t max_conns = 4;
  int32_t min_conns = 0;
  Duration max_conn_lifetime = std::chrono::hours(1);
  Duration max_conn_idle_time = std::chrono::minutes(30);
  Duration health_check_period = std::chrono::minutes(1);
  // Bound of every connection attempt; unset: connect_timeout of the text, else 10 s.
  std::optional<Duration> connect_timeout = std::nullopt;
};

struct PoolStat {
  int32_t total = 0;     // open or opening
  int32_t idle = 0;
  int32_t acquired = 0;  // in use by a caller
  int32_t max = 0;
};

class Pool;

// A connection taken from the pool for a while (session settings, advisory locks). It goes
// back when destroyed; one left inside a transaction block is closed instead.
class PooledConn : public Querier {
 public:
  PooledConn(PooledConn&&) noexcept;
  PooledConn& operator=(PooledConn&&) noexcept;
  ~PooledConn() override;
  Result<Rows> Run(const Context& ctx, std::string_view sql, std::vector<Arg> args) override;
  Result<Rows> RunPrepared(const Context& ctx, std::string_view sql, std::vector<Arg> args) override;
  Conn& conn();
  void Release();

 private:
  friend class Pool;
  struct State;
  explicit PooledConn(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

enum class IsoLevel { kDefault, kReadCommitted, kRepeatableRead, kSerializable };
struct TxOptions {
  IsoLevel iso_level = IsoLevel::kDefault;
  bool read_only = false;
};

// A transaction on one pooled connection. Destroying it without Commit rolls it back.
class Tx : public Querier {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx() override;
  Result<Rows> Run(const Context& ctx, std::string_view sql, std::vector<Arg> args) override;
  Result<Rows> RunPrepared(const Context& ctx, std::string_view sql, std::vector<Arg> args) override;
  // ErrTxCommitRollback when the server rolled back instead (a statement had failed).
  Status Commit(const Context& ctx);
  Status Rollback(const Context& ctx);

 private:
  friend class Pool;
  explicit Tx(PooledConn conn);
  std::optional<PooledConn> conn_;
};

// How often a statement or transaction that the server aborted as a deadlock or serialization
// failure is run in all before its error is returned.
inline constexpr int kTransientAbortAttempts = 5;

namespace detail {
// The pause before the next attempt after a transient abort: short, growing and random, so that
// the two writers that met do not meet again in step. False when ctx ended first.
bool PauseAfterTransientAbort(const Context& ctx, int attempt);
}  // namespace detail

class Pool : public Querier, public std::enable_shared_from_this<Pool> {
 public:
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<Rows> Run(const Context& ctx, std::string_view sql, std::vector<Arg> args) override;
  Result<Rows> RunPrepared(const Context& ctx, std::string_view sql, std::vector<Arg> args) override;
  Result<PooledConn> Acquire(const Context& ctx);
  // Like Acquire, but fails at once with ErrPoolExhausted instead of waiting for a connection
  // to come back.
  Result<PooledConn> TryAcquire(const Context& ctx);
  Result<Tx> Begin(const Context& ctx, TxOptions opts = {});
  // Runs body (Status or Result<T> of Tx&) in a transaction and commits it when body succeeds;
  // body's error rolls it back and is returned. A transaction that the server aborts as a
  // deadlock or serialization failure, in any statement or at the commit, is rolled back and run
  // again from its start, up to kTransientAbortAttempts times in all. So body must do nothing
  // beside its statements that a second run would repeat wrongly, and must set what it hands out
  // afresh on each run.
  template <class F>
  std::invoke_result_t<F&, Tx&> InTx(const Context& ctx, F&& body, TxOptions opts = {});
  // A round trip on a pooled connection.
  Status Ping(const Context& ctx);
  PoolStat Stat() const;
  const PoolConfig& Config() const;
  // Idempotent. Later calls fail with ErrPoolClosed.
  void Close();

  // The pool itself, as the start-up hands it to every store.
  std::shared_ptr<Pool> Connections() { return shared_from_this(); }
  // The pool's health for the registry: "offline" when the ping fails, "warning" when every
  // connection is in use, else "healthy". The ping ends with ctx.
  health::CheckResult HealthCheck(const Context& ctx);

  struct Core;

 private:
  friend Result<std::shared_ptr<Pool>> NewPool(PoolConfig cfg);
  friend struct PoolAccess;
  explicit Pool(std::shared_ptr<Core> core);
  Result<PooledConn> AcquireImpl(const Context& ctx, bool wait);
  std::shared_ptr<Core> core_;
  std::function<void()> after_close_;  // set by Connect: logs the close
};

template <class F>
std::invoke_result_t<F&, Tx&> Pool::InTx(const Context& ctx, F&& body, TxOptions opts) {
  for (int attempt = 1;; ++attempt) {
    auto tx = Begin(ctx, opts);
    if (!tx) return Fail(std::move(tx).error());
    auto out = body(*tx);
    Error failed = Error("");
    if (!out) {
      failed = out.error();
    } else if (auto committed = tx->Commit(ctx); !committed) {
      failed = std::move(committed).error();
    } else {
      return out;
    }
    if (!IsTransientAbort(failed) || attempt >= kTransientAbortAttempts) return Fail(std::move(failed));
    (void)tx->Rollback(ctx);
    if (!detail::PauseAfterTransientAbort(ctx, attempt)) return Fail(std::move(failed));
  }
}

// Builds a pool; opens min_conns connections in the background and no other. Fails only on a
// connection text that does not parse or a bad size.
Result<std::shared_ptr<Pool>> NewPool(PoolConfig cfg);

}  // namespace vantrel::database
