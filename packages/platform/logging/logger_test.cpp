/*
 * Checks the logger's rendered lines byte for byte: JSON and text forms, field order, redaction,
 * quoting, local-time stamps, UTF-8 replacement, one value per key across derived loggers,
 * correlation ids from contexts, level and format parsing, the empty logger, and whole lines under
 * concurrent writers. Every fixture logger is built by Make, so all of them write into one
 * ostringstream and read one fake clock, and each line carries the same instant. Take returns what
 * all of them wrote and clears it. The zone is pinned to UTC before and after each test, so only a
 * test that calls SetZone sees another zone.
 */
#include "logging/logger.h"

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"

namespace vantrel::logging {
namespace {

// Local time is part of the line; pin the zone (POSIX form, no tz database needed).
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetZone("UTC0"); }
  // Resetting in TearDown as well keeps a test that switched zones from leaving that zone to later
  // tests in the same process.
  void TearDown() override { SetZone("UTC0"); }
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    // tzset makes later local-time conversions use the new TZ value; setting the variable alone is
    // not enough.
    tzset();
  }

  // Each call builds a new root logger on the fixture's stream and clock. StreamOutput requires
  // the stream to outlive its loggers, so these loggers must not outlive the fixture.
  Logger Make(std::string_view level, std::string_view format) {
    return New(out_, "vantrel-api", level, format, clock_);
  }
  // Clearing after reading means each expectation sees only the lines written since the previous
  // Take.
  std::string Take() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }

  std::ostringstream out_;
  // 10:00:00.5 UTC, which JSON renders as ".5Z" (trailing zeros dropped) and text as ".500Z"
  // (always three digits).
  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(Time::FromCivil(2024, 5, 1, 10, 0, 0, 500000000));
};

TEST_F(LoggerTest, JsonLineFieldsInOrderWithRedaction) {
  Logger log = Make("info", "json").WithComponent("http").With({Str("token", "abc")});
  log.Info("vantrel-api startet",
           {Str("version", "v1.0.0-rc5"), Int("anzahl", -3), Uint("bytes", 18446744073709551615u),
            Bool("ok", true), Float("anteil", 0.25), Dur("dauer", 30s),
            Timestamp("seit", Time::FromCivil(2024, 1, 2, 3, 4, 5, 60000000)),
            Str("password", "geheim"), Int("API_KEY", 7), Err(Error("verbindung <kaputt>")),
            Err("grund", Error("zeitüberschreitung"))});
  EXPECT_EQ(Take(),
            "{\"time\":\"2024-05-01T10:00:00.5Z\",\"level\":\"INFO\",\"msg\":\"vantrel-api startet\","
            "\"service\":\"vantrel-api\",\"component\":\"http\",\"token\":\"[REDACTED]\","
            "\"version\":\"v1.0.0-rc5\",\"anzahl\":-3,\"bytes\":18446744073709551615,\"ok\":true,"
            "\"anteil\":0.25,\"dauer\":30000000000,\"seit\":\"2024-01-02T03:04:05.06Z\","
            "\"password\":\"[REDACTED]\",\"API_KEY\":\"[REDACTED]\","
            "\"error\":\"verbindung \\u003ckaputt\\u003e\",\"grund\":\"zeitüberschreitung\"}\n");
}

TEST_F(LoggerTest, TextLineQuotingDurationsAndRedaction) {
  // "TEXT" selects the text form in any letter case, and the debug level lets WARN through.
  Logger log = Make("debug", "TEXT").WithComponent("job-loop");
  log.Warn("auftrag fehlgeschlagen",
           {Str("auftrag", "nightly"), Str("leer", ""), Str("pfad", "/a b"), Str("gleich", "a=b"),
            Str("zitat", "sag \"hi\""), Str("zeile", "a\nb"), Str("umlaut", "prüfung"),
            Dur("dauer", 90min), Dur("kurz", 1500ms), Bool("neu", false), Float("rate", 1.5),
            Timestamp("seit", Time::FromCivil(2024, 1, 2, 3, 4, 5)),
            Str("user_recovery_code", "x y"), Err(Error("kaputt"))});
  // Values are quoted only when they are empty or contain a space, '=', '"' or a newline, so the
  // umlaut value stays bare. 90min prints as "1h30m0s", 1500ms as "1.5s", and a whole-second
  // timestamp keeps ".000".
  EXPECT_EQ(Take(),
            "time=2024-05-01T10:00:00.500Z level=WARN msg=\"auftrag fehlgeschlagen\" "
            "service=vantrel-api component=job-loop auftrag=nightly leer=\"\" pfad=\"/a b\" "
            "gleich=\"a=b\" zitat=\"sag \\\"hi\\\"\" zeile=\"a\\nb\" umlaut=prüfung "
            "dauer=1h30m0s kurz=1.5s neu=false rate=1.5 seit=2024-01-02T03:04:05.000Z "
            "user_recovery_code=[REDACTED] error=kaputt\n");
}

