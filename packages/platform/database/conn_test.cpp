#include <unistd.h>

#include <atomic>
#include <cmath>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "database/errors.h"
#include "database/pool.h"
#include "testing/loopback_port.h"
#include "testing/pg_harness.h"
#include "testing/wait.h"

namespace vantrel::database {
namespace {

using vantrel::testing::DatabaseTest;
using vantrel::testing::LoopbackPort;

class ConnTest : public DatabaseTest {
 protected:
  bool WantEmptyDatabase() const override { return true; }
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto p = NewPool(PoolConfig{.conninfo = conninfo(), .max_conns = 4});
    ASSERT_TRUE(p) << p.error().Message();
    pool = *p;
  }
  void TearDown() override {
    if (pool) pool->Close();
    DatabaseTest::TearDown();
  }
  // Runs `SELECT $1::<type>` and reads the value back.
  template <class T>
  T RoundTrip(const Arg& in, std::string_view type) {
    auto row = pool->QueryRow(ctx, fmt::format("SELECT $1::{}", type), in);
    EXPECT_TRUE(row) << type << ": " << row.error().Message();
    if (!row) return T{};
    auto v = row->Get<T>(0);
    EXPECT_TRUE(v) << type << ": " << v.error().Message();
    return v ? *v : T{};
  }
  Context ctx = Context::Background();
  std::shared_ptr<Pool> pool;
};

TEST_F(ConnTest, ScalarValuesRoundTripExactly) {
  for (int64_t v : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0}, std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(RoundTrip<int64_t>(v, "bigint"), v);
  }
  EXPECT_EQ(RoundTrip<int32_t>(std::numeric_limits<int32_t>::max(), "int"), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(RoundTrip<bool>(true, "boolean"), true);
  EXPECT_EQ(RoundTrip<bool>(false, "boolean"), false);
  for (double v : {0.1, -1e300, 5e-324, 66.66666666666667, 1e21}) EXPECT_EQ(RoundTrip<double>(v, "float8"), v);
  EXPECT_TRUE(std::isnan(RoundTrip<double>(std::nan(""), "float8")));
  EXPECT_EQ(RoundTrip<double>(-HUGE_VAL, "float8"), -HUGE_VAL);
  for (std::string s : {"", "plain", "quote ' and \" and \\ backslash", "grüße – 日本 🙂", "line\nbreak"}) {
    EXPECT_EQ(RoundTrip<std::string>(s, "text"), s);
  }
  const UUID id = UUID::MustNewRandom();
  EXPECT_EQ(RoundTrip<UUID>(id, "uuid"), id);
  for (std::string ip : {"192.168.1.5", "::1", "10.0.0.0/8", "2001:db8::/32"}) {
    EXPECT_EQ(RoundTrip<std::string>(ip, "inet"), ip);
  }
}

TEST_F(ConnTest, TimestamptzKeepsMicrosecondsInUTC) {
  struct Case {
    Time in;
    Time want;
  };
  const Case cases[] = {
      {Time::FromCivil(2024, 5, 1, 10, 0, 0, 123456789), Time::FromCivil(2024, 5, 1, 10, 0, 0, 123456000)},
      {Time::FromCivil(2024, 2, 29, 23, 59, 59, 999999999), Time::FromCivil(2024, 2, 29, 23, 59, 59, 999999000)},
      {Time::FromCivil(1969, 12, 31, 23, 59, 59, 500000), Time::FromCivil(1969, 12, 31, 23, 59, 59, 500000)},
      {Time(), Time()},  // the zero time, year 1
      {Time::FromCivil(9999, 12, 31, 23, 59, 59), Time::FromCivil(9999, 12, 31, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    Time got = RoundTrip<Time>(c.in, "timestamptz");
    EXPECT_EQ(got, c.want) << FormatRFC3339NanoLoose(c.in) << " -> " << FormatRFC3339NanoLoose(got);
    EXPECT_EQ(got.Offset(), 0);
  }
  // A value written with an offset reads back as the same instant.
  auto row = pool->QueryRow(ctx, "SELECT '2024-05-01 12:00:00.25+02'::timestamptz, current_setting('TimeZone')");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(*row->Get<Time>(0), Time::FromCivil(2024, 5, 1, 10, 0, 0, 250000000));
  EXPECT_EQ(*row->Get<std::string>(1), "UTC");
}

TEST_F(ConnTest, SessionIsUTCWhateverTheConnectionTextAsks) {
  auto conn = Dial(ctx, conninfo() + " options='-c TimeZone=Europe/Berlin'");
  ASSERT_TRUE(conn) << conn.error().Message();
  auto row = (*conn)->QueryRow(ctx, "SELECT current_setting('TimeZone'), '2024-01-01 00:00:00'::timestamptz::text");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(*row->Get<std::string>(0), "UTC");
  EXPECT_EQ(*row->Get<std::string>(1), "2024-01-01 00:00:00+00");
}

TEST_F(ConnTest, JSONBAndArrays) {
  auto doc = json::Parse(R"({"b":[1,2.5,"x<y"],"a":{"nested":true},"n":null})");
  ASSERT_TRUE(doc);
  // PostgreSQL reorders keys: compare the encoder's form, which sorts them.
  auto canon = [](const json::Value& v) {
    json::Writer w;
    w.WriteValue(v);
    return *std::move(w).Finish();
  };
  EXPECT_EQ(canon(RoundTrip<json::Value>(*doc, "jsonb")), canon(*doc));
  EXPECT_EQ(canon(RoundTrip<json::Value>(std::string(R"({"k": "v"})"), "jsonb")), R"({"k":"v"})");

  std::vector<std::string> texts = {"a", "with,comma", "with \"quote\"", "back\\slash", "", "NULL", "{brace}"};
  EXPECT_EQ(RoundTrip<std::vector<std::string>>(texts, "text[]"), texts);
  std::vector<std::optional<int64_t>> ints = {1, std::nullopt, -3};
  EXPECT_EQ(RoundTrip<std::vector<std::optional<int64_t>>>(ints, "bigint[]"), ints);
  std::vector<UUID> ids = {UUID::MustNewRandom(), UUID::MustNewRandom()};
  EXPECT_EQ(RoundTrip<std::vector<UUID>>(ids, "uuid[]"), ids);
  EXPECT_EQ(RoundTrip<std::vector<std::string>>(std::vector<std::string>{}, "text[]"), std::vector<std::string>{});
}

TEST_F(ConnTest, NullGoesOnlyIntoOptional) {
  auto row = pool->QueryRow(ctx, "SELECT $1::uuid, $2::timestamptz, $3::text, $4::bigint", std::optional<UUID>(),
                            std::optional<Time>(), nullptr, std::nullopt);
  ASSERT_TRUE(row) << row.error().Message();
  std::optional<UUID> id = UUID::MustNewRandom();
  std::optional<Time> t = Now();
  std::optional<std::string> s = "x";
  std::optional<int64_t> n = 1;
  ASSERT_TRUE(row->Scan(id, t, s, n));
  EXPECT_FALSE(id || t || s || n);

  auto err = row->Get<std::string>(2);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().Message().find("NULL"), std::string::npos) << err.error().Message();
  // A present optional is sent as its value.
  EXPECT_EQ(RoundTrip<std::optional<int64_t>>(std::optional<int64_t>(7), "bigint"), std::optional<int64_t>(7));
}

TEST_F(ConnTest, ScanChecksCountAndTypes) {
  auto row = pool->QueryRow(ctx, "SELECT 'abc'::text, 1::int");
  ASSERT_TRUE(row);
  int64_t a = 0, b = 0;
  std::string s;
  EXPECT_FALSE(row->Scan(s));          // too few destinations
  EXPECT_FALSE(row->Scan(a, b));       // text into an integer
  EXPECT_TRUE(row->Scan(s, b));
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(b, 1);
  EXPECT_FALSE(row->Get<int16_t>(0));
  auto big = pool->QueryRow(ctx, "SELECT 3000000000::bigint");
  EXPECT_FALSE(big->Get<int32_t>(0)) << "out of range for int32";
}

TEST_F(ConnTest, TextWithNulByteIsRefusedNotTruncated) {
  auto r = pool->QueryRow(ctx, "SELECT $1::text", std::string("ab\0cd", 5));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("NUL"), std::string::npos);
  EXPECT_TRUE(r.error().Is(ErrNulInText));
  // Inside an array as well, so that callers can tell the refusal from a failed statement.
  auto list = pool->Exec(ctx, "SELECT $1::text[]", std::vector<std::string>{"a", std::string("b\0", 2)});
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Is(ErrNulInText)) << list.error().Message();
}

