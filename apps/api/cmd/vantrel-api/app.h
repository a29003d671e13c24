// Start-up of the control plane: the version command, then the service's whole life in run().
// Everything the process touches from outside comes in through AppEnvironment, so tests can run
// the start-up in-process.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "apps/api/cmd/vantrel-api/loops.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "httpserver/http.h"
#include "logging/logger.h"

namespace vantrel::api {

struct AppEnvironment {
  config::LookupFunc lookup = config::LookupEnv;  // the process environment
  std::ostream* out = nullptr;                    // version text; std::cout when null
  std::ostream* err = nullptr;                    // failure line; std::cerr when null
  std::shared_ptr<logging::Output> log_output;    // log lines; standard output when null
  // SIGINT and SIGTERM end the service. Only for a process whose main has called
  // BlockShutdownSignals before starting any thread.
  bool handle_signals = false;
  // The service also ends when this context does (tests end it in-process).
  Context parent = Context::Background();
  // Tests: run these in place of the loops the program builds.
  std::optional<std::vector<BackgroundLoop>> loops;
  // Tests: wraps the router's handler.
  std::function<httpserver::Handler(httpserver::Handler)> wrap_handler;
};

// "version", "-version" or "--version".
bool isVersionArgument(std::string_view arg);

// The whole life of the service; returns when it has stopped.
Status run(const AppEnvironment& env);

// The program: answers the version command or runs the service, and turns a failure into one
// line on the error stream. Returns the exit status.
int RunApp(int argc, char** argv, const AppEnvironment& env);

}  // namespace vantrel::api
