/*
 * Turns the agent's command line into one of its commands. Main takes the first argument as the
 * command word and hands the rest to the matching run function. Any error that function returns is
 * printed after the program name on standard error, and the exit status is 1. register enrols the
 * agent with a control server and writes the state file; run later reads that file to start the
 * agent loop with a task executor. discover reports what a backup of a path would read, and each
 * command builds its own FlagSet, so one command's flags are unknown to the others.
 */
#include "apps/agent/cmd/vantrel-agent/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "agent/client.h"
#include "agent/service.h"
#include "apps/agent/cmd/vantrel-agent/flags.h"
#include "apps/agent/cmd/vantrel-agent/state.h"
#include "apps/agent/cmd/vantrel-agent/support.h"
#include "core/files.h"
#include "core/text.h"
#include "core/version.h"
#include "logging/logger.h"
#include "runners/discovery.h"

namespace vantrel::agentcmd {

void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed on every call because backup progress lines end in a carriage return rather than a
  // newline, and would otherwise stay in the stdout buffer.
  std::fflush(stdout);
}

void printErr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Command forms with their descriptions; a description starts in column 68, or on the next line
// when the form reaches that column.
std::string Usage() {
  // This is the zero-based index of column 68. A line of 40 characters gets 27 spaces of padding;
  // a line of 70 characters is broken, and its description is indented by 67 spaces on the next
  // line.
  constexpr size_t kColumn = 67;
  const std::pair<std::string_view, std::string_view> forms[] = {
      {"register --server <url> --token <aufnahme-token>", "Nimmt den Agent auf"},
      {"run [--state <pfad>]", "Startet den Agent"},
      {"discover --path <pfad> [--exclude <muster>]", "Zeigt die zu sichernden Dateien"},
      {"backup --repository <pfad> --path <pfad>", "Sichert ein Verzeichnis"},
      {"backup --repository <pfad> --path <pfad> --incremental", "Sichert nur die Änderungen"},
      {"backup ... --bandwidth 50MB", "Begrenzt den Lesedurchsatz"},
      {"restore --repository <pfad> --id <backup> --target <pfad>", "Stellt ein Backup wieder her"},
      {"version", "Zeigt die Version"},
  };
  std::string out = "Verwendung:\n";
  for (const auto& [form, text] : forms) {
    std::string line = fmt::format("  {} {}", kProgram, form);
    if (line.size() < kColumn) {
      line.resize(kColumn, ' ');
    } else {
      line += '\n';
      line += std::string(kColumn, ' ');
    }
    out += line;
    out += text;
    out += '\n';
  }
  out += "\nDer Schlüssel für verschlüsselte Backups kommt aus VANTREL_ENCRYPTION_KEYS.";
  return out;
}

int Main(const std::vector<std::string>& args) {
  Status st;
  if (args.empty()) {
    st = Fail(Error(Usage()));
  } else {
    const std::string& command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // Answered first, with status 0 returned directly, so it never reaches the error path below;
    // the single-dash and double-dash spellings are accepted too.
    if (command == "version" || command == "-version" || command == "--version") {
      printOut(fmt::format("{} {} ({})\n", kProgram, kVersion, kPlatform));
      return 0;
    } else if (command == "register") {
      st = runRegister(rest);
    } else if (command == "run") {
      st = runService(rest);
    } else if (command == "discover") {
      st = runDiscover(rest);
    } else if (command == "backup") {
      st = runBackupCommand(rest);
    } else if (command == "restore") {
      st = runRestoreCommand(rest);
    } else {
      // The unknown word is quoted and followed by a blank line and the full usage text.
      st = Fail(Error(fmt::format("unbekanntes Kommando {}\n\n{}", Quote(command), Usage())));
    }
  }
  if (!st) {
    // Every error a command returns is printed here once; commands return their errors instead of
    // printing them.
    printErr(fmt::format("{}: {}\n", kProgram, st.error().Message()));
    return 1;
  }
  return 0;
}