TEST_F(ConnTest, ErrorsCarrySQLStateAndConstraint) {
  ASSERT_TRUE(pool->Exec(ctx, "CREATE TABLE people (id bigint PRIMARY KEY, email text CONSTRAINT people_email_key UNIQUE)"));
  auto ins = pool->Exec(ctx, "INSERT INTO people (id, email) VALUES ($1, $2), ($3, $4)", 1, "a@x", 2, "b@x");
  ASSERT_TRUE(ins) << ins.error().Message();
  EXPECT_EQ(*ins, 2);

  auto dup = pool->Exec(ctx, "INSERT INTO people (id, email) VALUES ($1, $2)", 3, "a@x");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
  EXPECT_FALSE(IsDatabaseUnavailable(dup.error()));
  const auto* pe = dup.error().As<DatabaseError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->sqlstate, "23505");
  EXPECT_EQ(pe->constraint, "people_email_key");
  EXPECT_EQ(pe->table, "people");
  EXPECT_NE(dup.error().Message().find("(SQLSTATE 23505)"), std::string::npos) << dup.error().Message();
  // Wrapped, it is still recognised.
  EXPECT_TRUE(IsUniqueViolation(Errorf("benutzer konnte nicht angelegt werden: {}", dup.error())));

  auto syntax = pool->Exec(ctx, "SELEKT 1");
  ASSERT_FALSE(syntax);
  EXPECT_FALSE(IsUniqueViolation(syntax.error()));
  EXPECT_EQ(syntax.error().As<DatabaseError>()->sqlstate, "42601");

  auto upd = pool->Exec(ctx, "UPDATE people SET email = email || '.de' WHERE id >= $1", 1);
  ASSERT_TRUE(upd);
  EXPECT_EQ(*upd, 2);
  auto none = pool->QueryRow(ctx, "SELECT id FROM people WHERE id = $1", 99);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoRows));
}

