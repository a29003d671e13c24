/*
 * Reads the service configuration from VANTREL_-prefixed variables through a lookup function,
 * which is the process environment in LookupEnv. Loader has one method per section, and each one
 * fills its struct and appends every refused value to a shared problem list instead of stopping. A
 * refused value is replaced by zero so that loading can continue. Load calls the sections in
 * order, because HTTP and logging need the environment and the heartbeat check needs both the
 * loops and the scheduler. Load then fails with all problems joined, or finishes with the
 * hardening section.
 */
#include "config/config.h"

#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/decimal.h"
#include "core/encoding.h"
#include "core/text.h"

namespace vantrel::config {

namespace {

// Every key read through Raw is looked up with this prefix. DB_PORT becomes VANTREL_DB_PORT.
constexpr std::string_view kPrefix = "VANTREL_";
// The decoded length in bytes that each encryption key must have.
constexpr size_t kKeySize = 32;

// The loops' pace. Below these floors the loops only spin the database (a 1ns tick kept a core
// busy with some 3,500 commits a second) or give up healthy work. A heartbeat below 100ms writes
// as often as that, and the verification loop bounds each beat's write by the interval. The stale
// limit's floor keeps the heartbeat derived from it (a tenth) at the heartbeat's floor or above.
constexpr Duration kMinTickInterval = 100ms;
constexpr Duration kMinHeartbeatInterval = 100ms;
constexpr Duration kMinStaleTimeout = 1s;
// An execution keeps its hold for nine tenths of the stale limit after its last confirmed beat.
// At most a third between beats: after a missed beat the next one still has over a fifth of the
// limit (200ms at the floor) to be written before the hold lapses.
constexpr int kBeatsPerStaleTimeout = 3;

using Problems = std::vector<Error>;

// Problems are plain message errors. They are collected and later wrapped together by Load.
void Add(Problems& problems, std::string text) { problems.emplace_back(std::move(text)); }

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsHostChar(char c) {
  // Bytes of 0x80 and above are accepted one by one, so UTF-8 host names pass without being
  // decoded.
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Besides the unreserved and sub-delimiter characters, this also admits ':' and brackets for
  // IPv6 literals.
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An absolute URL with a scheme and a host; path, query and fragment may follow and are
// ignored. Returns the scheme, or nothing when the text is not such a URL.
std::optional<std::string> OriginScheme(std::string_view s) {
  // Any control character, tab and newline included, rejects the whole text.
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = s.substr(0, colon);
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (!IsSchemeChar(scheme[i], i == 0)) return std::nullopt;
  }
  std::string_view rest = s.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  // The authority ends at the first '/', '?' or '#'. Without one of these it runs to the end of
  // the text.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (!IsDigits(port)) return std::nullopt;
  if (host.empty()) return std::nullopt;
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      // A '%' must be followed by two hex digits, which are then skipped.
      if (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2])) return std::nullopt;
      i += 2;
    } else if (!IsHostChar(host[i])) {
      return std::nullopt;
    }
  }
  return std::string(scheme);
}

}  // namespace

// Reads the variables through the lookup and keeps the reading rules in one place.
class Loader {
 public:
  // Stores a reference to the lookup, not a copy, so the Loader must not outlive it. Load keeps
  // both within a single call.
  explicit Loader(const LookupFunc& lookup) : lookup_(lookup) {}

  // Untrimmed and without a default. Used where surrounding spaces must be kept, as for the
  // database password.
  std::string Raw(std::string_view key) const { return lookup_(fmt::format("{}{}", kPrefix, key)); }

  std::string lookupString(std::string_view key, std::string_view def) const {
    std::string raw = Raw(key);
    // Whitespace-only values count as unset and take the default.
    std::string_view v = TrimSpace(raw);
    return v.empty() ? std::string(def) : std::string(v);
  }

  bool lookupBool(std::string_view key, bool def) const {
    std::string v = ToLower(lookupString(key, ""));
    // Case-insensitive and also accepts "ja"/"nein". Any other text silently falls back to def and
    // adds no problem.
    if (v == "1" || v == "true" || v == "yes" || v == "ja") return true;
    if (v == "0" || v == "false" || v == "no" || v == "nein") return false;
    return def;
  }

  // nullopt after a problem was added.
  std::optional<int64_t> lookupInt(std::string_view key, int64_t def, Problems& problems) const {
    std::string v = lookupString(key, "");
    // Unset takes def. A value that does not parse, or one that is zero or negative, adds a
    // problem and gives nullopt. Callers turn that into 0.
    if (v.empty()) return def;
    auto n = ParseDecimalInteger(v);
    if (!n) {
      Add(problems, fmt::format("{}{}: {} ist keine ganze Zahl", kPrefix, key, Quote(v)));
      return std::nullopt;
    }
    if (*n <= 0) {
      Add(problems, fmt::format("{}{}: {} muss größer als 0 sein", kPrefix, key, *n));
      return std::nullopt;
    }
    return n;
  }

