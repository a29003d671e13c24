#include "apps/api/cmd/vantrel-api/app.h"

#include <sys/resource.h>
#include <unistd.h>

#include <iostream>

#include <fmt/format.h>

#include "core/version.h"

namespace vantrel::api {

namespace {

// Every connection, repository file and pool socket is a descriptor; the soft limit is often
// far below what the host allows.
void RaiseOpenFileLimit() {
  struct rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

bool isVersionArgument(std::string_view arg) {
  return arg == "version" || arg == "-version" || arg == "--version";
}

Status run(const AppEnvironment& env) {
  VANTREL_ASSIGN_OR_RETURN(config::Config cfg, config::Load("vantrel-api", env.lookup));

  auto output = env.log_output ? env.log_output : logging::FdOutput(STDOUT_FILENO);
  logging::Logger logger =
      logging::New(output, cfg.ServiceName, cfg.Logging.Level, cfg.Logging.Format);
  logger.Info("vantrel-api startet", {logging::Str("version", kVersion),
                                      logging::Str("environment", cfg.Environment.String())});
  return Ok();
}

int RunApp(int argc, char** argv, const AppEnvironment& env) {
  std::ostream& out = env.out ? *env.out : std::cout;
  std::ostream& err = env.err ? *env.err : std::cerr;
  if (argc > 1 && isVersionArgument(argv[1])) {
    out << fmt::format("vantrel-api {}\n", kVersion) << std::flush;
    return 0;
  }
  RaiseOpenFileLimit();
  if (Status st = run(env); !st) {
    err << fmt::format("vantrel-api konnte nicht gestartet werden: {}\n", st.error().Message())
        << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace vantrel::api
