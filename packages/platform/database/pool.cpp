/*
 * Implements the pool around a shared Core, in which one mutex guards the idle stack and the
 * counts total (connections open or being dialed) and acquired. A condition variable wakes waiters
 * when a connection or a slot comes free. Acquire takes from the back of the idle stack and drops
 * expired or dead connections; failing that, it dials while total is below max_conns; otherwise it
 * waits. PooledConn hands its connection back through Core::Release, and Tx wraps a PooledConn
 * with BEGIN, COMMIT and ROLLBACK. A reaper thread that holds only a weak reference runs Maintain
 * at once and then every health_check_period until Close stops it.
 */
#include "database/pool.h"

#include <condition_variable>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>
#include <vector>

namespace vantrel::database {

using SteadyTime = std::chrono::steady_clock::time_point;

// Held through shared_ptr by the Pool, by every PooledConn and by each waiter's callback, so it
// outlives the Pool while connections are out.
struct Pool::Core : std::enable_shared_from_this<Pool::Core> {
  explicit Core(PoolConfig c) : cfg(std::move(c)) {}
  struct Idle {
    std::unique_ptr<Conn> conn;
    SteadyTime created;
    SteadyTime idle_since;
  };

  const PoolConfig cfg;
  mutable std::mutex mu;
  std::condition_variable cv;  // a connection or a slot came free, or a waiter's context ended
  std::vector<Idle> idle;      // most recently used at the back
  // A slot is counted here before its Dial starts, so concurrent acquirers together never exceed
  // max_conns.
  int32_t total = 0;
  int32_t acquired = 0;
  bool closed = false;
  std::condition_variable_any reaper_cv;
  std::jthread reaper;

  // Either limit is enough: with a 1 h lifetime, a connection created 70 minutes ago expires even
  // if it went idle a second ago.
  bool Expired(const Idle& i, SteadyTime now) const {
    return now - i.created >= cfg.max_conn_lifetime || now - i.idle_since >= cfg.max_conn_idle_time;
  }

  void Release(std::unique_ptr<Conn> conn, SteadyTime created) {
    // Kept outside the lock scope so a dropped connection is closed after mu is released.
    std::unique_ptr<Conn> doomed;
    {
      std::lock_guard lock(mu);
      --acquired;
      const auto now = std::chrono::steady_clock::now();
      // A closed pool, a broken session, a session left inside a transaction block or a connection
      // past its lifetime gives up its slot instead of going idle.
      if (closed || !conn->IsUsable() || conn->InTransaction() || now - created >= cfg.max_conn_lifetime) {
        --total;
        doomed = std::move(conn);
      } else {
        idle.push_back(Idle{std::move(conn), created, now});
      }
    }
    // Either an idle connection or a free slot now exists, so one waiter can make progress.
    cv.notify_one();
  }

  // One round of upkeep: close expired idle connections (keeping min_conns), then open up to
  // min_conns.
  void Maintain(std::stop_token st) {
    std::vector<std::unique_ptr<Conn>> doomed;
    int32_t missing = 0;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < idle.size();) {
        bool too_old = now - idle[i].created >= cfg.max_conn_lifetime;
        // Because total drops as connections are removed, idle pruning stops at min_conns. For
        // example, with min_conns 2 and four long-idle connections, two are closed and two stay.
        bool too_idle = now - idle[i].idle_since >= cfg.max_conn_idle_time && total > cfg.min_conns;
        if (too_old || too_idle) {
          doomed.push_back(std::move(idle[i].conn));
          idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
          --total;
        } else {
          ++i;
        }
      }
      // Reserves the slots before dialing without the lock, so Acquire counts them. For example,
      // min_conns 3 and total 1 give missing 2 and total 3.
      missing = cfg.min_conns - total;
      if (missing > 0) total += missing;
    }
    doomed.clear();
    for (int32_t i = 0; i < missing; ++i) {
      std::unique_ptr<Conn> conn;
      // Once stop is requested nothing is dialed, and the reserved slot is given back below.
      if (!st.stop_requested()) {
        if (auto c = Dial(Context::Background(), cfg.conninfo, cfg.connect_timeout)) conn = std::move(*c);
      }
      std::lock_guard lock(mu);
      if (!conn || closed) {
        --total;
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      idle.push_back(Idle{std::move(conn), now, now});
    }
    // Several connections may have been added, so every waiter is woken.
    cv.notify_all();
  }
};