  // A set value below floor (when given) is refused with the floor; an unset one takes def.
  std::optional<Duration> lookupDuration(std::string_view key, Duration def, Problems& problems,
                                         Duration floor = Duration{}) const {
    std::string v = lookupString(key, "");
    if (v.empty()) return def;
    auto d = ParseDuration(v);
    if (!d) {
      Add(problems, fmt::format("{}{}: {} ist keine gültige Zeitdauer (z. B. 30s, 5m)", kPrefix,
                                key, Quote(v)));
      return std::nullopt;
    }
    // The floor is checked before positivity, so a zero floor turns the check off. "50ms" against
    // the 100ms floor names the floor in its message.
    if (floor > Duration::zero() && *d < floor) {
      Add(problems, fmt::format("{}{}: {} muss mindestens {} sein", kPrefix, key, FormatDuration(*d),
                                FormatDuration(floor)));
      return std::nullopt;
    }
    // Without a floor, zero and negative values are still refused.
    if (d->count() <= 0) {
      Add(problems, fmt::format("{}{}: {} muss größer als 0 sein", kPrefix, key, FormatDuration(*d)));
      return std::nullopt;
    }
    return *d;
  }

  // Splits on commas, trims each piece and drops empty ones. "a, ,b," gives {"a","b"}, and an
  // unset value gives an empty list.
  std::vector<std::string> lookupStringSlice(std::string_view key) const {
    std::string v = lookupString(key, "");
    std::vector<std::string> out;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view piece = TrimSpace(rest.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }

  Environment loadEnvironment(Problems& problems) const {
    std::string v = lookupString("ENV", "development");
    std::string lower = ToLower(v);
    // Accepted case-insensitively and stored in lowercase. An unknown name adds a problem and
    // leaves a default Environment.
    if (lower == "development" || lower == "test" || lower == "demo" || lower == "production") {
      return Environment(lower);
    }
    Add(problems, fmt::format("{}ENV: unbekannte Umgebung {} (erlaubt: development, test, demo, "
                              "production)",
                              kPrefix, Quote(v)));
    return Environment();
  }

  DatabaseConfig loadDatabaseConfig(Problems& problems) const {
    DatabaseConfig c;
    c.Host = lookupString("DB_HOST", "127.0.0.1");
    // A refused port becomes 0, which already carries a problem, so Load fails anyway.
    c.Port = lookupInt("DB_PORT", 5432, problems).value_or(0);
    // A pool larger than 32 bits is meaningless; keep the count in range rather than wrap.
    int64_t max_open = lookupInt("DB_MAX_OPEN_CONNECTIONS", 20, problems).value_or(0);
    c.MaxOpenConnections = static_cast<int32_t>(
        std::min<int64_t>(max_open, std::numeric_limits<int32_t>::max()));
    c.ConnectTimeout = lookupDuration("DB_CONNECT_TIMEOUT", 10s, problems).value_or(Duration{});
    c.MaxConnectionIdleTime =
        lookupDuration("DB_MAX_CONNECTION_IDLE_TIME", 5min, problems).value_or(Duration{});
    // Read raw, so only an empty value counts as missing. There is deliberately no default.
    c.password_ = Raw("DB_PASSWORD");
    if (c.password_.empty()) {
      Add(problems,
          fmt::format("{}DB_PASSWORD: erforderlich, es gibt bewusst keinen Standardwert", kPrefix));
    }
    c.User = lookupString("DB_USER", "");
    if (c.User.empty()) Add(problems, fmt::format("{}DB_USER: erforderlich", kPrefix));
    c.Name = lookupString("DB_NAME", "");
    if (c.Name.empty()) Add(problems, fmt::format("{}DB_NAME: erforderlich", kPrefix));
    c.SSLMode = lookupString("DB_SSLMODE", "prefer");
    validateSSLMode(c.SSLMode, problems);
    return c;
  }

  // Only these six exact, lowercase spellings are accepted.
  static void validateSSLMode(const std::string& mode, Problems& problems) {
    for (std::string_view m : {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}) {
      if (mode == m) return;
    }
    Add(problems, fmt::format("{}DB_SSLMODE: unbekannter Wert {}", kPrefix, Quote(mode)));
  }

  HTTPConfig loadHTTPConfig(const Environment& env, Problems& problems) const {
    HTTPConfig c;
    c.ListenAddress = lookupString("HTTP_LISTEN_ADDRESS", "127.0.0.1:8080");
    c.ReadHeaderTimeout =
        lookupDuration("HTTP_READ_HEADER_TIMEOUT", 10s, problems).value_or(Duration{});
    c.ReadTimeout = lookupDuration("HTTP_READ_TIMEOUT", 30s, problems).value_or(Duration{});
    c.WriteTimeout = lookupDuration("HTTP_WRITE_TIMEOUT", 60s, problems).value_or(Duration{});
    c.IdleTimeout = lookupDuration("HTTP_IDLE_TIMEOUT", 120s, problems).value_or(Duration{});
    c.ShutdownTimeout = lookupDuration("HTTP_SHUTDOWN_TIMEOUT", 20s, problems).value_or(Duration{});
    c.MaxRequestBodyBytes = lookupInt("HTTP_MAX_REQUEST_BODY_BYTES", 1048576, problems).value_or(0);
    c.AllowedOrigins = lookupStringSlice("HTTP_ALLOWED_ORIGINS");
    validateAllowedOrigins(c.AllowedOrigins, env, problems);
    c.RequestsPerMinute = lookupInt("HTTP_REQUESTS_PER_MINUTE", 600, problems).value_or(0);
    c.TLSCertificateFile = lookupString("HTTP_TLS_CERT_FILE", "");
    c.TLSPrivateKeyFile = lookupString("HTTP_TLS_KEY_FILE", "");
    // The certificate and the key must be set together or both left unset. Only one of them is a
    // problem.
    if (c.TLSCertificateFile.empty() != c.TLSPrivateKeyFile.empty()) {
      Add(problems, "HTTP_TLS_CERT_FILE und HTTP_TLS_KEY_FILE müssen gemeinsam gesetzt werden");
    }
    return c;
  }

  // Only the first bad origin is reported.
  static void validateAllowedOrigins(const std::vector<std::string>& origins,
                                     const Environment& env, Problems& problems) {
    for (const std::string& o : origins) {
      // A wildcard is refused outright, and checking stops at it.
      if (o == "*") {
        Add(problems, fmt::format("{}HTTP_ALLOWED_ORIGINS: {} ist nicht zulässig, Herkünfte "
                                  "müssen explizit benannt werden",
                                  kPrefix, Quote(o)));
        return;
      }
      auto scheme = OriginScheme(o);
      if (!scheme) {
        Add(problems, fmt::format("{}HTTP_ALLOWED_ORIGINS: {} ist keine gültige Herkunft "
                                  "(erwartet z. B. https://backup.example.com)",
                                  kPrefix, Quote(o)));
        return;
      }
      // Only in production must the scheme be https, compared case-insensitively. Other
      // environments accept any scheme OriginScheme allows.
      if (env.IsProduction() && AsciiToLower(*scheme) != "https") {
        Add(problems, fmt::format("{}HTTP_ALLOWED_ORIGINS: {} verwendet kein HTTPS und ist in "
                                  "der Produktion nicht zulässig",
                                  kPrefix, Quote(o)));
        return;
      }
    }
  }

  LoggingConfig loadLoggingConfig(const Environment& env, Problems& problems) const {
    LoggingConfig c;
    c.Level = ToLower(lookupString("LOG_LEVEL", "info"));
    if (c.Level != "debug" && c.Level != "info" && c.Level != "warn" && c.Level != "error") {
      Add(problems, fmt::format("{}LOG_LEVEL: unbekannter Wert {} (erlaubt: debug, info, warn, "
                                "error)",
                                kPrefix, Quote(c.Level)));
    }
    // The default format depends on the environment: text for development, json everywhere else.
    // An explicit value overrides it in any environment.
    c.Format = ToLower(lookupString("LOG_FORMAT", env == "development" ? "text" : "json"));
    if (c.Format != "json" && c.Format != "text") {
      Add(problems, fmt::format("{}LOG_FORMAT: unbekannter Wert {} (erlaubt: json, text)", kPrefix,
                                Quote(c.Format)));
    }
    return c;
  }

  AuthConfig loadAuthConfig(Problems& problems) const {
    AuthConfig c;
    auto access = lookupDuration("AUTH_ACCESS_TOKEN_TTL", 15min, problems);
    auto refresh = lookupDuration("AUTH_REFRESH_TOKEN_TTL", 12h, problems);
    c.AccessTokenTTL = access.value_or(Duration{});
    c.RefreshTokenTTL = refresh.value_or(Duration{});
    c.MFAChallengeTTL = lookupDuration("AUTH_MFA_CHALLENGE_TTL", 5min, problems).value_or(Duration{});
    c.MaxFailedLoginAttempts = lookupInt("AUTH_MAX_FAILED_LOGIN_ATTEMPTS", 5, problems).value_or(0);
    c.LockoutDuration = lookupDuration("AUTH_LOCKOUT_DURATION", 15min, problems).value_or(Duration{});
    c.MaxMFAAttempts = lookupInt("AUTH_MAX_MFA_ATTEMPTS", 5, problems).value_or(0);
    c.RequireMFAForPrivilegedUsers = lookupBool("AUTH_REQUIRE_MFA_FOR_PRIVILEGED_USERS", true);
    // Compared only when both TTLs parsed, so that a refused one is not reported twice.
    if (access && refresh && *refresh < *access) {
      Add(problems, fmt::format("{}AUTH_ACCESS_TOKEN_TTL ({}) darf nicht länger sein als "
                                "{}AUTH_REFRESH_TOKEN_TTL ({})",
                                kPrefix, FormatDuration(*access), kPrefix, FormatDuration(*refresh)));
    }
    return c;
  }

  // At most one problem: the first one ends the section.
  EncryptionConfig loadEncryptionConfig(Problems& problems) const {
    EncryptionConfig c;
    std::string raw = Raw("ENCRYPTION_KEYS");
    // Unset or blank keys end the section with one problem. The current key is not looked at.
    if (TrimSpace(raw).empty()) {
      Add(problems, fmt::format("{}ENCRYPTION_KEYS: erforderlich (Format: v1:<base64-32-byte>). "
                                "Einen neuen Schlüssel erzeugt 'make generate-key'",
                                kPrefix));
      return c;
    }
    // The first malformed entry ends parsing and becomes the only problem of this section.
    if (auto err = parseEncryptionKeySet(raw, c)) {
      problems.push_back(std::move(*err));
      return c;
    }
    c.CurrentKeyVersion = lookupString("ENCRYPTION_CURRENT_KEY", "");
    const auto& keys = c.KeysByVersion();
    if (c.CurrentKeyVersion.empty()) {
      // With exactly one key, that key becomes current on its own. With several, the current one
      // must be named.
      if (keys.size() == 1) {
        c.CurrentKeyVersion = keys.begin()->first;
      } else {
        Add(problems, fmt::format("{}ENCRYPTION_CURRENT_KEY: erforderlich, sobald mehrere "
                                  "Schlüssel hinterlegt sind",
                                  kPrefix));
      }
      return c;
    }
    // A named current version must be one of the parsed keys.
    if (!keys.contains(c.CurrentKeyVersion)) {
      Add(problems, fmt::format("{}ENCRYPTION_CURRENT_KEY: die Version {} kommt in "
                                "{}ENCRYPTION_KEYS nicht vor",
                                kPrefix, Quote(c.CurrentKeyVersion), kPrefix));
    }
    return c;
  }

  static std::optional<Error> parseEncryptionKeySet(std::string_view raw, EncryptionConfig& c) {
    std::string_view rest = raw;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view piece = TrimSpace(rest.substr(0, comma));
      if (!piece.empty()) {
        // An entry without a colon, or with an empty version, is refused. Because of that check,
        // substr(colon + 1) further down only runs with a real colon.
        size_t colon = piece.find(':');
        std::string_view version =
            colon == std::string_view::npos ? std::string_view{} : TrimSpace(piece.substr(0, colon));
        if (version.empty()) {
          return Error(fmt::format("{}ENCRYPTION_KEYS: jeder Eintrag muss die Form "
                                   "version:base64schlüssel haben",
                                   kPrefix));
        }
        // Whitespace around the key text is trimmed before decoding. The decoded length must then
        // be exactly kKeySize.
        auto key = Base64Decode(TrimSpace(piece.substr(colon + 1)));
        if (!key) {
          return Error(fmt::format("{}ENCRYPTION_KEYS: der Schlüssel der Version {} ist kein "
                                   "gültiges base64",
                                   kPrefix, Quote(version)));
        }
        if (key->size() != kKeySize) {
          return Error(fmt::format("{}ENCRYPTION_KEYS: der Schlüssel der Version {} hat {} Byte, "
                                   "erforderlich sind {}",
                                   kPrefix, Quote(version), key->size(), kKeySize));
        }
        c.SetKey(std::string(version), std::move(*key));
      }
      // Empty pieces between commas are skipped. A value that contains only commas ends in the "no
      // valid key" error.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (c.KeysByVersion().empty()) {
      return Error(fmt::format("{}ENCRYPTION_KEYS: es wurde kein gültiger Schlüssel gefunden", kPrefix));
    }
    return std::nullopt;
  }

