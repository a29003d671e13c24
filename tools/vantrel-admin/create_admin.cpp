/*
 * Implements create-admin. CreateAdmin parses flags, normalizes the username, and takes the
 * connection string from -database or --database, or else from the VANTREL_DB_* variables through
 * ConnectionFromEnvironment. It then reads and checks the password, opens a two-connection pool,
 * and creates a user holding super_administrator only when no administrator exists. The input
 * stream, the terminal flag and the variable lookup are parameters: RunCreateAdmin binds them to
 * std::cin, isatty and the environment, and other callers can pass their own. Usage errors and a
 * missing connection give 2; later failures give 1.
 */
#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "auth/repository.h"
#include "auth/service.h"
#include "config/config.h"
#include "core/text.h"
#include "crypto/password.h"
#include "database/pool.h"
#include "tools/vantrel-admin/commands.h"
#include "tools/vantrel-admin/create_admin.h"

namespace vantrel::admin {
namespace {

constexpr std::string_view kUsage =
    "Aufruf: vantrel-admin create-admin --username NAME [--email E] [-database VERBINDUNG]\n"
    "Das Passwort wird von der Standardeingabe gelesen. Ohne -database gelten VANTREL_DB_HOST, "
    "VANTREL_DB_PORT,\nVANTREL_DB_NAME, VANTREL_DB_USER, VANTREL_DB_PASSWORD, VANTREL_DB_SSLMODE und "
    "VANTREL_DB_CONNECT_TIMEOUT wie bei vantrel-api.\n";

// Reads one line without echo when standard input is a terminal.
std::string ReadPassword(std::istream& in, bool terminal, std::ostream& err) {
  // saved is restored only if turning echo off succeeded, so input that is not a terminal, or a
  // failed tcgetattr, leaves the terminal settings as they were. The prompt goes to err, which
  // keeps out for the result.
  termios saved{};
  bool restore = false;
  if (terminal) {
    err << "Passwort: " << std::flush;
    if (tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      restore = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  std::string line;
  std::getline(in, line);
  if (restore) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // The newline stands in for the Enter key, which was not echoed. A trailing '\r' is then dropped
  // for input with CRLF line ends.
  if (terminal) err << "\n";
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

Result<std::string> ConnectionFromEnvironment(const config::LookupFunc& lookup) {
  // Each variable is trimmed, and a blank one takes the default. The password is read untrimmed
  // and has no default.
  auto get = [&](std::string_view key, std::string_view def) {
    std::string v(TrimSpace(lookup(fmt::format("VANTREL_DB_{}", key))));
    return v.empty() ? std::string(def) : v;
  };
  config::DatabaseConfig db;
  db.Host = get("HOST", "127.0.0.1");
  db.Name = get("NAME", "");
  db.User = get("USER", "");
  db.SSLMode = get("SSLMODE", "prefer");
  std::string port = get("PORT", "5432");
  std::string timeout = get("CONNECT_TIMEOUT", "10s");
  std::string password = lookup("VANTREL_DB_PASSWORD");
  // Name, user and password are reported together in one message, not one at a time.
  std::vector<std::string> missing;
  if (db.Name.empty()) missing.push_back("VANTREL_DB_NAME");
  if (db.User.empty()) missing.push_back("VANTREL_DB_USER");
  if (password.empty()) missing.push_back("VANTREL_DB_PASSWORD");
  if (!missing.empty()) {
    return Fail(Errorf("es fehlen {} (oder -database angeben)", fmt::join(missing, ", ")));
  }
  try {
    size_t used = 0;
    // The whole string must be a positive number. "5432x" stops after 4 characters and is
    // rejected, and so is "0".
    db.Port = std::stoll(port, &used);
    if (used != port.size() || db.Port <= 0) throw std::invalid_argument(port);
  } catch (const std::exception&) {
    return Fail(Errorf("VANTREL_DB_PORT: {} ist keine gültige Portnummer", Quote(port)));
  }
  // The timeout, "10s" by default, must parse and be positive.
  auto d = ParseDuration(timeout);
  if (!d || d->count() <= 0) return Fail(Errorf("VANTREL_DB_CONNECT_TIMEOUT: {} ist keine gültige Zeitdauer", Quote(timeout)));
  db.ConnectTimeout = *d;
  db.SetPassword(std::move(password));
  return db.ConnectionString();
}

int CreateAdmin(std::span<const std::string> args, std::istream& in, bool terminal, const config::LookupFunc& lookup,
                std::ostream& out, std::ostream& err) {
  std::string username, email;
  std::optional<std::string> conninfo;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Accepts "--username NAME", which consumes the next word by advancing i, and
    // "--username=NAME". A flag given last without a value matches neither form and is reported as
    // unknown. A flag that is repeated keeps its last value.
    auto value = [&](std::string_view flag) -> std::optional<std::string> {
      if (a == flag && i + 1 < args.size()) return args[++i];
      if (a.starts_with(std::string(flag) + "=")) return a.substr(flag.size() + 1);
      return std::nullopt;
    };
    if (auto v = value("--username")) {
      username = *v;
    } else if (auto v = value("--email")) {
      email = *v;
    } else if (auto v = value("-database")) {
      conninfo = *v;
    } else if (auto v = value("--database")) {
      conninfo = *v;
    } else {
      err << "vantrel-admin create-admin: unbekanntes Argument " << Quote(a) << "\n" << kUsage;
      return 2;
    }
  }
  // Stored usernames are lower-case and trimmed, as the user administration stores them.
  username = std::string(TrimSpace(ToLower(username)));
  email = std::string(TrimSpace(email));
  // A username of only spaces becomes empty here and is rejected as missing.
  if (username.empty()) {
    err << "vantrel-admin create-admin: --username fehlt\n" << kUsage;
    return 2;
  }
  if (!conninfo) {
    auto c = ConnectionFromEnvironment(lookup);
    if (!c) {
      err << "vantrel-admin create-admin: die datenbankverbindung ist nicht angegeben: " << c.error().Message() << "\n";
      return 2;
    }
    conninfo = *c;
  }

  // The password is read only after the arguments and the connection have been resolved, so a
  // usage error never prompts.
  std::string password = ReadPassword(in, terminal, err);
  if (auto st = auth::ValidatePasswordStrength(password); !st) {
    err << "vantrel-admin create-admin: " << st.error().Message() << "\n";
    return 1;
  }

  auto pool = database::NewPool(database::PoolConfig{.conninfo = *conninfo, .max_conns = 2});
  if (!pool) {
    err << "vantrel-admin create-admin: " << pool.error().Message() << "\n";
    return 1;
  }
  auto ctx = Context::Background();
  auto repo = auth::NewRepository(*pool);
  // Each failure after the pool opened goes through fail, which closes the pool before returning
  // 1.
  auto fail = [&](const Error& e) {
    err << "vantrel-admin create-admin: " << e.Message() << "\n";
    (*pool)->Close();
    return 1;
  };
  auto admins = repo->CountAdministrators(ctx, std::nullopt);
  if (!admins) return fail(admins.error());
  if (*admins > 0) {
    return fail(Error("es gibt bereits einen administrator; weitere konten legt ein administrator über die api an"));
  }
  // The password is hashed only after the administrator check has passed.
  auto hash = crypto::HashPassword(password);
  if (!hash) return fail(hash.error());
  auto id = repo->CreateUser(ctx, username, email, *hash, {"super_administrator"});
  if (!id) return fail(id.error());
  (*pool)->Close();
  out << "administrator " << Quote(username) << " angelegt (id " << id->String() << ")\n";
  return 0;
}

int RunCreateAdmin(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  // The terminal flag comes from isatty, so piped input is read without a prompt or echo handling.
  return CreateAdmin(args, std::cin, isatty(STDIN_FILENO) == 1, config::LookupEnv, out, err);
}

}  // namespace vantrel::admin
