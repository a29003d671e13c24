// vantrel-migrate: applies the migrations embedded in this build and shows the bookkeeping.
//
//   vantrel-migrate [-database URL] up | down [N] | status
//
// The database comes from -database, else VANTREL_DATABASE_URL, else the VANTREL_DB_* variables
// that vantrel-api reads.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/context.h"
#include "database/conn.h"
#include "database/migrate.h"

namespace {

constexpr const char* kUsage =
    "Aufruf: vantrel-migrate [-database URL] up | down [N] | status\n"
    "  up        alle ausstehenden Migrationen anwenden\n"
    "  down [N]  N Migrationen zurücknehmen (ohne N: alle)\n"
    "  status    Version und Zustand anzeigen\n"
    "Verbindung: -database, sonst VANTREL_DATABASE_URL, sonst VANTREL_DB_HOST, VANTREL_DB_PORT,\n"
    "VANTREL_DB_NAME, VANTREL_DB_USER, VANTREL_DB_PASSWORD, VANTREL_DB_SSLMODE.\n";

// An unset variable and an empty one both yield "".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<std::string> ConnectionFromEnvironment() {
  if (auto url = Env("VANTREL_DATABASE_URL"); !url.empty()) return url;
  std::string name = Env("VANTREL_DB_NAME");
  std::string user = Env("VANTREL_DB_USER");
  if (name.empty() || user.empty()) return std::nullopt;
  std::string host = Env("VANTREL_DB_HOST");
  std::string port = Env("VANTREL_DB_PORT");
  std::string sslmode = Env("VANTREL_DB_SSLMODE");
  const auto q = vantrel::database::QuoteConnectionValue;
  std::string conninfo = "host=" + q(host.empty() ? "127.0.0.1" : host) + " port=" + q(port.empty() ? "5432" : port) +
                         " dbname=" + q(name) + " user=" + q(user) + " sslmode=" + q(sslmode.empty() ? "prefer" : sslmode);
  if (const char* pw = std::getenv("VANTREL_DB_PASSWORD"); pw && *pw) conninfo += " password=" + q(pw);
  return conninfo;
}

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrel;
  std::optional<std::string> database;
  std::vector<std::string> args;
  // Options may appear anywhere among the positional words, and a later -database overrides an
  // earlier one.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-database" || a == "--database") {
      if (i + 1 >= argc) return Usage();
      database = argv[++i];
    } else if (a.starts_with("-database=") || a.starts_with("--database=")) {
      // The value starts after the first "=", so "--database=host=x" yields "host=x".
      database = a.substr(a.find('=') + 1);
    } else if (a == "-h" || a == "-help" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) return Usage();
  // An explicit but empty "-database=" still counts as given, so the environment is not consulted.
  if (!database) database = ConnectionFromEnvironment();
  if (!database) {
    std::fputs("vantrel-migrate: keine Datenbank angegeben\n", stderr);
    return Usage();
  }

  const Context ctx = Context::Background();
  const std::string& cmd = args[0];
  Status st = Ok();
  // Each command checks its argument count, so "up 3" or "status x" falls to the usage branch.
  if (cmd == "up" && args.size() == 1) {
    st = database::MigrateUp(ctx, *database);
  } else if (cmd == "down" && args.size() <= 2) {
    std::optional<int64_t> steps;
    if (args.size() == 2) {
      char* end = nullptr;
      // Base 10. An empty string, trailing characters and negative numbers are rejected. "0" gives
      // zero steps. Without N, `steps` stays empty, which the usage text describes as undoing all
      // migrations.
      long long n = std::strtoll(args[1].c_str(), &end, 10);
      if (args[1].empty() || *end != '\0' || n < 0) return Usage();
      steps = n;
    }
    st = database::MigrateDown(ctx, *database, steps);
  } else if (cmd == "status" && args.size() == 1) {
    auto s = database::ReadMigrationStatus(ctx, *database);
    if (!s) {
      // A failed status read goes through the shared error path below and exits 1.
      st = Fail(s.error());
    } else if (!s->initialized) {
      fmt::print("keine Migration angewendet (neueste eingebettete Version: {})\n", database::NewestMigrationVersion());
    } else {
      fmt::print("Version {}{} (neueste eingebettete Version: {})\n", s->version, s->dirty ? ", dirty" : "",
                 database::NewestMigrationVersion());
    }
  } else {
    return Usage();
  }
  if (!st) {
    fmt::print(stderr, "vantrel-migrate: {}\n", st.error().Message());
    return 1;
  }
  // After up or down, the resulting version is printed. If this read fails, nothing is printed and
  // the exit code stays 0.
  if (cmd != "status") {
    auto s = database::ReadMigrationStatus(ctx, *database);
    if (s && s->initialized) {
      fmt::print("Version {}{}\n", s->version, s->dirty ? ", dirty" : "");
    } else if (s) {
      fmt::print("keine Migration angewendet\n");
    }
  }
  return 0;
}