  LoopsConfig loadLoopsConfig(Problems& problems) const {
    LoopsConfig c;
    // The default is zero, meaning unset. A refused value also gives zero, which later checks read
    // as "no value".
    c.TickInterval =
        lookupDuration("LOOP_TICK_INTERVAL", Duration{}, problems, kMinTickInterval).value_or(Duration{});
    c.HeartbeatInterval =
        lookupDuration("LOOP_HEARTBEAT_INTERVAL", Duration{}, problems, kMinHeartbeatInterval).value_or(Duration{});
    return c;
  }

  SchedulerConfig loadSchedulerConfig(Problems& problems) const {
    SchedulerConfig c;
    // The default is 5min. Values below the 1s floor are refused.
    c.StaleTimeout =
        lookupDuration("SCHEDULER_STALE_TIMEOUT", 5min, problems, kMinStaleTimeout).value_or(Duration{});
    return c;
  }

  // The heartbeat against every stale limit it paces: the backups' and restores' in force (the
  // default one too; zero: already refused) and the verifications' fixed one. The tightest one it
  // passes is named. A derived heartbeat (a tenth) always fits; zero: unset or already refused.
  static void validateHeartbeatCeiling(const LoopsConfig& loops, const SchedulerConfig& scheduler,
                                       Problems& problems) {
    // Checked only when a heartbeat was set and accepted. The tighter of the two thirds, the
    // verification one or the scheduler one, becomes the ceiling and is named in the message.
    if (loops.HeartbeatInterval <= Duration::zero()) return;
    Duration ceiling = kVerificationStaleTimeout / kBeatsPerStaleTimeout;
    std::string limit =
        fmt::format("der festen Frist der Prüfschleife ({})", FormatDuration(kVerificationStaleTimeout));
    // A scheduler limit of zero was either refused or left unset, so in that case only the
    // verification limit applies.
    if (scheduler.StaleTimeout > Duration::zero() && scheduler.StaleTimeout / kBeatsPerStaleTimeout < ceiling) {
      ceiling = scheduler.StaleTimeout / kBeatsPerStaleTimeout;
      limit = fmt::format("von {}SCHEDULER_STALE_TIMEOUT ({})", kPrefix, FormatDuration(scheduler.StaleTimeout));
    }
    if (loops.HeartbeatInterval <= ceiling) return;
    Add(problems, fmt::format("{}LOOP_HEARTBEAT_INTERVAL: {} darf höchstens {} sein, ein Drittel {}", kPrefix,
                              FormatDuration(loops.HeartbeatInterval), FormatDuration(ceiling), limit));
  }

