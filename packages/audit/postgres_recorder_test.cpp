/*
 * Integration tests that run PostgresRecorder against a live PostgreSQL database provided by the
 * DatabaseTest harness. SetUp gives each test a fresh pool and recorder, and the recorder's logger
 * writes JSON lines into log_, so tests can check warnings and errors as well as returned values.
 * Stored events are compared through the codec of recorder_json.h, which checks both the values
 * and which keys are left out when empty. Rows the recorder cannot write, such as chosen creation
 * times or details that are not an object, are inserted directly with SQL through the same pool.
 */
#include "audit/postgres_recorder.h"

#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "audit/recorder_json.h"
#include "testing/pg_harness.h"

namespace vantrel::audit {
namespace {

class PostgresRecorderTest : public vantrel::testing::DatabaseTest {
 protected:
  // When the harness skips or fails, SetUp returns before a pool exists, so pool_ and recorder_
  // stay null; TearDown checks pool_ for that reason.
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto pool = database::NewPool(database::PoolConfig{.conninfo = conninfo()});
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    pool_ = *pool;
    // The service name, level "info" and JSON format given here appear verbatim in the log lines
    // the tests search for, so changing any of them breaks those assertions.
    recorder_ = NewPostgresRecorder(pool_, logging::New(log_, "vantrel-api", "info", "json"));
  }
  void TearDown() override {
    // Closes the pool before the harness tears the database down; a skipped test never built one.
    if (pool_) pool_->Close();
    DatabaseTest::TearDown();
  }

