#include "apps/api/cmd/vantrel-api/app.h"
#include "core/signals.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  vantrel::BlockShutdownSignals();
  vantrel::api::AppEnvironment env;
  env.handle_signals = true;
  return vantrel::api::RunApp(argc, argv, env);
}
