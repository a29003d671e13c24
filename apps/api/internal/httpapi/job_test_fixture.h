// The routes through the real router and identity service (RoutesTest: a logged-in account and
// the request helper), and the job and repository routes on top (JobRoutesTest: the job store and
// one registered repository), with helpers to read the answers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/test_fixture.h"
#include "core/json.h"
#include "httpapi/router.h"
#include "catalog/resolver.h"
#include "catalog/store.h"
#include "httpserver/recording_writer.h"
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

// The routes through the real router and identity service, called in process: the identity part
// of the router's dependencies, an account logged in through the login route whose token requests
// carry, and Serve to call a route as a client would.
class RoutesTest : public auth::AuthTest {
 protected:
  // What every route group needs; a test adds the stores of the groups it calls.
  RouterDependencies IdentityDependencies() {
    RouterDependencies deps;
    deps.Config.HTTP.MaxRequestBodyBytes = 1 << 20;
    deps.Logger = logger_;
    deps.AuthRepository = repo_;
    deps.AuditRecorder = recorder_;
    deps.AuthService = auth::NewService(repo_, secrets_, recorder_, cfg_, logger_);
    return deps;
  }

  // The router over deps, with the super administrator "admin" logged in. Call it through
  // ASSERT_NO_FATAL_FAILURE, so that a refused login ends the set-up.
  void StartAsAdmin(RouterDependencies deps) {
    router_ = NewRouter(std::move(deps));
    LoginAs("admin", {"super_administrator"});
  }

  // Creates an account with the given roles, logs it in and makes its token the one requests carry.
  void LoginAs(const std::string& name, std::vector<std::string> roles) {
    accountID_ = CreateAccount(name, std::move(roles));
    Writer login = Serve("POST", "/api/v1/auth/login",
                         fmt::format(R"({{"username":"{}","password":"{}"}})", name, auth::kTestPassword), false);
    ASSERT_EQ(login.status(), 200) << login.body();
    token_ = At(login.json(), "data.tokens.access_token");
  }

  // The access token of an existing account, logged in through the login route.
  std::string Login(std::string_view name) {
    Writer login = Serve("POST", "/api/v1/auth/login",
                         fmt::format(R"({{"username":"{}","password":"{}"}})", name, auth::kTestPassword), false);
    EXPECT_EQ(login.status(), 200) << login.body();
    return At(login.json(), "data.tokens.access_token");
  }

  // One request from a client at 192.0.2.10, through the router or the given handler.
  Writer Serve(std::string method, std::string target, std::string body = "", bool withToken = true,
               const Handler* handler = nullptr) {
    Request r;
    r.Method = std::move(method);
    EXPECT_TRUE(r.SetTarget(target));
    r.RemoteAddr = "192.0.2.10:40000";
    r.Header.Set("User-Agent", "test-client/1.0");
    r.SetBody(std::move(body));
    if (withToken) r.Header.Set("Authorization", "Bearer " + token_);
    Writer w;
    (handler ? *handler : router_)(w, r);
    return w;
  }

  Handler router_;
  std::string token_;
  UUID accountID_;  // the account whose token requests carry
};

class JobRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_shared<jobs::PostgresStore>(pool_);
    catalog_ = std::make_shared<catalog::PostgresStore>(pool_);
    RouterDependencies deps = IdentityDependencies();
    deps.JobService = std::make_shared<jobs::Service>(store_, catalog_, recorder_, logger_);
    deps.RepositoryService = std::make_shared<repositories::Service>(repositories::NewStoreRegistry(catalog_), recorder_,
                                                                     logger_, WriteTimeout());
    deps.Config.HTTP.WriteTimeout = WriteTimeout();
    ASSERT_NO_FATAL_FAILURE(StartAsAdmin(std::move(deps)));
    auto repo = catalog_->RegisterRepository(ctx_, {.Name = "haupt", .RepositoryType = "local", .Location = "/srv/haupt"});
    ASSERT_TRUE(repo) << repo.error().Message();
    repo_id_ = repo->ID.String();
  }

  // The server's write time-out the routes are built with.
  virtual Duration WriteTimeout() const { return Duration::zero(); }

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
  std::shared_ptr<catalog::PostgresStore> catalog_;
  std::string repo_id_;
};

}  // namespace vantrel::httpapi
