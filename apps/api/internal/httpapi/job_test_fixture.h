// The job and repository routes through the real router, identity service and job store: a
// logged-in super administrator, one registered repository, and helpers to read the answers.
#pragma once

#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/test_fixture.h"
#include "core/json.h"
#include "httpapi/recording_writer.h"
#include "httpapi/router.h"
#include "jobs/store.h"

namespace vantrel::httpapi {

// The answers of the routes, read through the one recording writer of the handler tests.
using Writer = RecordingWriter;

// A dotted path into a JSON value as text; "<absent>" when missing.
inline std::string At(const json::Value& v, std::string_view path) {
  const json::Value* cur = &v;
  size_t start = 0;
  while (cur) {
    size_t dot = path.find('.', start);
    std::string_view key = path.substr(start, dot == std::string_view::npos ? path.size() - start : dot - start);
    if (cur->kind() == json::Value::Kind::kArray) {
      size_t i = std::stoul(std::string(key));
      cur = i < cur->AsArray().size() ? &cur->AsArray()[i] : nullptr;
    } else {
      cur = cur->Find(key);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!cur) return "<absent>";
  switch (cur->kind()) {
    case json::Value::Kind::kString: return cur->AsString();
    case json::Value::Kind::kNumber: return cur->NumberText();
    case json::Value::Kind::kBool: return cur->AsBool() ? "true" : "false";
    case json::Value::Kind::kNull: return "null";
    case json::Value::Kind::kArray: return "[" + std::to_string(cur->AsArray().size()) + "]";
    default: return "{}";
  }
}

class JobRoutesTest : public auth::AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_shared<jobs::PostgresStore>(pool_);
    RouterDependencies deps;
    deps.Config.HTTP.MaxRequestBodyBytes = 1 << 20;
    deps.Logger = logger_;
    deps.AuthRepository = repo_;
    deps.AuditRecorder = recorder_;
    deps.AuthService = auth::NewService(repo_, secrets_, recorder_, cfg_, logger_);
    deps.JobStore = store_;
    deps.JobService = std::make_shared<jobs::Service>(store_, recorder_, logger_);
    deps.RepositoryService = std::make_shared<repositories::Service>(repositories::NewStoreRegistry(store_), recorder_,
                                                                     logger_, WriteTimeout());
    deps.Config.HTTP.WriteTimeout = WriteTimeout();
    router_ = NewRouter(std::move(deps));
    CreateAccount("admin", {"super_administrator"});
    Writer login = Serve("POST", "/api/v1/auth/login",
                         fmt::format(R"({{"username":"admin","password":"{}"}})", auth::kTestPassword), false);
    ASSERT_EQ(login.status(), 200) << login.body();
    token_ = At(login.json(), "data.tokens.access_token");
    auto repo = store_->RegisterRepository(ctx_, {.Name = "haupt", .RepositoryType = "local", .Location = "/srv/haupt"});
    ASSERT_TRUE(repo) << repo.error().Message();
    repo_id_ = repo->ID.String();
  }

  // The server's write time-out the routes are built with.
  virtual Duration WriteTimeout() const { return Duration::zero(); }

  Writer Serve(std::string method, std::string target, std::string body = "", bool withToken = true) {
    Request r;
    r.Method = std::move(method);
    EXPECT_TRUE(r.SetTarget(target));
    r.RemoteAddr = "192.0.2.10:40000";
    r.Header.Set("User-Agent", "test-client/1.0");
    r.SetBody(std::move(body));
    if (withToken) r.Header.Set("Authorization", "Bearer " + token_);
    Writer w;
    router_(w, r);
    return w;
  }

  std::string JobBody(std::string_view name, std::string_view extra = "") {
    return fmt::format(R"({{"name":"{}","schedule":{{"type":"daily","time":"02:30"}},)"
                       R"("sources":[{{"type":"filesystem","id":"/daten"}}],"repository_id":"{}"{}}})",
                       name, repo_id_, extra);
  }

  std::string CreateJob(std::string_view name) {
    Writer w = Serve("POST", "/api/v1/jobs", JobBody(name));
    EXPECT_EQ(w.status(), 201) << w.body();
    return At(w.json(), "data.id");
  }

  std::shared_ptr<jobs::PostgresStore> store_;
  Handler router_;
  std::string token_;
  std::string repo_id_;
};

}  // namespace vantrel::httpapi