namespace {

// register passes an empty token here and later reads agentToken back from this shared client when
// it builds the state record.
std::shared_ptr<agent::Client> newClient(std::string baseURL, std::string token) {
  auto client = std::make_shared<agent::Client>();
  client->serverBaseURL = std::move(baseURL);
  client->agentToken = std::move(token);
  client->agentVersion = std::string(kVersion);
  return client;
}

// The token crosses the network readable by anyone on the way.
void warnIfCleartext(const logging::Logger& logger, const std::string& baseURL) {
  // Only warns; the command carries on with the cleartext address.
  if (agent::IsCleartextRemoteAddress(baseURL)) {
    logger.Warn("der control server wird ueber unverschluesseltes http angesprochen; das agent-token ist auf dem "
                "weg mitlesbar",
                {logging::Str("server", baseURL)});
  }
}

}  // namespace

Status runRegister(const std::vector<std::string>& args) {
  FlagSet flags("register", std::cerr);
  auto* server = flags.String("server", "", "Adresse des Control Servers");
  auto* token = flags.String("token", "", "Aufnahme-Token");
  auto* state = flags.String("state", "", "Ablageort des Agent-Zustands");
  VANTREL_TRY(flags.Parse(args));
  // Both flags must be non-empty; --state is optional.
  if (server->empty() || token->empty()) return Fail(Error("--server und --token sind erforderlich"));

  const std::string statePath = resolveStatePath(*state);
  struct stat st {};
  // Uses lstat rather than stat, so even a dangling symbolic link at the path counts as an
  // existing registration and is refused.
  if (::lstat(statePath.c_str(), &st) == 0) {
    return Fail(Error(fmt::format(
        "der agent ist bereits registriert ({}). Für eine erneute Aufnahme die Datei entfernen", statePath)));
  }
  // Proves that the state file can be written before an enrolment token is used up.
  VANTREL_ASSIGN_OR_RETURN(auto writer, StateFileWriter::Prepare(statePath));

  auto logger = logging::New(std::cerr, kProgram, "info", "text");
  std::string baseURL = *server;
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  auto client = newClient(baseURL, "");
  VANTREL_ASSIGN_OR_RETURN(client->httpClient, agent::NewAgentHTTPClient());
  // The heartbeat interval is zero because this runner only performs the registration and is never
  // run.
  agent::Runner runner = agent::NewRunner(client, Duration::zero(), logger);
  warnIfCleartext(logger, baseURL);

  // Registration is bounded to 60 seconds, and cancel is called as soon as RegisterIfNeeded
  // returns, whether or not it succeeded.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto reg = runner.RegisterIfNeeded(ctx, *token);
  cancel();
  if (!reg) return Fail(reg.error());

  // The record uses the stripped address, the token the client holds after RegisterIfNeeded, the
  // assigned agent ID and the current time.
  agentState record{baseURL, client->agentToken, reg->AgentID.String(), Now()};
  // Commit goes through the writer prepared above; as the tests show, it refuses to replace a file
  // that appeared at the path after Prepare.
  VANTREL_TRY(writer.Commit(record));

  const auto& sys = runner.systemInformation;
  printOut(fmt::format("Der Agent wurde aufgenommen.\n\n  Rechner:  {} ({}/{})\n  Server:   {}\n  Zustand:  {}\n"
                       "\nDer Agent kann jetzt als Dienst gestartet werden.\n",
                       sys.Hostname, sys.Platform, sys.Architecture, *server, statePath));
  return Ok();
}