TEST_F(ConnTest, TransactionRollsBackUnlessCommitted) {
  ASSERT_TRUE(pool->Exec(ctx, "CREATE TABLE t (v int)"));
  auto count = [&] { return *pool->QueryRow(ctx, "SELECT count(*) FROM t")->Get<int64_t>(0); };
  {
    auto tx = pool->Begin(ctx);
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO t VALUES ($1)", 1));
  }  // dropped without Commit
  EXPECT_EQ(count(), 0);
  {
    auto tx = pool->Begin(ctx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO t VALUES ($1)", 2));
    ASSERT_TRUE(tx->Commit(ctx));
    EXPECT_TRUE(tx->Commit(ctx).error().Is(ErrTxClosed));
  }
  EXPECT_EQ(count(), 1);
  {
    // A statement failed inside: COMMIT becomes a rollback and must not read as success.
    auto tx = pool->Begin(ctx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO t VALUES ($1)", 3));
    EXPECT_FALSE(tx->Exec(ctx, "INSERT INTO t VALUES ('not a number')"));
    auto st = tx->Commit(ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrTxCommitRollback));
  }
  EXPECT_EQ(count(), 1);
  {
    auto tx = pool->Begin(ctx, TxOptions{.iso_level = IsoLevel::kSerializable, .read_only = true});
    ASSERT_TRUE(tx);
    auto iso = tx->QueryRow(ctx, "SELECT current_setting('transaction_isolation')");
    EXPECT_EQ(*iso->Get<std::string>(0), "serializable");
    EXPECT_FALSE(tx->Exec(ctx, "INSERT INTO t VALUES (4)"));
    EXPECT_TRUE(tx->Rollback(ctx));
  }
  // Every connection came back clean and idle.
  auto stat = pool->Stat();
  EXPECT_EQ(stat.acquired, 0);
}

TEST_F(ConnTest, TransactionsAndStatementsAbortedAsTransientRunAgainWhole) {
  ASSERT_TRUE(pool->Exec(ctx, "CREATE TABLE t (k int PRIMARY KEY, v int NOT NULL)"));
  ASSERT_TRUE(pool->Exec(ctx, "INSERT INTO t VALUES (1, 0), (2, 0)"));
  {
    // Two writers take the same two rows in opposite orders and meet: the server aborts one as a
    // deadlock, which runs again from its start; both writes land, each once.
    std::latch firstRowsTaken(2);
    std::atomic<int> runs{0};
    auto writer = [&](int first, int second) {
      bool waited = false;
      return pool->InTx(ctx, [&](Tx& tx) -> Status {
        ++runs;
        VANTREL_TRY(tx.Exec(ctx, "SET LOCAL deadlock_timeout = '20ms'"));
        VANTREL_TRY(tx.Exec(ctx, "UPDATE t SET v = v + 1 WHERE k = $1", first));
        if (!waited) {
          waited = true;
          firstRowsTaken.arrive_and_wait();
        }
        VANTREL_TRY(tx.Exec(ctx, "UPDATE t SET v = v + 1 WHERE k = $1", second));
        return Ok();
      });
    };
    Status a = Ok(), b = Ok();
    {
      std::jthread one([&] { a = writer(1, 2); });
      std::jthread two([&] { b = writer(2, 1); });
    }
    EXPECT_TRUE(a) << a.error().Message();
    EXPECT_TRUE(b) << b.error().Message();
    EXPECT_EQ(runs.load(), 3);
    auto sum = pool->QueryRow(ctx, "SELECT sum(v) FILTER (WHERE k = 1), sum(v) FILTER (WHERE k = 2) FROM t");
    int64_t one = 0, two = 0;
    ASSERT_TRUE(sum && sum->Scan(one, two));
    EXPECT_EQ(one, 2);
    EXPECT_EQ(two, 2);
  }
  // An abort that a sequence counts (it outlives the rollback): the first n runs fail with code.
  ASSERT_TRUE(pool->Exec(ctx, "CREATE SEQUENCE aborts"));
  ASSERT_TRUE(pool->Exec(ctx, R"sql(
CREATE FUNCTION abort_first(n bigint, code text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  IF nextval('aborts') <= n THEN RAISE EXCEPTION 'aborted on purpose' USING ERRCODE = code; END IF;
END $$)sql"));
  struct Case {
    const char* name;
    int64_t aborts;
    const char* code;
    int wantRuns;
    bool wantOk;
  };
  const Case cases[] = {
      {"deadlock, then through", 1, "40P01", 2, true},
      {"serialization failure twice, then through", 2, "40001", 3, true},
      {"aborted on every run: bounded", 100, "40001", kTransientAbortAttempts, false},
      {"another error: not run again", 1, "23505", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pool->Exec(ctx, "SELECT setval('aborts', 1, false)"));
    ASSERT_TRUE(pool->Exec(ctx, "UPDATE t SET v = 0"));
    int runs = 0;
    Status st = pool->InTx(ctx, [&](Tx& tx) -> Status {
      ++runs;
      VANTREL_TRY(tx.Exec(ctx, "UPDATE t SET v = v + 1 WHERE k = 1"));
      VANTREL_TRY(tx.Exec(ctx, "SELECT abort_first($1, $2)", c.aborts, c.code));
      return Ok();
    });
    EXPECT_EQ(runs, c.wantRuns);
    EXPECT_EQ(static_cast<bool>(st), c.wantOk);
    if (!st) {
      EXPECT_EQ(IsTransientAbort(st.error()), std::string_view(c.code).starts_with("40"));
    }
    auto v = pool->QueryRow(ctx, "SELECT v FROM t WHERE k = 1");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->Get<int64_t>(0), c.wantOk ? 1 : 0);  // each run's write rolled back but the last
    // A statement of its own is its own transaction: run again the same way.
    ASSERT_TRUE(pool->Exec(ctx, "SELECT setval('aborts', 1, false)"));
    auto row = pool->QueryRow(ctx, "SELECT abort_first($1, $2), nextval('aborts')", c.aborts, c.code);
    EXPECT_EQ(static_cast<bool>(row), c.wantOk);
    // One number for each aborted run, two for the run that went through.
    if (row) {
      EXPECT_EQ(*row->Get<int64_t>(1), int64_t{c.wantRuns} + 1);
    }
  }
  EXPECT_EQ(pool->Stat().acquired, 0);
}

TEST_F(ConnTest, PreparedStatementsArePreparedOncePerConnectionAndAnswerAsPlainText) {
  ASSERT_TRUE(pool->Exec(ctx, "CREATE TABLE p (k int PRIMARY KEY, v text)"));
  const Prepared insert{"INSERT INTO p VALUES ($1, $2)"};
  const Prepared lookup{"SELECT v FROM p WHERE k = $1"};
  auto conn = pool->Acquire(ctx);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto preparedCount = [&] {
    return *conn->QueryRow(ctx, "SELECT count(*) FROM pg_prepared_statements")->Get<int64_t>(0);
  };
  for (int k = 1; k <= 3; ++k) ASSERT_TRUE(conn->Exec(ctx, insert, k, fmt::format("v{}", k)));
  auto two = conn->QueryRow(ctx, lookup, 2);
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(*two->Get<std::string>(0), "v2");
  EXPECT_TRUE(conn->QueryRow(ctx, lookup, 9).error().Is(ErrNoRows));
  EXPECT_EQ(preparedCount(), 2);
  // A failing run reports as the plain text would; a statement that does not prepare is not kept.
  auto dup = conn->Exec(ctx, insert, 1, "again");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
  EXPECT_FALSE(conn->Query(ctx, Prepared{"SELECT nope FROM p WHERE k = $1"}, 1));
  EXPECT_EQ(preparedCount(), 2);
  // Past the per-connection bound statements still run, unprepared.
  for (size_t i = 0; i < Conn::kMaxPreparedStatements + 3; ++i) {
    auto row = conn->QueryRow(ctx, Prepared{fmt::format("SELECT $1::int + {}", i)}, 1);
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(*row->Get<int64_t>(0), static_cast<int64_t>(i) + 1);
  }
  EXPECT_EQ(preparedCount(), static_cast<int64_t>(Conn::kMaxPreparedStatements));
  conn->Release();

  // In a transaction and through the pool alike.
  {
    auto tx = pool->Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx, insert, 4, "v4"));
    ASSERT_TRUE(tx->Commit(ctx));
  }
  auto four = pool->QueryRow(ctx, lookup, 4);
  ASSERT_TRUE(four) << four.error().Message();
  EXPECT_EQ(*four->Get<std::string>(0), "v4");
}

