#include "apps/api/cmd/vantrel-api/app.h"

#include <unistd.h>

#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "apps/api/cmd/vantrel-api/wiring.h"
#include "core/allocator.h"
#include "core/files.h"
#include "core/signals.h"
#include "core/version.h"
#include "database/database.h"
#include "database/migrate.h"
#include "database/schema.h"
#include "httpapi/router.h"
#include "httpserver/server.h"
#include "netguard/guard.h"

namespace vantrel::api {

namespace {

// How long start-up waits for the database after the schema check.
constexpr Duration kDatabaseWaitBudget = std::chrono::seconds(30);

bool IsLocalAddress(std::string_view address) {
  return address.starts_with("127.0.0.1") || address.starts_with("localhost") ||
         address.starts_with("[::1]");
}

// A server whose drain failed still has requests running, and destroying it waits for them. It
// stays reachable until the process ends, so that ending is not held up.
void AbandonServer(std::unique_ptr<httpserver::Server> server) {
  static std::mutex mutex;
  static auto* abandoned = new std::vector<std::unique_ptr<httpserver::Server>>();
  std::lock_guard lock(mutex);
  abandoned->push_back(std::move(server));
}

// Closes the pool on every way out of run, after everything that uses it has stopped.
struct PoolCloser {
  std::shared_ptr<database::Pool> pool;
  ~PoolCloser() {
    if (pool) pool->Close();
  }
};

}  // namespace

bool isVersionArgument(std::string_view arg) {
  return arg == "version" || arg == "-version" || arg == "--version";
}

Status run(const AppEnvironment& env) {
  VANTREL_ASSIGN_OR_RETURN(config::Config cfg, config::Load("vantrel-api", env.lookup));

  auto output = env.log_output ? env.log_output : logging::FdOutput(STDOUT_FILENO);
  logging::Logger logger =
      logging::New(output, cfg.ServiceName, cfg.Logging.Level, cfg.Logging.Format);
  const std::string version(kVersion);
  logger.Info("vantrel-api startet", {logging::Str("version", version),
                                      logging::Str("environment", cfg.Environment.String())});

  auto [ctx, cancel] = WithCancel(env.parent);
  struct CancelOnExit {
    CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{cancel};
  // Declared before the pool, so the binding is released after the pool is closed.
  std::optional<SignalWatcher> signals;
  if (env.handle_signals) signals.emplace(cancel);

  // Once, before the wait and not retried; a signal does not cut it short.
  VANTREL_TRY(database::VerifySchemaIsUpToDate(Context::Background(), database::EmbeddedMigrations(),
                                               cfg.Database.ConnectionString(),
                                               cfg.Database.ConnectTimeout));

  VANTREL_ASSIGN_OR_RETURN(std::shared_ptr<database::Pool> pool,
                           database::AwaitAvailable(ctx, logger, kDatabaseWaitBudget, cfg.Database));
  PoolCloser pool_closer{pool};

  VANTREL_ASSIGN_OR_RETURN(Components components, BuildComponents(cfg, logger, pool, version));

  httpserver::Handler router = httpapi::NewRouter(RouterDependenciesFor(cfg, logger, components, version));
  if (env.wrap_handler) router = env.wrap_handler(std::move(router));
  VANTREL_ASSIGN_OR_RETURN(std::unique_ptr<httpserver::Server> server,
                           httpserver::NewServer(std::move(router), logger, cfg.HTTP));

  // The prefix of the configured text decides, not the address that was bound.
  if (!server->UsesTLS()) {
    if (IsLocalAddress(cfg.HTTP.ListenAddress)) {
      logger.Info("der dienst laeuft ohne tls und ist nur lokal erreichbar",
                  {logging::Str("adresse", cfg.HTTP.ListenAddress)});
    } else {
      logger.Warn("DER DIENST LAEUFT OHNE VERSCHLUESSELUNG UND IST VON AUSSEN ERREICHBAR",
                  {logging::Str("adresse", cfg.HTTP.ListenAddress),
                   logging::Str("abhilfe",
                                "setzen sie VANTREL_HTTP_TLS_CERT_FILE und VANTREL_HTTP_TLS_KEY_FILE, "
                                "oder binden sie den dienst an 127.0.0.1 und stellen sie einen "
                                "reverse proxy davor")});
    }
  }

  // Said once, where an operator reads the start: with the guard off, a channel may reach services
  // on this machine and in internal networks.
  if (cfg.Hardening.AllowInternalNotificationTargets) {
    logger.Warn("die adresspruefung der benachrichtigungsziele ist abgeschaltet",
                {logging::Str("einstellung", std::string(netguard::kAllowInternalTargetsSetting) + "=true"),
                 logging::Str("folge", "benachrichtigungen duerfen dienste auf diesem rechner und in internen "
                                       "netzen erreichen")});
  }

  std::vector<BackgroundLoop> loops;
  if (env.loops) {
    loops = *env.loops;
  } else {
    VANTREL_ASSIGN_OR_RETURN(loops, BuildLoops(cfg, logger, components, version));
  }

  LoopGroup loop_group(ctx, std::move(loops), logger);
  Status served = server->Serve(ctx);
  if (!served) {
    cancel();
    loop_group.Wait();
    AbandonServer(std::move(server));
    return Fail(Errorf("der API-Server wurde unerwartet beendet: {}", served.error()));
  }
  loop_group.Wait();
  logger.Info("vantrel-api beendet");
  return Ok();
}

int RunApp(int argc, char** argv, const AppEnvironment& env) {
  std::ostream& out = env.out ? *env.out : std::cout;
  std::ostream& err = env.err ? *env.err : std::cerr;
  if (argc > 1 && isVersionArgument(argv[1])) {
    out << fmt::format("vantrel-api {}\n", kVersion) << std::flush;
    return 0;
  }
  // Every connection, repository file and pool socket is a descriptor; the soft limit is often
  // far below what the host allows.
  RaiseOpenFileLimit();
  // The arena limit only counts when set before the threads that would create arenas: set later,
  // by a backup run, glibc has already fixed it at eight per processor.
  LimitAllocatorArenas();
  if (Status st = run(env); !st) {
    err << fmt::format("vantrel-api konnte nicht gestartet werden: {}\n", st.error().Message())
        << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace vantrel::api