// ---- PooledConn ----

struct PooledConn::State {
  std::shared_ptr<Pool::Core> core;
  std::unique_ptr<Conn> conn;
  SteadyTime created;
};

PooledConn::PooledConn(std::unique_ptr<State> s) : s_(std::move(s)) {}
PooledConn::PooledConn(PooledConn&&) noexcept = default;
// The connection held so far goes back to the pool before the other's is taken over.
PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    Release();
    s_ = std::move(o.s_);
  }
  return *this;
}
PooledConn::~PooledConn() { Release(); }

void PooledConn::Release() {
  if (!s_) return;
  // s_ is emptied first, so a second Release or the destructor afterwards does nothing.
  auto s = std::move(s_);
  s->core->Release(std::move(s->conn), s->created);
}

Conn& PooledConn::conn() { return *s_->conn; }

Result<Rows> PooledConn::Run(const Context& ctx, std::string_view sql, std::vector<Arg> args) {
  if (!s_) return Fail(Error("conn released"));
  return s_->conn->Run(ctx, sql, std::move(args));
}

Result<Rows> PooledConn::RunPrepared(const Context& ctx, std::string_view sql, std::vector<Arg> args) {
  if (!s_) return Fail(Error("conn released"));
  return s_->conn->RunPrepared(ctx, sql, std::move(args));
}

// ---- Tx ----

Tx::Tx(PooledConn conn) : conn_(std::move(conn)) {}
// A moved-from optional stays engaged; resetting it keeps the source's destructor from sending a
// ROLLBACK.
Tx::Tx(Tx&& o) noexcept : conn_(std::move(o.conn_)) { o.conn_.reset(); }

Tx::~Tx() {
  if (!conn_) return;
  // Bounded so that a hung server cannot hold the destructor; a failed rollback leaves the
  // session inside the transaction and the pool then closes it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  (void)conn_->Run(ctx, "ROLLBACK", {});
  cancel();
  // Destroying the PooledConn returns the connection; if the rollback failed and the session is
  // still in a transaction, Release closes it.
  conn_.reset();
}

Result<Rows> Tx::Run(const Context& ctx, std::string_view sql, std::vector<Arg> args) {
  if (!conn_) return Fail(ErrTxClosed);
  return conn_->Run(ctx, sql, std::move(args));
}

Result<Rows> Tx::RunPrepared(const Context& ctx, std::string_view sql, std::vector<Arg> args) {
  if (!conn_) return Fail(ErrTxClosed);
  return conn_->RunPrepared(ctx, sql, std::move(args));
}

Status Tx::Commit(const Context& ctx) {
  if (!conn_) return Fail(ErrTxClosed);
  auto rows = conn_->Run(ctx, "COMMIT", {});
  // The connection goes back to the pool whether or not COMMIT succeeded, and the Tx is closed
  // from here on.
  conn_.reset();
  if (!rows) return Fail(rows.error());
  // PostgreSQL answers COMMIT of a transaction whose statement failed with the tag ROLLBACK rather
  // than with an error.
  if (rows->CommandTag() == "ROLLBACK") return Fail(ErrTxCommitRollback);
  return Ok();
}

Status Tx::Rollback(const Context& ctx) {
  if (!conn_) return Fail(ErrTxClosed);
  auto rows = conn_->Run(ctx, "ROLLBACK", {});
  conn_.reset();
  if (!rows) return Fail(rows.error());
  return Ok();
}

// ---- Pool ----