// Waits (bounded) until the server shows a running statement that contains `needle`.
bool WaitForActiveQuery(Pool& pool, const std::string& needle) {
  return vantrel::testing::WaitUntil([&] {
    auto row = pool.QueryRow(Context::Background(),
                             "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE $1 "
                             "AND pid <> pg_backend_pid()",
                             "%" + needle + "%");
    return row && *row->Get<int64_t>(0) > 0;
  });
}

TEST_F(ConnTest, EndedContextCancelsTheRunningStatement) {
  {
    auto [tctx, cancel] = WithTimeout(ctx, std::chrono::milliseconds(100));
    auto r = pool->Exec(tctx, "SELECT pg_sleep(600) /* deadline */");
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
  }
  {
    auto [cctx, cancel] = WithCancel(ctx);
    std::jthread canceller([&, c = cancel] {
      if (WaitForActiveQuery(*pool, "explicit cancel")) c();
    });
    auto r = pool->Exec(cctx, "SELECT pg_sleep(600) /* explicit cancel */");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
  }
  // The server stopped working on both.
  EXPECT_TRUE(vantrel::testing::WaitUntil([&] {
    auto row = pool->QueryRow(ctx, "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(600)%' "
                                   "AND pid <> pg_backend_pid()");
    return row && *row->Get<int64_t>(0) == 0;
  }));
  // A context that has already ended sends nothing.
  auto [dctx, dcancel] = WithCancel(ctx);
  dcancel();
  EXPECT_TRUE(pool->Exec(dctx, "SELECT 1").error().Is(ErrCanceled));
  EXPECT_TRUE(pool->Ping(ctx));
}