TEST_F(LoggerTest, TimeIsWrittenInLocalTimeWithOffset) {
  SetZone("XYZ-2");  // two hours east of UTC
  clock_->Set(Time::FromCivil(2024, 5, 1, 10, 0, 0, 123456789));
  Make("info", "json").Info("a");
  Make("info", "text").Info("b");
  // Both lines are converted to local time: 10:00 UTC becomes 12:00+02:00. JSON keeps all nine
  // digits, while text cuts them to ".123". The two lines appear in the order of the calls.
  EXPECT_EQ(Take(),
            "{\"time\":\"2024-05-01T12:00:00.123456789+02:00\",\"level\":\"INFO\",\"msg\":\"a\","
            "\"service\":\"vantrel-api\"}\n"
            "time=2024-05-01T12:00:00.123+02:00 level=INFO msg=b service=vantrel-api\n");
}

TEST_F(LoggerTest, InvalidUTF8IsWrittenAsReplacementCharacter) {
  // The literal is split because a hex escape takes every following hex digit, and "\xffb" would
  // swallow the 'b'.
  const std::string bad = "a\xff" "b";
  Make("info", "json").Info(bad, {Str(bad, bad)});
  Make("info", "text").Info(bad, {Str(bad, bad)});
  EXPECT_EQ(Take(),
            "{\"time\":\"2024-05-01T10:00:00.5Z\",\"level\":\"INFO\",\"msg\":\"a\\ufffdb\","
            "\"service\":\"vantrel-api\",\"a\\ufffdb\":\"a\\ufffdb\"}\n"
            "time=2024-05-01T10:00:00.500Z level=INFO msg=a\uFFFDb service=vantrel-api "
            "a\uFFFDb=a\uFFFDb\n");
}

TEST_F(LoggerTest, DerivedLoggersLeaveTheirParentUnchanged) {
  Logger root = Make("info", "text");
  Logger a = root.With({Str("x", "1")});
  Logger b = a.With({Str("y", "2")});
  root.Info("r");
  a.Info("a", {Str("z", "3")});
  b.Info("b");
  // The root line carries only service. Logger a's call attribute z stays out of b, which carries
  // x from a followed by its own y.
  EXPECT_EQ(Take(),
            "time=2024-05-01T10:00:00.500Z level=INFO msg=r service=vantrel-api\n"
            "time=2024-05-01T10:00:00.500Z level=INFO msg=a service=vantrel-api x=1 z=3\n"
            "time=2024-05-01T10:00:00.500Z level=INFO msg=b service=vantrel-api x=1 y=2\n");
}

// A component logger handed on to another component (the restore test's logger to the engine),
// a correlation id set twice, or a call attribute named like a derived one: each key once per
// line, with the latest value in the place where the key first came.
TEST_F(LoggerTest, EachKeyAppearsOncePerLine) {
  Context ctx = ContextWithCorrelationID(Context::Background(), "7c4e0b2a-0d5c-4c4e-9a59-1f6f2f9d1e01");
  // Component is set twice, and correlation_id is first added by With as "alt" and then replaced
  // by WithContext. Each replacement keeps the key's first position.
  auto derive = [&](Logger root) {
    return root.WithComponent("restore-test")
        .With({Str("correlation_id", "alt"), Str("pruefung", "p1")})
        .WithContext(ctx)
        .WithComponent("backup-engine");
  };
  Logger json = derive(Make("info", "json"));
  // The call overrides the derived "pruefung" and the root's "service", and gives "anzahl" twice;
  // the later value 2 wins.
  json.Info("chunk gelesen", {Str("pruefung", "p2"), Str("service", "x"), Int("anzahl", 1), Int("anzahl", 2)});
  std::string line = Take();
  auto v = json::Parse(line);
  ASSERT_TRUE(v) << line;
  std::vector<std::string> keys;
  // The order check relies on AsObject yielding members in the order they appear in the line.
  for (const auto& [key, value] : v->AsObject()) keys.push_back(key);
  // "service" stays in the root's slot after msg, and "component" stays ahead of correlation_id
  // because it was added first. "anzahl" appears once.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "service", "component", "correlation_id",
                                            "pruefung", "anzahl"}))
      << line;
  EXPECT_EQ(v->Find("component")->AsString(), "backup-engine");
  EXPECT_EQ(v->Find("correlation_id")->AsString(), "7c4e0b2a-0d5c-4c4e-9a59-1f6f2f9d1e01");
  EXPECT_EQ(v->Find("pruefung")->AsString(), "p2");
  EXPECT_EQ(v->Find("service")->AsString(), "x");
  EXPECT_EQ(v->Find("anzahl")->AsInt64(), 2);

  derive(Make("info", "text")).Info("chunk gelesen", {Str("pruefung", "p2")});
  EXPECT_EQ(Take(),
            "time=2024-05-01T10:00:00.500Z level=INFO msg=\"chunk gelesen\" service=vantrel-api "
            "component=backup-engine correlation_id=7c4e0b2a-0d5c-4c4e-9a59-1f6f2f9d1e01 pruefung=p2\n");

  // The logger it was derived from keeps its own value.
  Logger parent = Make("info", "text").WithComponent("restore-test");
  // WithComponent replaces the value only in the child's own attributes.
  Logger child = parent.WithComponent("backup-engine");
  parent.Info("a");
  child.Info("b");
  EXPECT_EQ(Take(),
            "time=2024-05-01T10:00:00.500Z level=INFO msg=a service=vantrel-api component=restore-test\n"
            "time=2024-05-01T10:00:00.500Z level=INFO msg=b service=vantrel-api component=backup-engine\n");
}

