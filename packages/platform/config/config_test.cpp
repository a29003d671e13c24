#include "config/config.h"

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace vantrel::config {
namespace {

// Key bytes 0..31 and 32..63.
constexpr const char* kKey1 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kKey2 = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";

using Env = std::map<std::string, std::string>;

// The smallest environment that loads. Keys are given without the VANTREL_ prefix; an empty
// value in an override unsets the variable.
Result<Config> LoadWith(const Env& overrides) {
  Env env = {{"DB_NAME", "vantrel"}, {"DB_USER", "vantrel"}, {"DB_PASSWORD", "geheim"},
             {"ENCRYPTION_KEYS", std::string("v1:") + kKey1}};
  for (const auto& [k, v] : overrides) env[k] = v;
  return Load("vantrel-api", [&](const std::string& name) -> std::string {
    EXPECT_TRUE(name.starts_with("VANTREL_")) << name;
    auto it = env.find(name.substr(8));
    return it == env.end() ? "" : it->second;
  });
}

std::string ProblemsOf(const Env& overrides) {
  auto r = LoadWith(overrides);
  if (r) return "(geladen)";
  return r.error().Message();
}

TEST(LoadTest, MinimalEnvironmentGivesEveryDefault) {
  auto r = LoadWith({});
  ASSERT_TRUE(r) << r.error().Message();
  const Config& c = *r;
  EXPECT_EQ(c.Environment.String(), "development");
  EXPECT_FALSE(c.Environment.IsProduction());
  EXPECT_EQ(c.ServiceName, "vantrel-api");

  EXPECT_EQ(c.Database.Host, "127.0.0.1");
  EXPECT_EQ(c.Database.Port, 5432);
  EXPECT_EQ(c.Database.Name, "vantrel");
  EXPECT_EQ(c.Database.User, "vantrel");
  EXPECT_EQ(c.Database.SSLMode, "prefer");
  EXPECT_EQ(c.Database.MaxOpenConnections, 20);
  EXPECT_EQ(c.Database.ConnectTimeout, 10s);
  EXPECT_EQ(c.Database.MaxConnectionIdleTime, 5min);
  EXPECT_EQ(c.Database.ConnectionString(),
            "postgres://vantrel:geheim@127.0.0.1:5432/vantrel?connect_timeout=10&sslmode=prefer");

  EXPECT_EQ(c.HTTP.ListenAddress, "127.0.0.1:8080");
  EXPECT_EQ(c.HTTP.ReadHeaderTimeout, 10s);
  EXPECT_EQ(c.HTTP.ReadTimeout, 30s);
  EXPECT_EQ(c.HTTP.WriteTimeout, 60s);
  EXPECT_EQ(c.HTTP.IdleTimeout, 120s);
  EXPECT_EQ(c.HTTP.ShutdownTimeout, 20s);
  EXPECT_EQ(c.HTTP.MaxRequestBodyBytes, 1048576);
  EXPECT_TRUE(c.HTTP.AllowedOrigins.empty());
  EXPECT_EQ(c.HTTP.RequestsPerMinute, 600);
  EXPECT_EQ(c.HTTP.TLSCertificateFile, "");
  EXPECT_EQ(c.HTTP.TLSPrivateKeyFile, "");

  EXPECT_EQ(c.Logging.Level, "info");
  EXPECT_EQ(c.Logging.Format, "text");

  EXPECT_EQ(c.Auth.AccessTokenTTL, 15min);
  EXPECT_EQ(c.Auth.RefreshTokenTTL, 12h);
  EXPECT_EQ(c.Auth.MFAChallengeTTL, 5min);
  EXPECT_EQ(c.Auth.MaxFailedLoginAttempts, 5);
  EXPECT_EQ(c.Auth.LockoutDuration, 15min);
  EXPECT_EQ(c.Auth.MaxMFAAttempts, 5);
  EXPECT_TRUE(c.Auth.RequireMFAForPrivilegedUsers);

  EXPECT_EQ(c.Encryption.CurrentKeyVersion, "v1");
  ASSERT_EQ(c.Encryption.KeysByVersion().size(), 1u);
  const std::string& key = c.Encryption.KeysByVersion().at("v1");
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key[0], 0);
  EXPECT_EQ(key[31], 31);

  EXPECT_FALSE(c.Hardening.AllowInternalNotificationTargets);
  EXPECT_TRUE(c.Hardening.RestoreAllowedRoots.empty());

  EXPECT_EQ(c.Loops.TickInterval, Duration{});  // each loop's own default
  EXPECT_EQ(c.Loops.HeartbeatInterval, Duration{});
  EXPECT_EQ(c.Scheduler.StaleTimeout, 5min);
}

// Values that load, with what they must give.
TEST(LoadTest, AcceptedValues) {
  struct Case {
    const char* name;
    Env env;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"production with blanks and capitals", {{"ENV", "  Production "}},
       [](const Config& c) {
         EXPECT_EQ(c.Environment.String(), "production");
         EXPECT_TRUE(c.Environment.IsProduction());
         EXPECT_EQ(c.Logging.Format, "json");
       }},
      {"test environment logs json", {{"ENV", "test"}},
       [](const Config& c) { EXPECT_EQ(c.Logging.Format, "json"); }},
      {"blanks only take the default", {{"DB_PORT", "   "}, {"HTTP_READ_TIMEOUT", " \t"}, {"LOG_LEVEL", " "}},
       [](const Config& c) {
         EXPECT_EQ(c.Database.Port, 5432);
         EXPECT_EQ(c.HTTP.ReadTimeout, 30s);
         EXPECT_EQ(c.Logging.Level, "info");
       }},
      {"password of blanks is taken as set", {{"DB_PASSWORD", "  "}},
       [](const Config& c) {
         EXPECT_EQ(c.Database.ConnectionString(),
                   "postgres://vantrel:%20%20@127.0.0.1:5432/vantrel?connect_timeout=10&sslmode=prefer");
       }},
      {"password not trimmed", {{"DB_PASSWORD", " a b "}},
       [](const Config& c) {
         EXPECT_NE(c.Database.ConnectionString().find(":%20a%20b%20@"), std::string::npos);
       }},
      {"bool on keeps the default", {{"AUTH_REQUIRE_MFA_FOR_PRIVILEGED_USERS", "on"}},
       [](const Config& c) { EXPECT_TRUE(c.Auth.RequireMFAForPrivilegedUsers); }},
      {"bool Nein", {{"AUTH_REQUIRE_MFA_FOR_PRIVILEGED_USERS", "Nein"}},
       [](const Config& c) { EXPECT_FALSE(c.Auth.RequireMFAForPrivilegedUsers); }},
      {"bool ja switches the guard off", {{"ALLOW_INTERNAL_NOTIFICATION_TARGETS", " JA "}},
       [](const Config& c) { EXPECT_TRUE(c.Hardening.AllowInternalNotificationTargets); }},
      {"loop pace", {{"LOOP_TICK_INTERVAL", "1s"}, {"LOOP_HEARTBEAT_INTERVAL", "500ms"}},
       [](const Config& c) {
         EXPECT_EQ(c.Loops.TickInterval, 1s);
         EXPECT_EQ(c.Loops.HeartbeatInterval, 500ms);
       }},
      {"heartbeat at a third of the verifications' limit", {{"LOOP_HEARTBEAT_INTERVAL", "10m"}, {"SCHEDULER_STALE_TIMEOUT", "1h"}},
       [](const Config& c) { EXPECT_EQ(c.Loops.HeartbeatInterval, 10min); }},
      {"equal TTLs", {{"AUTH_ACCESS_TOKEN_TTL", "12h"}},
       [](const Config& c) { EXPECT_EQ(c.Auth.AccessTokenTTL, 12h); }},
      {"duration forms", {{"HTTP_IDLE_TIMEOUT", "1h30m"}, {"HTTP_WRITE_TIMEOUT", "1.5s"}, {"AUTH_LOCKOUT_DURATION", "+300ms"}},
       [](const Config& c) {
         EXPECT_EQ(c.HTTP.IdleTimeout, 90min);
         EXPECT_EQ(c.HTTP.WriteTimeout, 1500ms);
         EXPECT_EQ(c.Auth.LockoutDuration, 300ms);
       }},
      {"integer with plus sign", {{"HTTP_REQUESTS_PER_MINUTE", "+42"}, {"DB_PORT", "99999"}},
       [](const Config& c) {
         EXPECT_EQ(c.HTTP.RequestsPerMinute, 42);
         EXPECT_EQ(c.Database.Port, 99999);
       }},
      {"pool size beyond 32 bits is limited", {{"DB_MAX_OPEN_CONNECTIONS", "4294967297"}},
       [](const Config& c) { EXPECT_EQ(c.Database.MaxOpenConnections, 2147483647); }},
      {"ssl mode require", {{"DB_SSLMODE", "require"}},
       [](const Config& c) { EXPECT_EQ(c.Database.SSLMode, "require"); }},
      {"http origin outside production, list trimmed",
       {{"HTTP_ALLOWED_ORIGINS", " http://localhost:3000 ,, https://a.example/pfad "}},
       [](const Config& c) {
         EXPECT_EQ(c.HTTP.AllowedOrigins,
                   (std::vector<std::string>{"http://localhost:3000", "https://a.example/pfad"}));
       }},
      {"https origin in production", {{"ENV", "production"}, {"HTTP_ALLOWED_ORIGINS", "HTTPS://backup.example.com"}},
       [](const Config& c) { EXPECT_EQ(c.HTTP.AllowedOrigins.size(), 1u); }},
      {"both TLS files", {{"HTTP_TLS_CERT_FILE", "/etc/v/cert.pem"}, {"HTTP_TLS_KEY_FILE", "/etc/v/key.pem"}},
       [](const Config& c) { EXPECT_EQ(c.HTTP.TLSPrivateKeyFile, "/etc/v/key.pem"); }},
      {"log level and format lower-cased", {{"LOG_LEVEL", "WARN"}, {"LOG_FORMAT", "JSON"}},
       [](const Config& c) {
         EXPECT_EQ(c.Logging.Level, "warn");
         EXPECT_EQ(c.Logging.Format, "json");
       }},
      {"two keys naming the current one", {{"ENCRYPTION_KEYS", std::string(" v1 : ") + kKey1 + " , v2:" + kKey2 + ","}, {"ENCRYPTION_CURRENT_KEY", "v2"}},
       [](const Config& c) {
         EXPECT_EQ(c.Encryption.CurrentKeyVersion, "v2");
         EXPECT_EQ(c.Encryption.KeysByVersion().size(), 2u);
         EXPECT_EQ(c.Encryption.KeysByVersion().at("v1")[1], 1);
       }},
      {"later entry of a version replaces the earlier", {{"ENCRYPTION_KEYS", std::string("v1:") + kKey1 + ",v1:" + kKey2}},
       [](const Config& c) {
         ASSERT_EQ(c.Encryption.KeysByVersion().size(), 1u);
         EXPECT_EQ(c.Encryption.KeysByVersion().at("v1")[0], 32);
       }},
      {"stale timeout", {{"SCHEDULER_STALE_TIMEOUT", "90s"}},
       [](const Config& c) { EXPECT_EQ(c.Scheduler.StaleTimeout, 90s); }},
      {"loop pace at its floors", {{"LOOP_TICK_INTERVAL", "100ms"}, {"LOOP_HEARTBEAT_INTERVAL", "100ms"}, {"SCHEDULER_STALE_TIMEOUT", "1s"}},
       [](const Config& c) {
         EXPECT_EQ(c.Loops.TickInterval, 100ms);
         EXPECT_EQ(c.Loops.HeartbeatInterval, 100ms);
         EXPECT_EQ(c.Scheduler.StaleTimeout, 1s);
       }},
      {"heartbeat a third of the stale limit", {{"LOOP_HEARTBEAT_INTERVAL", "1s"}, {"SCHEDULER_STALE_TIMEOUT", "3s"}},
       [](const Config& c) { EXPECT_EQ(c.Loops.HeartbeatInterval, 1s); }},
      {"heartbeat a third of the default stale limit", {{"LOOP_HEARTBEAT_INTERVAL", "1m40s"}},
       [](const Config& c) { EXPECT_EQ(c.Loops.HeartbeatInterval, 100s); }},
      {"restore roots", {{"RESTORE_ALLOWED_ROOTS", "/srv/restore, /mnt/x ,"}},
       [](const Config& c) {
         EXPECT_EQ(c.Hardening.RestoreAllowedRoots, (std::vector<std::string>{"/srv/restore", "/mnt/x"}));
       }},
      {"connect timeout 1500ms is cut to whole seconds", {{"DB_CONNECT_TIMEOUT", "1500ms"}},
       [](const Config& c) {
         EXPECT_EQ(c.Database.ConnectTimeout, 1500ms);
         EXPECT_TRUE(c.Database.ConnectionString().ends_with("?connect_timeout=1&sslmode=prefer"));
       }},
      {"connect timeout 500ms gives 0 in the text, full value kept", {{"DB_CONNECT_TIMEOUT", "500ms"}},
       [](const Config& c) {
         EXPECT_EQ(c.Database.ConnectTimeout, 500ms);
         EXPECT_TRUE(c.Database.ConnectionString().ends_with("?connect_timeout=0&sslmode=prefer"));
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = LoadWith(tc.env);
    ASSERT_TRUE(r) << r.error().Message();
    tc.check(*r);
  }
}

// One problem each: the whole error text.
TEST(LoadTest, SingleProblems) {
  const std::string p = "konfiguration ungültig: VANTREL_";
  struct Case {
    Env env;
    std::string want;
  };
  const Case cases[] = {
      {{{"DB_PASSWORD", ""}}, p + "DB_PASSWORD: erforderlich, es gibt bewusst keinen Standardwert"},
      {{{"DB_USER", " "}}, p + "DB_USER: erforderlich"},
      {{{"DB_NAME", ""}}, p + "DB_NAME: erforderlich"},
      {{{"ENV", " Staging "}}, p + "ENV: unbekannte Umgebung \"Staging\" (erlaubt: development, test, demo, production)"},
      {{{"DB_PORT", "abc"}}, p + "DB_PORT: \"abc\" ist keine ganze Zahl"},
      {{{"DB_PORT", "0"}}, p + "DB_PORT: 0 muss größer als 0 sein"},
      {{{"DB_PORT", "-7"}}, p + "DB_PORT: -7 muss größer als 0 sein"},
      {{{"DB_PORT", "9223372036854775808"}}, p + "DB_PORT: \"9223372036854775808\" ist keine ganze Zahl"},
      {{{"DB_MAX_OPEN_CONNECTIONS", "1_000"}}, p + "DB_MAX_OPEN_CONNECTIONS: \"1_000\" ist keine ganze Zahl"},
      {{{"HTTP_MAX_REQUEST_BODY_BYTES", "1e6"}}, p + "HTTP_MAX_REQUEST_BODY_BYTES: \"1e6\" ist keine ganze Zahl"},
      {{{"HTTP_READ_TIMEOUT", "30"}}, p + "HTTP_READ_TIMEOUT: \"30\" ist keine gültige Zeitdauer (z. B. 30s, 5m)"},
      {{{"HTTP_READ_TIMEOUT", "0s"}}, p + "HTTP_READ_TIMEOUT: 0s muss größer als 0 sein"},
      {{{"HTTP_READ_TIMEOUT", "0"}}, p + "HTTP_READ_TIMEOUT: 0s muss größer als 0 sein"},
      {{{"DB_CONNECT_TIMEOUT", "-2s"}}, p + "DB_CONNECT_TIMEOUT: -2s muss größer als 0 sein"},
      {{{"AUTH_MFA_CHALLENGE_TTL", "5M"}}, p + "AUTH_MFA_CHALLENGE_TTL: \"5M\" ist keine gültige Zeitdauer (z. B. 30s, 5m)"},
      {{{"AUTH_LOCKOUT_DURATION", "3000000h"}}, p + "AUTH_LOCKOUT_DURATION: \"3000000h\" ist keine gültige Zeitdauer (z. B. 30s, 5m)"},
      {{{"DB_SSLMODE", "Require"}}, p + "DB_SSLMODE: unbekannter Wert \"Require\""},
      {{{"LOG_LEVEL", "Verbose"}}, p + "LOG_LEVEL: unbekannter Wert \"verbose\" (erlaubt: debug, info, warn, error)"},
      {{{"LOG_FORMAT", "YAML"}}, p + "LOG_FORMAT: unbekannter Wert \"yaml\" (erlaubt: json, text)"},
      {{{"AUTH_ACCESS_TOKEN_TTL", "13h"}},
       p + "AUTH_ACCESS_TOKEN_TTL (13h0m0s) darf nicht länger sein als VANTREL_AUTH_REFRESH_TOKEN_TTL (12h0m0s)"},
      {{{"AUTH_ACCESS_TOKEN_TTL", "13"}},
       p + "AUTH_ACCESS_TOKEN_TTL: \"13\" ist keine gültige Zeitdauer (z. B. 30s, 5m)"},
      {{{"AUTH_REFRESH_TOKEN_TTL", "10m"}},
       p + "AUTH_ACCESS_TOKEN_TTL (15m0s) darf nicht länger sein als VANTREL_AUTH_REFRESH_TOKEN_TTL (10m0s)"},
      {{{"HTTP_TLS_KEY_FILE", "/etc/v/key.pem"}},
       "konfiguration ungültig: HTTP_TLS_CERT_FILE und HTTP_TLS_KEY_FILE müssen gemeinsam gesetzt werden"},
      {{{"HTTP_TLS_CERT_FILE", "/etc/v/cert.pem"}},
       "konfiguration ungültig: HTTP_TLS_CERT_FILE und HTTP_TLS_KEY_FILE müssen gemeinsam gesetzt werden"},
      // Origins: only the first bad one is reported.
      {{{"HTTP_ALLOWED_ORIGINS", "https://ok.example,*,localhost:3000"}},
       p + "HTTP_ALLOWED_ORIGINS: \"*\" ist nicht zulässig, Herkünfte müssen explizit benannt werden"},
      {{{"ENV", "production"}, {"HTTP_ALLOWED_ORIGINS", "*"}},
       p + "HTTP_ALLOWED_ORIGINS: \"*\" ist nicht zulässig, Herkünfte müssen explizit benannt werden"},
      {{{"HTTP_ALLOWED_ORIGINS", "localhost:3000,*"}},
       p + "HTTP_ALLOWED_ORIGINS: \"localhost:3000\" ist keine gültige Herkunft (erwartet z. B. https://backup.example.com)"},
      {{{"HTTP_ALLOWED_ORIGINS", "https://"}},
       p + "HTTP_ALLOWED_ORIGINS: \"https://\" ist keine gültige Herkunft (erwartet z. B. https://backup.example.com)"},
      {{{"HTTP_ALLOWED_ORIGINS", "https://a b.example"}},
       p + "HTTP_ALLOWED_ORIGINS: \"https://a b.example\" ist keine gültige Herkunft (erwartet z. B. https://backup.example.com)"},
      {{{"HTTP_ALLOWED_ORIGINS", "https://a.example:80x"}},
       p + "HTTP_ALLOWED_ORIGINS: \"https://a.example:80x\" ist keine gültige Herkunft (erwartet z. B. https://backup.example.com)"},
      {{{"ENV", "production"}, {"HTTP_ALLOWED_ORIGINS", "https://a.example, http://b.example"}},
       p + "HTTP_ALLOWED_ORIGINS: \"http://b.example\" verwendet kein HTTPS und ist in der Produktion nicht zulässig"},
      // Encryption: one problem at most.
      {{{"ENCRYPTION_KEYS", "  "}},
       p + "ENCRYPTION_KEYS: erforderlich (Format: v1:<base64-32-byte>). Einen neuen Schlüssel erzeugt 'make generate-key'"},
      {{{"ENCRYPTION_KEYS", " , ,"}}, p + "ENCRYPTION_KEYS: es wurde kein gültiger Schlüssel gefunden"},
      {{{"ENCRYPTION_KEYS", kKey1}}, p + "ENCRYPTION_KEYS: jeder Eintrag muss die Form version:base64schlüssel haben"},
      {{{"ENCRYPTION_KEYS", std::string(" :") + kKey1}},
       p + "ENCRYPTION_KEYS: jeder Eintrag muss die Form version:base64schlüssel haben"},
      {{{"ENCRYPTION_KEYS", "v1:AAAAAAAAAAAAAAAAAAAAAA=="}},
       p + "ENCRYPTION_KEYS: der Schlüssel der Version \"v1\" hat 16 Byte, erforderlich sind 32"},
      {{{"ENCRYPTION_KEYS", "v1:"}}, p + "ENCRYPTION_KEYS: der Schlüssel der Version \"v1\" hat 0 Byte, erforderlich sind 32"},
      {{{"ENCRYPTION_KEYS", " v9 :AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"}},
       p + "ENCRYPTION_KEYS: der Schlüssel der Version \"v9\" ist kein gültiges base64"},
      {{{"ENCRYPTION_KEYS", std::string("v1:") + kKey1 + ",v2:" + kKey2}},
       p + "ENCRYPTION_CURRENT_KEY: erforderlich, sobald mehrere Schlüssel hinterlegt sind"},
      {{{"ENCRYPTION_KEYS", std::string("v1:") + kKey1 + ",v2:" + kKey2}, {"ENCRYPTION_CURRENT_KEY", "v3"}},
       p + "ENCRYPTION_CURRENT_KEY: die Version \"v3\" kommt in VANTREL_ENCRYPTION_KEYS nicht vor"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.env.begin()->first + "=" + tc.env.begin()->second);
    EXPECT_EQ(ProblemsOf(tc.env), tc.want);
  }
}

// The loops' pace below its floors, and a heartbeat above a third of a stale limit it paces.
TEST(LoadTest, LoopPaceRefusals) {
  const std::string p = "konfiguration ungültig: VANTREL_";
  const std::string third = ", ein Drittel von VANTREL_SCHEDULER_STALE_TIMEOUT";
  const std::string verifications = ", ein Drittel der festen Frist der Prüfschleife (30m0s)";
  struct Case {
    const char* name;
    Env env;
    std::string want;
  };
  const Case cases[] = {
      {"stale 1ms", {{"SCHEDULER_STALE_TIMEOUT", "1ms"}}, p + "SCHEDULER_STALE_TIMEOUT: 1ms muss mindestens 1s sein"},
      {"stale 10ms", {{"SCHEDULER_STALE_TIMEOUT", "10ms"}}, p + "SCHEDULER_STALE_TIMEOUT: 10ms muss mindestens 1s sein"},
      {"stale just below", {{"SCHEDULER_STALE_TIMEOUT", "999.999999ms"}},
       p + "SCHEDULER_STALE_TIMEOUT: 999.999999ms muss mindestens 1s sein"},
      {"stale 0", {{"SCHEDULER_STALE_TIMEOUT", "0"}}, p + "SCHEDULER_STALE_TIMEOUT: 0s muss mindestens 1s sein"},
      {"stale negative", {{"SCHEDULER_STALE_TIMEOUT", "-5m"}}, p + "SCHEDULER_STALE_TIMEOUT: -5m0s muss mindestens 1s sein"},
      {"tick 1ns", {{"LOOP_TICK_INTERVAL", "1ns"}}, p + "LOOP_TICK_INTERVAL: 1ns muss mindestens 100ms sein"},
      {"tick just below", {{"LOOP_TICK_INTERVAL", "99ms"}}, p + "LOOP_TICK_INTERVAL: 99ms muss mindestens 100ms sein"},
      {"heartbeat just below", {{"LOOP_HEARTBEAT_INTERVAL", "99.999ms"}},
       p + "LOOP_HEARTBEAT_INTERVAL: 99.999ms muss mindestens 100ms sein"},
      {"heartbeat 1ms short of the default limit", {{"LOOP_HEARTBEAT_INTERVAL", "299999ms"}},
       p + "LOOP_HEARTBEAT_INTERVAL: 4m59.999s darf höchstens 1m40s sein" + third + " (5m0s)"},
      {"heartbeat 1ms short of 5m", {{"LOOP_HEARTBEAT_INTERVAL", "299999ms"}, {"SCHEDULER_STALE_TIMEOUT", "5m"}},
       p + "LOOP_HEARTBEAT_INTERVAL: 4m59.999s darf höchstens 1m40s sein" + third + " (5m0s)"},
      {"heartbeat 1ms short of 4s", {{"LOOP_HEARTBEAT_INTERVAL", "3999ms"}, {"SCHEDULER_STALE_TIMEOUT", "4s"}},
       p + "LOOP_HEARTBEAT_INTERVAL: 3.999s darf höchstens 1.333333333s sein" + third + " (4s)"},
      {"heartbeat at the limit", {{"LOOP_HEARTBEAT_INTERVAL", "4s"}, {"SCHEDULER_STALE_TIMEOUT", "4s"}},
       p + "LOOP_HEARTBEAT_INTERVAL: 4s darf höchstens 1.333333333s sein" + third + " (4s)"},
      {"heartbeat above the limit", {{"LOOP_HEARTBEAT_INTERVAL", "10m"}},
       p + "LOOP_HEARTBEAT_INTERVAL: 10m0s darf höchstens 1m40s sein" + third + " (5m0s)"},
      {"heartbeat just above a third", {{"LOOP_HEARTBEAT_INTERVAL", "1.000000001s"}, {"SCHEDULER_STALE_TIMEOUT", "3s"}},
       p + "LOOP_HEARTBEAT_INTERVAL: 1.000000001s darf höchstens 1s sein" + third + " (3s)"},
      {"heartbeat just above a third of the default", {{"LOOP_HEARTBEAT_INTERVAL", "1m40.001s"}},
       p + "LOOP_HEARTBEAT_INTERVAL: 1m40.001s darf höchstens 1m40s sein" + third + " (5m0s)"},
      // The heartbeat paces the verifications too, whose limit stays 30 minutes.
      {"heartbeat above a third of the verifications' limit",
       {{"LOOP_HEARTBEAT_INTERVAL", "15m"}, {"SCHEDULER_STALE_TIMEOUT", "1h"}},
       p + "LOOP_HEARTBEAT_INTERVAL: 15m0s darf höchstens 10m0s sein" + verifications},
      {"heartbeat just above a third of the verifications' limit",
       {{"LOOP_HEARTBEAT_INTERVAL", "10m0.000000001s"}, {"SCHEDULER_STALE_TIMEOUT", "24h"}},
       p + "LOOP_HEARTBEAT_INTERVAL: 10m0.000000001s darf höchstens 10m0s sein" + verifications},
      // A refused stale limit is no measure for the heartbeat; the verifications' limit still is.
      {"heartbeat beside a refused limit", {{"LOOP_HEARTBEAT_INTERVAL", "200ms"}, {"SCHEDULER_STALE_TIMEOUT", "10ms"}},
       p + "SCHEDULER_STALE_TIMEOUT: 10ms muss mindestens 1s sein"},
      {"long heartbeat beside a refused limit", {{"LOOP_HEARTBEAT_INTERVAL", "15m"}, {"SCHEDULER_STALE_TIMEOUT", "10ms"}},
       p + "SCHEDULER_STALE_TIMEOUT: 10ms muss mindestens 1s sein\nVANTREL_LOOP_HEARTBEAT_INTERVAL: 15m0s darf "
           "höchstens 10m0s sein" + verifications},
      {"all three at once",
       {{"LOOP_TICK_INTERVAL", "1ns"}, {"LOOP_HEARTBEAT_INTERVAL", "1ms"}, {"SCHEDULER_STALE_TIMEOUT", "1ms"}},
       p + "LOOP_TICK_INTERVAL: 1ns muss mindestens 100ms sein\n"
           "VANTREL_LOOP_HEARTBEAT_INTERVAL: 1ms muss mindestens 100ms sein\n"
           "VANTREL_SCHEDULER_STALE_TIMEOUT: 1ms muss mindestens 1s sein"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ProblemsOf(tc.env), tc.want);
  }
}

TEST(LoadTest, ProblemsOfAllSectionsInOneErrorInSectionOrder) {
  auto r = LoadWith({
      {"ENCRYPTION_KEYS", ""},
      {"AUTH_ACCESS_TOKEN_TTL", "13h"},
      {"AUTH_MAX_MFA_ATTEMPTS", "0"},
      {"LOG_LEVEL", "laut"},
      {"HTTP_TLS_CERT_FILE", "c.pem"},
      {"HTTP_REQUESTS_PER_MINUTE", "viele"},
      {"HTTP_READ_HEADER_TIMEOUT", "1x"},
      {"DB_SSLMODE", "VERIFY-FULL"},
      {"DB_PASSWORD", ""},
      {"DB_PORT", "x"},
      {"ENV", "staging"},
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "konfiguration ungültig: VANTREL_ENV: unbekannte Umgebung \"staging\" (erlaubt: development, test, demo, production)\n"
            "VANTREL_DB_PORT: \"x\" ist keine ganze Zahl\n"
            "VANTREL_DB_PASSWORD: erforderlich, es gibt bewusst keinen Standardwert\n"
            "VANTREL_DB_SSLMODE: unbekannter Wert \"VERIFY-FULL\"\n"
            "VANTREL_HTTP_READ_HEADER_TIMEOUT: \"1x\" ist keine gültige Zeitdauer (z. B. 30s, 5m)\n"
            "VANTREL_HTTP_REQUESTS_PER_MINUTE: \"viele\" ist keine ganze Zahl\n"
            "HTTP_TLS_CERT_FILE und HTTP_TLS_KEY_FILE müssen gemeinsam gesetzt werden\n"
            "VANTREL_LOG_LEVEL: unbekannter Wert \"laut\" (erlaubt: debug, info, warn, error)\n"
            "VANTREL_AUTH_MAX_MFA_ATTEMPTS: 0 muss größer als 0 sein\n"
            "VANTREL_AUTH_ACCESS_TOKEN_TTL (13h0m0s) darf nicht länger sein als VANTREL_AUTH_REFRESH_TOKEN_TTL (12h0m0s)\n"
            "VANTREL_ENCRYPTION_KEYS: erforderlich (Format: v1:<base64-32-byte>). Einen neuen Schlüssel erzeugt 'make generate-key'");
}

TEST(LoadTest, RefusedEnvironmentLeavesOtherSectionsWithoutOne) {
  // With the environment refused, the other sections see an empty one: no further problems.
  EXPECT_EQ(ProblemsOf({{"ENV", "prod"}, {"HTTP_ALLOWED_ORIGINS", "http://a.example"}}),
            "konfiguration ungültig: VANTREL_ENV: unbekannte Umgebung \"prod\" (erlaubt: development, test, demo, production)");
}

TEST(DatabaseConfigTest, ConnectionStringEscapesAndRedacts) {
  DatabaseConfig d;
  d.Host = "db.intern";
  d.Port = 6432;
  d.Name = "vantrel prod";
  d.User = "ad@min";
  d.SetPassword("p@ss:w/rd?#%&=+ ü");
  d.SSLMode = "verify-full";
  d.ConnectTimeout = 7900ms;
  EXPECT_EQ(d.ConnectionString(),
            "postgres://ad%40min:p%40ss%3Aw%2Frd%3F%23%25&=+%20%C3%BC@db.intern:6432/vantrel%20prod"
            "?connect_timeout=7&sslmode=verify-full");
  EXPECT_EQ(d.RedactedConnectionString(),
            "postgres://ad@min:***@db.intern:6432/vantrel prod?sslmode=verify-full");

  d.Host = "::1";
  EXPECT_NE(d.ConnectionString().find("@[::1]:6432/"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::config
