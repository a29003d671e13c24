// What the process tests of vantrel-api share: reading an answer by a dotted path, writing and
// reading files, a scratch directory that is removed with the test, another program of bin/ in the
// background, and the fixture of a running program with an administrator and one repository.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "database/pool.h"
#include "testing/api_process.h"
#include "testing/pool_test.h"
#include "testing/wait.h"

extern char** environ;

namespace vantrel::api::processtest {

namespace fs = std::filesystem;

// Guards against a hung program; a healthy run ends within two or three loop ticks.
constexpr auto kGuard = std::chrono::seconds(150);

// The value at "a.b.c" of an answer, or nullptr when a step is missing.
inline const json::Value* ValueAt(const json::Value& v, std::string_view path) {
  const json::Value* cur = &v;
  size_t start = 0;
  while (cur) {
    size_t dot = path.find('.', start);
    cur = cur->Find(path.substr(start, dot == std::string_view::npos ? path.size() - start : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return cur;
}

// The value at "a.b.0.c" as text: strings as they are, numbers and booleans as written, an array
// as "[n]", an object as "{}", a missing one as "<absent>".
inline std::string AtText(const json::Value& v, std::string_view path) {
  const json::Value* cur = &v;
  size_t start = 0;
  while (cur) {
    size_t dot = path.find('.', start);
    std::string key(path.substr(start, dot == std::string_view::npos ? path.size() - start : dot - start));
    if (cur->kind() == json::Value::Kind::kArray) {
      size_t i = std::stoul(key);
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
    case json::Value::Kind::kArray: return "[" + std::to_string(cur->AsArray().size()) + "]";
    case json::Value::Kind::kNull: return "null";
    default: return "{}";
  }
}

inline std::string Str(const json::Value& v, std::string_view path) {
  const json::Value* cur = ValueAt(v, path);
  return cur && cur->kind() == json::Value::Kind::kString ? cur->AsString() : "<absent>";
}

inline int64_t Int(const json::Value& v, std::string_view path) {
  const json::Value* cur = ValueAt(v, path);
  return cur ? cur->AsInt64().value_or(-1) : -1;
}

inline std::vector<std::string> Keys(const json::Value* v) {
  std::vector<std::string> keys;
  if (!v || v->kind() != json::Value::Kind::kObject) return keys;
  for (const auto& [k, _] : v->AsObject()) keys.push_back(k);
  return keys;
}

inline void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every object below a directory: "d" for a directory, "l:" and the target for a link, "f", the
// mode and the content for a file.
inline std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "d";
    } else {
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      out[rel] = fmt::format("f{:o}:", st.st_mode & 0777) + ReadFile(it->path());
    }
  }
  return out;
}

// A program of the build's bin/ running in the background with its output in files; killed when
// the object goes while it still runs.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args, const vantrel::testing::Variables& env,
             const fs::path& dir)
      : out_(dir / (program + ".out")), err_(dir / (program + ".err")) {
    std::vector<std::string> argv{vantrel::testing::BuildDir() + "/bin/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("PATH=") || kv.starts_with("ASAN_OPTIONS=") || kv.starts_with("UBSAN_OPTIONS=") ||
          kv.starts_with("LSAN_OPTIONS=")) {
        envs.emplace_back(kv);
      }
    }
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    if (Running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool Started() const { return pid_ > 0; }
  // Reaps the program once it has ended; its exit status then (128+signal when killed by one).
  std::optional<int> Ended() {
    if (!status_ && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return status_;
  }
  bool Running() { return pid_ > 0 && !Ended(); }
  void Signal(int sig) {
    if (Running()) ::kill(pid_, sig);
  }
  // The exit status once the program ends on its own; -1 when it still runs after `guard`.
  int Await(std::chrono::steady_clock::duration guard = vantrel::testing::kWaitGuard) {
    vantrel::testing::WaitUntil([&] { return Ended().has_value(); }, guard, std::chrono::milliseconds(20));
    return Ended().value_or(-1);
  }
  // SIGTERM (unless it has ended already) and the exit status; -1 (and killed) when it does not
  // end within the guard.
  int Stop() {
    if (pid_ <= 0) return -1;
    Signal(SIGTERM);
    const int status = Await();
    if (status < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      status_ = -1;
    }
    return status;
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_, err_;
};

// The first column of the query's row as text; "<null>" for NULL, "<error text>" on failure.
inline std::string QueryText(database::Pool& pool, std::string_view sql, std::string_view arg) {
  auto row = pool.QueryRow(Context::Background(), sql, arg);
  if (!row) return "<" + row.error().Message() + ">";
  return row->Get<std::optional<std::string>>(0).value_or(std::nullopt).value_or("<null>");
}

// Repeats the query until it gives one of `wanted` or `guard` has passed, and returns the last answer.
inline std::string AwaitQueryText(database::Pool& pool, std::string_view sql, std::string_view arg,
                                  const std::vector<std::string>& wanted, std::chrono::seconds guard) {
  std::string got;
  vantrel::testing::WaitUntil(
      [&] {
        got = QueryText(pool, sql, arg);
        return std::find(wanted.begin(), wanted.end(), got) != wanted.end();
      },
      guard, std::chrono::milliseconds(100));
  return got;
}

// A fresh directory below /tmp, removed with everything in it when the test ends.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = "/tmp/vp-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  fs::path operator/(std::string_view rel) const { return path_ / rel; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline constexpr std::string_view kAdminPassword = "Erstes-Admin-Passwort-7";

// The real vantrel-api on the test's database: an administrator made with vantrel-admin and
// logged in (admin_), and one repository "haupt" made with vantrel-repo and registered over the
// API (repoPath_, repositoryID_). The program is stopped, and must exit with 0, at the end.
class ProgramTest : public vantrel::testing::PoolTest {
 protected:
  int32_t PoolSize() const override { return 2; }
  // Variables of the program beyond the harness's own.
  virtual vantrel::testing::Variables ProgramVariables() { return {}; }

  void SetUp() override {
    PoolTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto admin = vantrel::testing::RunTool("vantrel-admin", {"create-admin", "--username", "admin"},
                                           std::string(kAdminPassword) + "\n",
                                           vantrel::testing::DatabaseVariables(conninfo()));
    ASSERT_TRUE(admin) << admin.error().Message();
    ASSERT_EQ(admin->exitStatus, 0) << admin->out << admin->err;
    StartApi();
    if (HasFatalFailure()) return;
    admin_ = Login("admin", kAdminPassword);
    ASSERT_FALSE(HasFailure());
    repoPath_ = (scratch_ / "repo").string();
    auto created = vantrel::testing::RunTool("vantrel-repo", {"create", repoPath_, "--name", "haupt"}, "", {});
    ASSERT_TRUE(created) << created.error().Message();
    ASSERT_EQ(created->exitStatus, 0) << created->out << created->err;
    vantrel::testing::HttpResponse repo = Send("POST", "/api/v1/repositories",
                                               fmt::format(R"({{"name":"haupt","location":"{}"}})", repoPath_), admin_);
    ASSERT_EQ(repo.status, 201) << repo.body;
    repositoryID_ = Str(repo.Json(), "data.id");
  }
  void TearDown() override {
    if (api_) {
      EXPECT_EQ(api_->Stop(), 0) << api_->Stderr();
    }
    PoolTest::TearDown();
  }

  void StartApi() {
    auto api = vantrel::testing::ApiProcess::Start(conninfo(), ProgramVariables());
    ASSERT_TRUE(api) << api.error().Message();
    api_ = std::move(*api);
  }
  // A second instance of the program on the same database, with `extra` over the fixture's
  // variables; null, with a failure, when it did not start.
  std::unique_ptr<vantrel::testing::ApiProcess> StartAnother(const vantrel::testing::Variables& extra = {}) {
    vantrel::testing::Variables variables = ProgramVariables();
    for (const auto& [name, value] : extra) variables[name] = value;
    auto api = vantrel::testing::ApiProcess::Start(conninfo(), variables);
    EXPECT_TRUE(api) << api.error().Message();
    return api ? std::move(*api) : nullptr;
  }

  // One request; the token (when given) as bearer, and the extra headers.
  vantrel::testing::HttpResponse Send(std::string method, std::string target, std::string body, std::string_view token,
                                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return SendTo(*api_, std::move(method), std::move(target), std::move(body), token, std::move(headers));
  }
  // The same to another instance of the program.
  vantrel::testing::HttpResponse SendTo(vantrel::testing::ApiProcess& api, std::string method, std::string target,
                                        std::string body, std::string_view token,
                                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    vantrel::testing::HttpRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.body = std::move(body);
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
    for (auto& h : headers) req.headers.push_back(std::move(h));
    auto resp = api.Call(req);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp.value_or(vantrel::testing::HttpResponse{});
  }

  std::string Login(std::string_view user, std::string_view password) {
    vantrel::testing::HttpResponse login = Send(
        "POST", "/api/v1/auth/login", fmt::format(R"({{"username":"{}","password":"{}"}})", user, password), "");
    EXPECT_EQ(login.status, 200) << login.body;
    return Str(login.Json(), "data.tokens.access_token");
  }

  std::string Text(std::string_view sql, std::string_view arg) { return QueryText(*pool_, sql, arg); }

  ScratchDir scratch_;
  std::unique_ptr<vantrel::testing::ApiProcess> api_;
  std::string admin_, repoPath_, repositoryID_;
};

}  // namespace vantrel::api::processtest
