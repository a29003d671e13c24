// The real vantrel-api as a child process against a harness database, and a plain HTTP client
// for walking its routes.
//
// ApiProcess starts $VANTREL_BUILD_DIR/bin/vantrel-api with the VANTREL_* variables of the given
// database on a free loopback port, waits until "/health/live" answers, and stops it with
// SIGTERM. Its standard output and error go to a file that Log() reads back.
//
// Every call of the client opens its own connection and may choose the local address it comes
// from (any of 127.0.0.0/8), so tests can act as different clients towards the per-address
// limits.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vantrel::testing {

using Variables = std::map<std::string, std::string>;

// The build directory: $VANTREL_BUILD_DIR (set by ctest), else derived from the test program's
// own path (<build>/<subdir>/.../program) by looking for bin/ upwards.
std::string BuildDir();

// The VANTREL_DB_* variables for a harness conninfo (its socket directory becomes 127.0.0.1,
// where the harness cluster listens as well).
Variables DatabaseVariables(const std::string& conninfo);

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
// cannot be read within 30 s.
Result<HttpResponse> DoHttp(const std::string& address, const HttpRequest& req);

class ApiProcess {
 public:
  // Starts the program with the database variables of `conninfo`, a listen address on a free
  // port, JSON logs, a test encryption key, and `extra` on top (which may override any of them).
  static Result<std::unique_ptr<ApiProcess>> Start(const std::string& conninfo, const Variables& extra = {});
  ~ApiProcess();
  ApiProcess(const ApiProcess&) = delete;
  ApiProcess& operator=(const ApiProcess&) = delete;

  // "127.0.0.1:<port>".
  const std::string& Address() const { return address_; }
  // Standard output and error so far.
  std::string Log() const;
  // SIGTERM, then waits for the exit; the exit status (128+signal when killed by one).
  int Stop();

  Result<HttpResponse> Call(HttpRequest req) const { return DoHttp(address_, req); }

 private:
  ApiProcess() = default;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exitStatus_ = -1;
  std::string address_;
  std::string logPath_;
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