  HardeningConfig loadHardeningConfig() const {
    HardeningConfig c;
    c.AllowInternalNotificationTargets = lookupBool("ALLOW_INTERNAL_NOTIFICATION_TARGETS", false);
    c.RestoreAllowedRoots = lookupStringSlice("RESTORE_ALLOWED_ROOTS");
    return c;
  }

 private:
  const LookupFunc& lookup_;
};

// Unset and empty variables both read as "".
std::string LookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

Result<Config> Load(std::string_view service_name, const LookupFunc& lookup) {
  Loader l(lookup);
  Problems problems;
  Config c;
  // The environment is loaded first, because the HTTP and logging sections depend on it.
  c.Environment = l.loadEnvironment(problems);
  c.ServiceName = std::string(service_name);
  c.Database = l.loadDatabaseConfig(problems);
  c.HTTP = l.loadHTTPConfig(c.Environment, problems);
  c.Logging = l.loadLoggingConfig(c.Environment, problems);
  c.Auth = l.loadAuthConfig(problems);
  c.Encryption = l.loadEncryptionConfig(problems);
  c.Loops = l.loadLoopsConfig(problems);
  c.Scheduler = l.loadSchedulerConfig(problems);
  // Runs after both sections have loaded, because it compares the heartbeat with the scheduler's
  // stale limit.
  Loader::validateHeartbeatCeiling(c.Loops, c.Scheduler, problems);
  // Every problem from every section is reported together. The message text joins them line by
  // line, and Error::Wrapping keeps each one as its own error.
  if (!problems.empty()) {
    std::string text = "konfiguration ungültig: ";
    for (size_t i = 0; i < problems.size(); ++i) {
      if (i > 0) text += '\n';
      text += problems[i].Message();
    }
    return Fail(Error::Wrapping(std::move(text), std::move(problems)));
  }
  // Loaded only once everything else is valid. Its lookups add no problems.
  c.Hardening = l.loadHardeningConfig();
  return c;
}

}  // namespace vantrel::config
