// Shared pieces of the HTTP tests: a log that keeps its lines, a server on a loopback port that
// serves in the background until Stop, and a handler that holds its request. Tests take them in
// with `using namespace testing;`.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/json.h"
#include "httpserver/http_test_client.h"
#include "httpserver/server.h"
#include "logging/logger.h"
#include "testing/log_capture.h"

namespace vantrel::httpserver::testing {

using CapturedLog = vantrel::testing::LogCapture;

// A test whose logger keeps its lines in `log`.
struct LoggingTest : ::testing::Test {
  std::shared_ptr<CapturedLog> log = std::make_shared<CapturedLog>();
  logging::Logger logger = logging::New(log, "vantrel-api", "debug", "json");
};

inline std::string Text(const json::Value& line, std::string_view key) {
  const json::Value* v = line.Find(key);
  if (!v) return "<absent>";
  if (v->kind() == json::Value::Kind::kString) return v->AsString();
  if (v->kind() == json::Value::Kind::kNumber) return v->NumberText();
  return "<other>";
}

inline config::HTTPConfig TestHTTPConfig() {
  config::HTTPConfig c;
  c.ListenAddress = "127.0.0.1:0";
  c.ReadHeaderTimeout = std::chrono::seconds(10);
  c.ReadTimeout = std::chrono::seconds(30);
  c.WriteTimeout = std::chrono::seconds(60);
  c.IdleTimeout = std::chrono::seconds(120);
  c.ShutdownTimeout = std::chrono::seconds(20);
  c.MaxRequestBodyBytes = 1 << 20;
  c.RequestsPerMinute = 600;
  return c;
}

// A Server serving on a background thread.
class RunningServer {
 public:
  RunningServer(Handler handler, logging::Logger logger, config::HTTPConfig config) {
    auto server = NewServer(std::move(handler), std::move(logger), std::move(config));
    if (!server) {
      ADD_FAILURE() << server.error().Message();
      return;
    }
    server_ = std::move(*server);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      Status st = server_->Serve(ctx);
      std::lock_guard lock(mutex_);
      result_ = st;
    });
  }
  ~RunningServer() {
    if (thread_.joinable()) Stop();
  }

  std::string Address() const { return server_->Address(); }
  Server& server() { return *server_; }

  // Cancels serving and returns what Serve returned.
  Status Stop() {
    cancel_();
    thread_.join();
    std::lock_guard lock(mutex_);
    return *result_;
  }

 private:
  std::unique_ptr<Server> server_;
  CancelFunc cancel_;
  std::thread thread_;
  std::mutex mutex_;
  std::optional<Status> result_;
};

// A handler that holds its one request until Release(), so that a test can act while the
// request is in progress. It must outlive the server that runs it.
class HeldHandler {
 public:
  // Signals its arrival, waits for Release() and answers `body`.
  Handler Answering(std::string body) {
    return [this, released = released_, body = std::move(body)](ResponseWriter& w, Request&) {
      entered_.set_value();
      released.wait();
      w.Write(body);
    };
  }
  void AwaitEntered() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

}  // namespace vantrel::httpserver::testing