TEST_F(ConnTest, AcquisitionWaitsOnlyAsLongAsTheContext) {
  auto small = NewPool(PoolConfig{.conninfo = conninfo(), .max_conns = 1});
  ASSERT_TRUE(small);
  auto held = (*small)->Acquire(ctx);
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ((*small)->Stat().acquired, 1);
  {
    auto [tctx, cancel] = WithTimeout(ctx, std::chrono::milliseconds(50));
    auto r = (*small)->Exec(tctx, "SELECT 1");
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
  }
  // A waiter gets the connection as soon as it comes back: released once the waiter sleeps.
  const pid_t waiter = ::gettid();
  std::atomic<bool> waiting{false};
  std::jthread releaser([&] {
    EXPECT_TRUE(vantrel::testing::WaitUntil([&] { return waiting && vantrel::testing::ThreadSleeps(waiter); }));
    held->Release();
  });
  waiting = true;
  EXPECT_TRUE((*small)->Exec(ctx, "SELECT 1"));
  releaser.join();
  (*small)->Close();
  EXPECT_TRUE((*small)->Exec(ctx, "SELECT 1").error().Is(ErrPoolClosed));
}

TEST_F(ConnTest, IdleAndDeadConnectionsAreReplaced) {
  auto p = NewPool(PoolConfig{.conninfo = conninfo(), .max_conns = 2, .max_conn_idle_time = std::chrono::milliseconds(1)});
  ASSERT_TRUE(p);
  auto pid = [&](Pool& pl) { return *pl.QueryRow(ctx, "SELECT pg_backend_pid()")->Get<int32_t>(0); };
  const int32_t first = pid(**p);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(pid(**p), first) << "an expired idle connection was reused";

  // A connection the server ended while it sat idle is not handed out.
  int32_t victim = 0;
  {
    auto a = pool->Acquire(ctx);
    ASSERT_TRUE(a);
    victim = *a->QueryRow(ctx, "SELECT pg_backend_pid()")->Get<int32_t>(0);
    {
      auto b = pool->Acquire(ctx);
      ASSERT_TRUE(b);
      ASSERT_TRUE(b->Exec(ctx, "SELECT pg_terminate_backend($1)", victim));
      ASSERT_TRUE(vantrel::testing::WaitUntil([&] {
        auto row = b->QueryRow(ctx, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", victim);
        return row && *row->Get<int64_t>(0) == 0;
      })) << "the terminated backend stayed";
    }
  }  // the dead one goes back last, so it is the next candidate
  auto after = pool->QueryRow(ctx, "SELECT pg_backend_pid()");
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_NE(*after->Get<int32_t>(0), victim);
  (*p)->Close();
}

TEST(DialTest, OwnConnectTimeoutBoundsEveryAttempt) {
  LoopbackPort server(LoopbackPort::kSilent);
  const std::string target = fmt::format("host=127.0.0.1 port={} user=u dbname=d sslmode=disable", server.port());
  const Context ctx = Context::Background();
  // connect_timeout=0 means "wait forever" to libpq; ours still ends the attempt.
  auto r = Dial(ctx, target + " connect_timeout=0", std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsDatabaseUnavailable(r.error())) << r.error().Message();
  EXPECT_NE(r.error().Message().find("timeout"), std::string::npos) << r.error().Message();

  // The context's deadline ends it too, as a context error.
  auto [tctx, cancel] = WithTimeout(ctx, std::chrono::milliseconds(100));
  auto c = Dial(tctx, target);
  cancel();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrDeadlineExceeded)) << c.error().Message();

  // So does the pool's configured time-out.
  auto p = NewPool(PoolConfig{.conninfo = target, .connect_timeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(p);
  auto ping = (*p)->Ping(ctx);
  ASSERT_FALSE(ping);
  EXPECT_TRUE(IsDatabaseUnavailable(ping.error())) << ping.error().Message();
}

TEST(DialTest, RefusedConnectionIsUnavailableAndPasswordStaysOut) {
  LoopbackPort refusing(LoopbackPort::kRefusing);
  const int port = refusing.port();
  auto r = Dial(Context::Background(),
                fmt::format("postgres://u:sehr-geheim@127.0.0.1:{}/d?sslmode=disable", port));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsDatabaseUnavailable(r.error()));
  EXPECT_EQ(r.error().Message().find("sehr-geheim"), std::string::npos) << r.error().Message();

  auto bad = Dial(Context::Background(), "host=x password=sehr-geheim nonsense_key=1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find("sehr-geheim"), std::string::npos) << bad.error().Message();
  EXPECT_FALSE(NewPool(PoolConfig{.conninfo = "postgres://[bad"}));
}

}  // namespace
}  // namespace vantrel::database
