// Serves the health routes through the service's full middleware chain, for bench/http-load.sh.
// Prints the bound address on the first line of standard output and serves until SIGINT or
// SIGTERM.
//
//   http_bench_server [--listen HOST:PORT] [--requests-per-minute N] [--log FILE]
//                     [--log-level LEVEL]
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/version.h"
#include "health/registry.h"
#include "httpapi/router.h"
#include "httpserver/server.h"
#include "logging/logger.h"

using namespace vantrel;

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8080";
  // Far above what one client can send, so the limiter is passed but never refuses.
  int64_t requests_per_minute = 1'000'000'000;
  std::string log_file = "/dev/null";
  std::string log_level = "info";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--listen") {
      listen = argv[i + 1];
    } else if (flag == "--requests-per-minute") {
      requests_per_minute = std::stoll(argv[i + 1]);
    } else if (flag == "--log-level") {
      log_level = argv[i + 1];
    } else if (flag == "--log") {
      log_file = argv[i + 1];
    } else {
      std::fprintf(stderr, "unbekannte option %s\n", flag.c_str());
      return 2;
    }
  }

  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  // Signals are taken by one thread with sigwait; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  int log_fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    std::perror(log_file.c_str());
    return 1;
  }
  logging::Logger logger = logging::New(logging::FdOutput(log_fd), "vantrel-api", log_level, "json");

  httpapi::RouterDependencies deps;
  deps.Config.Environment = config::Environment("development");
  deps.Config.ServiceName = "vantrel-api";
  deps.Config.HTTP.ListenAddress = listen;
  deps.Config.HTTP.ReadHeaderTimeout = std::chrono::seconds(10);
  deps.Config.HTTP.ReadTimeout = std::chrono::seconds(30);
  deps.Config.HTTP.WriteTimeout = std::chrono::seconds(60);
  deps.Config.HTTP.IdleTimeout = std::chrono::seconds(120);
  deps.Config.HTTP.ShutdownTimeout = std::chrono::seconds(20);
  deps.Config.HTTP.MaxRequestBodyBytes = 1 << 20;
  deps.Config.HTTP.RequestsPerMinute = requests_per_minute;
  deps.Logger = logger;
  deps.HealthRegistry = std::make_shared<health::Registry>(std::chrono::seconds(5));
  deps.BuildVersion = std::string(kVersion);

  auto server = httpserver::NewServer(httpapi::NewRouter(deps), logger, deps.Config.HTTP);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->Address().c_str());
  std::fflush(stdout);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread waiter([&signals, cancel = cancel] {
    int sig = 0;
    sigwait(&signals, &sig);
    cancel();
  });
  Status served = (*server)->Serve(ctx);
  // Serve returns early only on a serving failure; wake the waiter so it can be joined.
  if (!served) kill(getpid(), SIGTERM);
  waiter.join();
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().Message().c_str());
    return 1;
  }
  close(log_fd);
  return 0;
}