  // Events with a chosen creation time, written past the recorder.
  void InsertAt(const std::string& action, const std::string& created_at,
                const std::string& details = "") {
    // Writes straight to audit_events so created_at can be chosen; an empty details string becomes
    // an absent optional and so a NULL column, and the result is always 'success'.
    auto r = pool_->Exec(ctx_,
                         "INSERT INTO audit_events (action, result, details, created_at) "
                         "VALUES ($1, 'success', $2, $3)",
                         action, details.empty() ? std::optional<std::string>() : details, created_at);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  // Uses EXPECT rather than ASSERT because the helper returns a value; on a failed query it
  // records the failure and returns an empty list, which the callers' size checks then catch.
  std::vector<StoredEvent> List(Filter f) {
    auto r = recorder_->Query(ctx_, f);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (!r) return {};
    return r->first;
  }

  static std::string ToJSON(const StoredEvent& ev) { return json::Encode(ev).value(); }

  Context ctx_ = Context::Background();
  std::ostringstream log_;
  std::shared_ptr<database::Pool> pool_;
  std::shared_ptr<PostgresRecorder> recorder_;
};

// user_id appears as null because its field has no OmitEmpty, and the details keys come out
// sorted, "anzahl" before "name", because Details is a std::map.
TEST_F(PostgresRecorderTest, RecordedEventIsListedWithEveryField) {
  const UUID entity = UUID::MustNewRandom();
  const std::string correlation = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  ASSERT_TRUE(recorder_->Record(ctx_, Event{.ActorUsername = "admin",
                                            .Action = "BACKUP_JOB_CREATED",
                                            .EntityType = "backup_job",
                                            .EntityID = entity,
                                            .Result = std::string(ResultSuccess),
                                            .IPAddress = "192.0.2.7",
                                            .UserAgent = "curl/8.0",
                                            .Details = {{"name", "nacht"}, {"anzahl", 3}},
                                            .CorrelationID = correlation}));
  auto events = List({.Page = 1, .PageSize = 10});
  ASSERT_EQ(events.size(), 1u);
  const StoredEvent& ev = events[0];
  // An offset of 0 shows the creation time is read back in UTC.
  EXPECT_EQ(ev.CreatedAt.Offset(), 0);
  std::string created = json::Encode(ev.CreatedAt).value();
  EXPECT_EQ(ToJSON(ev),
            fmt::format("{{\"id\":\"{}\",\"user_id\":null,\"actor_username\":\"admin\","
                        "\"action\":\"BACKUP_JOB_CREATED\",\"entity_type\":\"backup_job\","
                        "\"entity_id\":\"{}\",\"result\":\"success\",\"ip_address\":\"192.0.2.7\","
                        "\"user_agent\":\"curl/8.0\",\"details\":{{\"anzahl\":3,\"name\":\"nacht\"}},"
                        "\"correlation_id\":\"{}\",\"created_at\":{}}}",
                        ev.ID.String(), entity.String(), correlation, created));
}

// Each case gives one optional value the recorder cannot use and expects the row to hold NULL in
// every optional column, including actor_username, which no case sets.
TEST_F(PostgresRecorderTest, UnusableOptionalValuesAreStoredAsNull) {
  struct Case {
    const char* name;
    Event event;
  };
  const Case cases[] = {
      {"nil user id", {.UserID = UUID(), .Action = "A", .Result = "failure"}},
      {"word as address", {.Action = "A", .Result = "failure", .IPAddress = "localhost"}},
      {"address with zone", {.Action = "A", .Result = "failure", .IPAddress = "fe80::1%eth0"}},
      {"empty details map", {.Action = "A", .Result = "failure", .Details = {}}},
      {"correlation id not a uuid", {.Action = "A", .Result = "failure", .CorrelationID = "abc"}},
      {"nil entity id", {.Action = "A", .EntityID = UUID(), .Result = "failure"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Truncating per case keeps List at exactly one row, the one this case wrote.
    ASSERT_TRUE(pool_->Exec(ctx_, "TRUNCATE audit_events").has_value());
    ASSERT_TRUE(recorder_->Record(ctx_, c.event));
    auto events = List({.Page = 1, .PageSize = 10});
    ASSERT_EQ(events.size(), 1u);
    // actor_username stays in the JSON as "" and user_id as null since neither field is OmitEmpty;
    // every OmitEmpty key must be absent.
    EXPECT_EQ(ToJSON(events[0]),
              fmt::format("{{\"id\":\"{}\",\"user_id\":null,\"actor_username\":\"\",\"action\":\"A\","
                          "\"result\":\"failure\",\"created_at\":{}}}",
                          events[0].ID.String(), json::Encode(events[0].CreatedAt).value()));
    // The JSON alone cannot tell NULL from an empty value, so this count checks the columns
    // themselves.
    auto nulls = pool_->QueryRow(
        ctx_, "SELECT count(*) FROM audit_events WHERE user_id IS NULL AND actor_username IS NULL "
              "AND entity_type IS NULL AND entity_id IS NULL AND ip_address IS NULL "
              "AND user_agent IS NULL AND details IS NULL AND correlation_id IS NULL");
    ASSERT_TRUE(nulls.has_value()) << nulls.error().Message();
    EXPECT_EQ(nulls->Get<int64_t>(0).value(), 1);
  }
}

TEST_F(PostgresRecorderTest, AddressesAreListedAsRecorded) {
  // One IPv4 and one IPv6 address; each must come back as the same text, without a prefix length.
  for (const char* addr : {"203.0.113.9", "2001:db8::1"}) {
    ASSERT_TRUE(pool_->Exec(ctx_, "TRUNCATE audit_events").has_value());
    ASSERT_TRUE(recorder_->Record(ctx_, {.Action = "LOGIN", .Result = "success", .IPAddress = addr}));
    auto events = List({.Page = 1, .PageSize = 10});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].IPAddress, addr);
  }
}

// A NaN has no JSON form, so encoding the details fails; the event must still be stored, with
// empty details, and a warning naming the action must be logged.
TEST_F(PostgresRecorderTest, DetailsThatCannotBeEncodedAreLeftOutAndTheEventKept) {
  ASSERT_TRUE(recorder_->Record(
      ctx_, {.Action = "REPORT_GENERATED",
             .Result = "success",
             .Details = {{"wert", std::numeric_limits<double>::quiet_NaN()}}}));
  auto events = List({.Page = 1, .PageSize = 10});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].Details.empty());
  EXPECT_NE(log_.str().find("\"level\":\"WARN\",\"msg\":\"auditdetails konnten nicht serialisiert "
                            "werden\",\"service\":\"vantrel-api\",\"component\":\"audit\","
                            "\"action\":\"REPORT_GENERATED\""),
            std::string::npos)
      << log_.str();
}