Pool::Pool(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Pool::~Pool() { Close(); }

void Pool::Close() {
  std::vector<Core::Idle> doomed;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return;
    core_->closed = true;
    doomed.swap(core_->idle);
    // Only idle connections are subtracted here; acquired ones leave total when Release sees
    // closed.
    core_->total -= static_cast<int32_t>(doomed.size());
  }
  // Waiters wake, see closed and fail with ErrPoolClosed.
  core_->cv.notify_all();
  core_->reaper.request_stop();
  core_->reaper_cv.notify_all();
  // Joining waits for any Maintain round in progress to finish.
  if (core_->reaper.joinable()) core_->reaper.join();
  doomed.clear();
  if (after_close_) after_close_();
}

const PoolConfig& Pool::Config() const { return core_->cfg; }

PoolStat Pool::Stat() const {
  std::lock_guard lock(core_->mu);
  return PoolStat{core_->total, static_cast<int32_t>(core_->idle.size()), core_->acquired, core_->cfg.max_conns};
}

Result<PooledConn> Pool::Acquire(const Context& ctx) { return AcquireImpl(ctx, true); }
Result<PooledConn> Pool::TryAcquire(const Context& ctx) { return AcquireImpl(ctx, false); }

Result<PooledConn> Pool::AcquireImpl(const Context& ctx, bool wait) {
  // The copy keeps Core alive for the callback and for the rest of this call.
  auto core = core_;
  // Wakes this waiter when ctx ends. Declared before the lock: its destructor may wait for a
  // running callback, which takes the lock.
  CallbackHandle on_done = ctx.OnDone([core] {
    std::lock_guard lock(core->mu);
    core->cv.notify_all();
  });
  // Declared before the lock, so on every return path dropped connections are closed after mu is
  // released.
  std::vector<std::unique_ptr<Conn>> doomed;
  std::unique_lock lock(core->mu);
  while (true) {
    if (core->closed) return Fail(ErrPoolClosed);
    if (auto e = ctx.Err()) return Fail(Errorf("failed to acquire a database connection: {}", *e));
    const auto now = std::chrono::steady_clock::now();
    while (!core->idle.empty()) {
      Core::Idle it = std::move(core->idle.back());
      core->idle.pop_back();
      if (core->Expired(it, now) || !it.conn->CheckAlive()) {
        --core->total;
        doomed.push_back(std::move(it.conn));
        continue;
      }
      ++core->acquired;
      auto st = std::make_unique<PooledConn::State>(PooledConn::State{core, std::move(it.conn), it.created});
      lock.unlock();
      return PooledConn(std::move(st));
    }
    // Reserves a slot and marks it acquired before unlocking, so the dial happens without mu held.
    if (core->total < core->cfg.max_conns) {
      ++core->total;
      ++core->acquired;
      lock.unlock();
      doomed.clear();
      auto conn = Dial(ctx, core->cfg.conninfo, core->cfg.connect_timeout);
      if (!conn) {
        lock.lock();
        --core->total;
        --core->acquired;
        lock.unlock();
        // The slot came free again, so one waiter can try to dial.
        core->cv.notify_one();
        return Fail(conn.error());
      }
      auto st = std::make_unique<PooledConn::State>(
          PooledConn::State{core, std::move(*conn), std::chrono::steady_clock::now()});
      return PooledConn(std::move(st));
    }
    if (!wait) return Fail(ErrPoolExhausted);
    // Every wakeup, spurious or not, rechecks closed, the context, the idle stack and the free
    // slots.
    core->cv.wait(lock);
  }
}

namespace detail {
bool PauseAfterTransientAbort(const Context& ctx, int attempt) {
  // Each thread seeds its own generator from the time and its thread id, so threads do not draw
  // the same pauses.
  thread_local std::minstd_rand jitter(static_cast<uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^
      static_cast<int64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()))));
  // Pauses are drawn uniformly from 1 ms to the ceiling.
  const int64_t ceiling = int64_t{10} << std::min(attempt, 5);  // 20 ms, 40 ms, ... up to 320 ms
  std::uniform_int_distribution<int64_t> ms(1, ceiling);
  return ctx.Wait(std::chrono::milliseconds(ms(jitter)));
}
}  // namespace detail

