// The real vantrel-api as a child process against a harness database, reading its JSON log, a
// plain HTTP client for walking its routes, and runs of the build's tools.
//
// ApiProcess starts $VANTREL_BUILD_DIR/bin/vantrel-api with exactly the given environment (plus
// PATH and the sanitizer settings). Its standard output (the log) and standard error go to files
// of their own that Log() and Stderr() read back. ApiProcess::Start configures a whole test run on
// a free loopback port and returns once "/health/live" answers.
//
// Every call of the client opens its own connection and may choose the local address it comes
// from (any of 127.0.0.0/8), so tests can act as different clients towards the per-address
// limits.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vantrel::testing {

using Variables = std::map<std::string, std::string>;

// The build directory: $VANTREL_BUILD_DIR (set by ctest), else derived from the test program's
// own path (<build>/<subdir>/.../program) by looking for bin/ upwards.
std::string BuildDir();

// The VANTREL_DB_* variables for a harness conninfo. The harness cluster trusts every local
// connection and also listens on 127.0.0.1, so a socket directory becomes that address and any
// password does.
Variables DatabaseVariables(const std::string& conninfo);

// A whole configuration for a test run: the database variables, JSON logs, the listen address
// (port 0: a free one) and a test encryption key.
Variables ServiceVariables(const std::string& conninfo, const std::string& listenAddress = "127.0.0.1:0");

// The "msg" of a JSON log line; empty when the line is no JSON object.
std::string LogMessage(std::string_view line);
// A text attribute of a JSON log line.
std::optional<std::string> LogAttribute(std::string_view line, std::string_view key);

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(const std::string& name) const;  // first value, "" when absent
  // The body as JSON; null when it is none.
  json::Value Json() const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::string body;  // sent with Content-Type application/json when not empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string sourceAddress;  // local IPv4 address to connect from; empty: the system's choice
};

// One request on a connection of its own; fails when the server cannot be reached or the answer
// cannot be read within 120 s.
Result<HttpResponse> DoHttp(const std::string& address, const HttpRequest& req);

// One running program; used from one thread. Waits are bounded by generous guards that only keep
// a broken program from hanging the test run.
class ApiProcess {
 public:
  // Starts the program with exactly `env` and returns at once; Started() tells whether it could
  // be spawned.
  explicit ApiProcess(const Variables& env);
  // Starts the program with ServiceVariables(conninfo) and `extra` on top (which may override any
  // of them), and waits until it serves.
  static Result<std::unique_ptr<ApiProcess>> Start(const std::string& conninfo, const Variables& extra = {});
  // Kills the program when it still runs.
  ~ApiProcess();
  ApiProcess(const ApiProcess&) = delete;
  ApiProcess& operator=(const ApiProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  // The program's process id (its threads are under /proc/<pid>/task).
  pid_t Pid() const { return pid_; }

  // The first log line with this message; nullopt when the program ended without writing it.
  std::optional<std::string> AwaitLog(std::string_view msg);
  // The bound address from "http server gestartet"; empty when the server did not start.
  std::string Address();

  void Signal(int sig);
  // The exit status (128+signal when killed by one); -1, and the program killed, when it has not
  // ended within the guard.
  int Wait();
  // SIGTERM, then Wait.
  int Stop();

  // Standard output (the log lines) and standard error so far, and the messages of the log lines
  // in order.
  std::string Log() const;
  std::string Stderr() const;
  std::vector<std::string> Messages() const;

  Result<HttpResponse> Call(const HttpRequest& req) { return DoHttp(Address(), req); }

 private:
  // Reaps the program when it has ended; true once it has.
  bool Ended();

  pid_t pid_ = -1;
  bool exited_ = false;
  int exitStatus_ = -1;
  std::string spawnError_;
  std::string address_;
  std::string dir_;
};

struct ToolResult {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

// Runs a program of the build's bin/ with the arguments, `input` on standard input and exactly
// the given environment (plus PATH and the sanitizer settings), and waits for it.
Result<ToolResult> RunTool(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input, const Variables& env);

}  // namespace vantrel::testing