TEST_F(PostgresRecorderTest, RefusedEventIsLoggedAndReturned) {
  // "vielleicht" is none of the three allowed results, so the database's check constraint refuses
  // the insert; the error must carry the constraint name and the log line must carry action,
  // result and actor.
  Status st = recorder_->Record(ctx_, {.ActorUsername = "eva", .Action = "LOGIN", .Result = "vielleicht"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("das auditereignis konnte nicht gespeichert werden: "))
      << st.error().Message();
  EXPECT_NE(st.error().Message().find("audit_events_result_valid"), std::string::npos);
  EXPECT_NE(log_.str().find("\"level\":\"ERROR\",\"msg\":\"auditereignis konnte nicht gespeichert "
                            "werden\",\"service\":\"vantrel-api\",\"component\":\"audit\","
                            "\"action\":\"LOGIN\",\"result\":\"vielleicht\",\"actor\":\"eva\",\"error\":"),
            std::string::npos)
      << log_.str();
  // A refused insert leaves no row behind.
  EXPECT_TRUE(List({.Page = 1, .PageSize = 10}).empty());
}

TEST_F(PostgresRecorderTest, PagesAreNewestFirstAndCountEveryMatch) {
  // Five events a day apart at noon UTC, E1 oldest. Newest first with size 2, page 1 is E5, E4 and
  // page 2 is E3, E2, while the count covers all five.
  for (int i = 1; i <= 5; ++i) InsertAt(fmt::format("E{}", i), fmt::format("2024-03-0{} 12:00:00Z", i));
  auto page = recorder_->Query(ctx_, {.Page = 2, .PageSize = 2});
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  EXPECT_EQ(page->second, 5);
  ASSERT_EQ(page->first.size(), 2u);
  EXPECT_EQ(page->first[0].Action, "E3");
  EXPECT_EQ(page->first[1].Action, "E2");

  // So far out that the offset overflows: an empty page, not a database error.
  auto far = recorder_->Query(ctx_, {.Page = std::numeric_limits<int64_t>::max(), .PageSize = 200});
  ASSERT_TRUE(far.has_value()) << far.error().Message();
  EXPECT_TRUE(far->first.empty());
  // The total is still counted when the page itself is empty.
  EXPECT_EQ(far->second, 5);
}

TEST_F(PostgresRecorderTest, FiltersMatchExactlyAndTimesInclusively) {
  for (int i = 1; i <= 5; ++i) InsertAt(fmt::format("E{}", i), fmt::format("2024-03-0{} 12:00:00Z", i));
  const UUID user = UUID::MustNewRandom();
  // The account is inserted directly so that the event recorded next carries the id of an existing
  // user.
  ASSERT_TRUE(pool_->Exec(ctx_,
                          "INSERT INTO users (id, username, email, password_hash) "
                          "VALUES ($1, 'ute', 'ute@example.org', 'x')",
                          user).has_value());
  // A second "E2", recorded now and so newer than every inserted row, with result "denied".
  ASSERT_TRUE(recorder_->Record(ctx_, {.UserID = user, .Action = "E2", .Result = "denied"}));

  auto actions = [](const std::vector<StoredEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Action);
    return out;
  };
  const Time march3 = Time::FromCivil(2024, 3, 3, 12);
  using V = std::vector<std::string>;
  // From is inclusive, so E3, stamped exactly at march3, is kept; the recorded E2 is the newest
  // and leads.
  EXPECT_EQ(actions(List({.From = march3, .Page = 1, .PageSize = 10})), (V{"E2", "E5", "E4", "E3"}));
  // With From and To both at march3 only E3 matches, which shows both bounds are inclusive.
  EXPECT_EQ(actions(List({.From = march3, .To = march3, .Page = 1, .PageSize = 10})), (V{"E3"}));
  EXPECT_EQ(actions(List({.Action = "E2", .Page = 1, .PageSize = 10})), (V{"E2", "E2"}));
  EXPECT_EQ(actions(List({.Action = "E2", .Result = "denied", .Page = 1, .PageSize = 10})), (V{"E2"}));
  EXPECT_EQ(actions(List({.UserID = user, .Page = 1, .PageSize = 10})), (V{"E2"}));
  // Action matches case-sensitively: "e2" finds nothing.
  EXPECT_EQ(actions(List({.Action = "e2", .Page = 1, .PageSize = 10})), V{});
}

TEST_F(PostgresRecorderTest, StoredDetailsThatAreNoObjectShowANote) {
  // The details column holds a JSON array, which cannot be read into the Details map.
  InsertAt("E1", "2024-03-01 12:00:00Z", "[1, 2]");
  auto events = List({.Page = 1, .PageSize = 10});
  ASSERT_EQ(events.size(), 1u);
  // Instead of failing the query, the event is shown with a single "_hinweis" entry holding a
  // fixed note.
  EXPECT_NE(ToJSON(events[0]).find(
                "\"details\":{\"_hinweis\":\"Die Zusatzangaben konnten nicht gelesen werden.\"}"),
            std::string::npos);
}

}  // namespace
}  // namespace vantrel::audit