namespace {
// A statement outside a transaction block is its own transaction: aborted as transient, it changed
// nothing and runs again.
template <class F>
Result<Rows> runStatement(const Context& ctx, F&& run) {
  for (int attempt = 1;; ++attempt) {
    auto rows = run();
    // Ends on success, on an error that is not a transient abort, or at attempt
    // kTransientAbortAttempts; with 5 attempts there are at most four pauses.
    if (rows || !IsTransientAbort(rows.error()) || attempt >= kTransientAbortAttempts) return rows;
    if (!detail::PauseAfterTransientAbort(ctx, attempt)) return rows;
  }
}
}  // namespace

// The arguments are lent to each run, not copied for it.
Result<Rows> Pool::Run(const Context& ctx, std::string_view sql, std::vector<Arg> args) {
  return runStatement(ctx, [&]() -> Result<Rows> {
    // Each attempt acquires afresh, and the connection goes back when the lambda returns, before
    // any pause.
    VANTREL_ASSIGN_OR_RETURN(PooledConn conn, Acquire(ctx));
    return conn.conn().RunBorrowed(ctx, sql, args);
  });
}

Result<Rows> Pool::RunPrepared(const Context& ctx, std::string_view sql, std::vector<Arg> args) {
  return runStatement(ctx, [&]() -> Result<Rows> {
    VANTREL_ASSIGN_OR_RETURN(PooledConn conn, Acquire(ctx));
    return conn.conn().RunBorrowedPrepared(ctx, sql, args);
  });
}

Result<Tx> Pool::Begin(const Context& ctx, TxOptions opts) {
  VANTREL_ASSIGN_OR_RETURN(PooledConn conn, Acquire(ctx));
  std::string sql = "BEGIN";
  switch (opts.iso_level) {
    case IsoLevel::kDefault: break;
    case IsoLevel::kReadCommitted: sql += " ISOLATION LEVEL READ COMMITTED"; break;
    case IsoLevel::kRepeatableRead: sql += " ISOLATION LEVEL REPEATABLE READ"; break;
    case IsoLevel::kSerializable: sql += " ISOLATION LEVEL SERIALIZABLE"; break;
  }
  if (opts.read_only) sql += " READ ONLY";
  // A failed BEGIN destroys conn, which returns the connection to the pool.
  VANTREL_TRY(conn.Run(ctx, sql, {}));
  return Tx(std::move(conn));
}

Status Pool::Ping(const Context& ctx) {
  VANTREL_TRY(Run(ctx, "SELECT 1", {}));
  return Ok();
}

Result<std::shared_ptr<Pool>> NewPool(PoolConfig cfg) {
  if (cfg.max_conns < 1) return Fail(Error("max_conns must be at least 1"));
  if (cfg.min_conns < 0 || cfg.min_conns > cfg.max_conns) {
    return Fail(Error("min_conns must lie between 0 and max_conns"));
  }
  if (cfg.health_check_period <= Duration::zero()) return Fail(Error("health_check_period must be positive"));
  VANTREL_TRY(ValidateConnectionString(cfg.conninfo));
  auto core = std::make_shared<Pool::Core>(std::move(cfg));
  // The reaper holds only a weak pointer; Core owns the thread, so a strong pointer would keep
  // Core alive forever.
  std::weak_ptr<Pool::Core> weak = core;
  core->reaper = std::jthread([weak](std::stop_token st) {
    auto period = [&] {
      auto c = weak.lock();
      return c ? c->cfg.health_check_period : Duration::zero();
    };
    // The first round runs at once, so min_conns are opened without waiting a period.
    bool first = true;
    while (!st.stop_requested()) {
      {
        auto c = weak.lock();
        if (!c) return;
        if (!first) {
          // The local mutex only satisfies condition_variable_any; since the predicate is always
          // false, the wait lasts a full period unless stop is requested.
          std::mutex m;
          std::unique_lock lock(m);
          // The pool notifies reaper_cv with stop requested when it closes.
          c->reaper_cv.wait_for(lock, st, period(), [] { return false; });
          if (st.stop_requested()) return;
        }
        first = false;
        c->Maintain(st);
      }
    }
  });
  // The constructor is private, so the Pool is built with new inside this friend.
  return std::shared_ptr<Pool>(new Pool(std::move(core)));
}

}  // namespace vantrel::database