TEST_F(LoggerTest, WithContextAddsOnlyANonEmptyCorrelationID) {
  Logger log = Make("info", "text");
  Context bg = Context::Background();
  log.WithContext(bg).Info("ohne");
  // An empty stored id counts as no id, so no correlation_id is added.
  log.WithContext(ContextWithCorrelationID(bg, "")).Info("leer");
  Context ctx = ContextWithCorrelationID(bg, "7c4e0b2a-0d5c-4c4e-9a59-1f6f2f9d1e01");
  // The cancellable child still exposes the parent's id, both before cancel and, as the last check
  // shows, after it.
  auto [child, cancel] = WithCancel(ctx);
  log.WithContext(child).Info("mit");
  cancel();
  EXPECT_EQ(Take(),
            "time=2024-05-01T10:00:00.500Z level=INFO msg=ohne service=vantrel-api\n"
            "time=2024-05-01T10:00:00.500Z level=INFO msg=leer service=vantrel-api\n"
            "time=2024-05-01T10:00:00.500Z level=INFO msg=mit service=vantrel-api "
            "correlation_id=7c4e0b2a-0d5c-4c4e-9a59-1f6f2f9d1e01\n");
  EXPECT_FALSE(CorrelationIDFromContext(ContextWithCorrelationID(bg, "")));
  EXPECT_EQ(CorrelationIDFromContext(child), "7c4e0b2a-0d5c-4c4e-9a59-1f6f2f9d1e01");
}

TEST_F(LoggerTest, LevelAndFormatTexts) {
  struct Case {
    const char* level;
    Level want;
  };
  // Level texts are trimmed and matched in any letter case. An unknown or empty text falls back to
  // INFO.
  for (const Case& c : {Case{" WARN ", Level::kWarn}, Case{"debug", Level::kDebug},
                        Case{"Error", Level::kError}, Case{"info", Level::kInfo},
                        Case{"verbose", Level::kInfo}, Case{"", Level::kInfo}}) {
    EXPECT_EQ(ParseLevel(c.level), c.want) << c.level;
  }
  EXPECT_EQ(ParseFormat("TEXT"), Format::kText);
  EXPECT_EQ(ParseFormat("yaml"), Format::kJSON);
  EXPECT_EQ(ParseFormat(""), Format::kJSON);

  Logger warn = Make(" WARN ", "json");
  warn.Debug("d");
  warn.Info("i");
  // A WARN logger drops Debug and Info completely; nothing reaches the stream.
  EXPECT_EQ(Take(), "");
  warn.Error("e");
  EXPECT_NE(Take().find("\"level\":\"ERROR\",\"msg\":\"e\""), std::string::npos);

  // A default-constructed logger reports every level as disabled, and loggers derived from it also
  // write nothing without failing.
  Logger nothing;  // writes nowhere, never fails
  EXPECT_FALSE(nothing.Enabled(Level::kError));
  nothing.WithComponent("x").Error("e");
}

TEST(IsSecretFieldNameTest, MatchesFragmentsAnywhereInAnyCase) {
  // Each key only has to contain a secret-like word somewhere, in any letter case, as in
  // "secret_store_version" or "access_token_ttl".
  for (const char* key :
       {"password", "API_KEY", "user_recovery_code", "secret_store_version", "dsn", "postgres_DSN",
        "access_token_ttl", "Authorization", "db_password_file", "smtp_passwort", "credentials",
        "apikey", "private_key", "privatekey", "encryption_key", "passphrase", "connection_string"}) {
    EXPECT_TRUE(IsSecretFieldName(key)) << key;
  }
  // "pass" and "key" on their own do not count, while longer forms such as "apikey" and
  // "private_key" above do.
  for (const char* key : {"user", "grund", "error", "time", "level", "msg", "pass", "key"}) {
    EXPECT_FALSE(IsSecretFieldName(key)) << key;
  }
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  Logger log = Make("info", "json");
  // 8 threads × 200 lines = 1600 lines expected.
  constexpr int kThreads = 8, kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          // The 300-character filler makes each line several hundred bytes long, so a line written
          // in pieces would show up as a broken line.
          log.Info("zeile", {Int("thread", t), Int("i", i), Str("fuell", std::string(300, 'x'))});
        }
      });
    }
  }
  std::istringstream in(Take());
  std::string line;
  int count = 0;
  // Every line must parse as JSON and the count must be exactly 1600; a mixed line would fail to
  // parse or change the count.
  while (std::getline(in, line)) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v) << line;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace vantrel::logging