Status runService(const std::vector<std::string>& args) {
  FlagSet flags("run", std::cerr);
  auto* state = flags.String("state", "", "Ablageort des Agent-Zustands");
  // Seconds beyond these cannot be held as a duration.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
  auto* heartbeatSeconds =
      flags.Int("heartbeat-seconds", 0, "Abstand der Lebendmeldungen in Sekunden", -kMaxSeconds, kMaxSeconds);
  VANTREL_TRY(flags.Parse(args));

  const std::string statePath = resolveStatePath(*state);
  auto record = readAgentState(statePath);
  // A missing or unreadable state file is reported as an unregistered agent, and the message says
  // to run register first.
  if (!record) {
    return Fail(Errorf("der agent ist nicht registriert ({}): {}. Bitte zuerst 'vantrel-agent register' ausführen",
                       statePath, record.error()));
  }

  SignalContext signals(Context::Background());
  // Unlike register, which logs to stderr, the running service logs to stdout.
  auto logger = logging::New(std::cout, kProgram, "info", "text");
  auto client = newClient(record->ServerBaseURL, record->AgentToken);
  VANTREL_ASSIGN_OR_RETURN(client->httpClient, agent::NewAgentHTTPClient());
  agent::Runner runner = agent::NewRunner(client, std::chrono::seconds(*heartbeatSeconds), logger);
  warnIfCleartext(logger, record->ServerBaseURL);

  auto store = buildSecretStoreFromEnvironment();
  if (!store) return Fail(Errorf("das schluesselmaterial des agenten ist unbrauchbar: {}", store.error()));
  // A null store means no key material is configured; the agent still starts and only warns.
  if (!*store) {
    logger.Warn("auf diesem agenten ist kein schluesselmaterial eingerichtet; auftraege mit verschluesselung werden "
                "abgelehnt");
  }
  auto executor = std::make_shared<agent::TaskExecutor>();
  executor->secretStore = *store;
  // The client serves as the progress reporter as well as making the control-server calls.
  executor->progressReporter = client;
  executor->logger = logger;
  runner.taskExecutor = executor;
  // Fixed at ten seconds; no flag sets it.
  runner.taskPollInterval = std::chrono::seconds(10);
  return runner.Run(signals.context());
}

Status runDiscover(const std::vector<std::string>& args) {
  FlagSet flags("discover", std::cerr);
  auto* path = flags.String("path", "", "Zu erfassendes Verzeichnis");
  auto* exclude = flags.String("exclude", "", "Auszuschließende Muster, kommasepariert");
  auto* include = flags.String("include", "", "Einzuschließende Muster, kommasepariert");
  auto* list = flags.Bool("list", false, "Alle erfassten Dateien auflisten");
  VANTREL_TRY(flags.Parse(args));
  if (path->empty()) return Fail(Error("--path ist erforderlich"));

  runners::DiscoveryOptions options;
  // Both are comma-separated lists; as the tests show, each pattern is trimmed and blank entries
  // are dropped.
  options.IncludePatterns = splitPatternList(*include);
  options.ExcludePatterns = splitPatternList(*exclude);
  VANTREL_ASSIGN_OR_RETURN(auto result, runners::Discover(*path, options));

  std::string out = fmt::format("  Dateien:        {}\n  Gesamtgröße:    {}\n  Übergangen:     {} (durch Muster)\n",
                                result.FileCount(), formatBytes(result.TotalBytes), result.SkippedByPattern);
  if (*list) {
    // Builds a header row plus one row per discovered entry, which alignColumns lines up into
    // columns.
    std::vector<std::vector<std::string>> rows{{"GRÖSSE", "RECHTE", "PFAD"}};
    for (const auto& e : result.Entries) rows.push_back({formatBytes(e.SizeBytes), e.Mode, e.RelativePath});
    out += '\n';
    out += alignColumns(rows);
  }
  // With no problems, the report is printed and the command succeeds.
  if (result.Problems.empty()) {
    printOut(out);
    return Ok();
  }
  out += fmt::format("\n  {} Probleme (davon {} Rechtefehler):\n", result.Problems.size(),
                     result.PermissionProblemCount());
  // At most ten problems are listed; with 14 problems, the last line reads "... und 4 weitere".
  for (size_t i = 0; i < result.Problems.size() && i < 10; ++i) {
    out += fmt::format("    {}\n      {}\n", result.Problems[i].Path, result.Problems[i].Reason);
  }
  if (result.Problems.size() > 10) out += fmt::format("    ... und {} weitere\n", result.Problems.size() - 10);
  out += "\nEin Backup dieser Auswahl wäre unvollständig.\n";
  printOut(out);
  // The full report is already on stdout, so the returned error only adds a short line and exit
  // status 1.
  return Fail(Error("die erfassung meldete probleme"));
}

}  // namespace vantrel::agentcmd
