#include "testing/api_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace vantrel::testing {

namespace {

// Bounds that only keep a broken program from hanging the test run.
constexpr auto kStartGuard = std::chrono::seconds(60);
constexpr auto kStopGuard = std::chrono::seconds(60);
constexpr int kIOTimeoutSeconds = 30;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<std::string> MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return Fail(Error::FromErrno(errno, "mkdtemp"));
  return tmpl;
}

Result<int> FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Error err = Error::FromErrno(errno, "bind");
    close(fd);
    return Fail(err);
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// Spawns path with args and exactly env (plus PATH); standard streams from/to the given files.
Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& args, const Variables& env,
                    const std::string& stdinPath, const std::string& stdoutPath, const std::string& stderrPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  if (stderrPath == stdoutPath) {
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
  }
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  const char* pathVar = std::getenv("PATH");
  envText.push_back(std::string("PATH=") + (pathVar ? pathVar : "/usr/bin:/bin"));
  // The sanitizer settings of the test run apply to the child as well.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name); v && !env.contains(name)) envText.push_back(std::string(name) + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Error::FromErrno(rc, "posix_spawn " + path));
  return pid;
}

int ExitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string DecodeChunked(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) break;
    size_t size = std::strtoul(std::string(body.substr(0, eol)).c_str(), nullptr, 16);
    body.remove_prefix(eol + 2);
    if (size == 0 || size > body.size()) break;
    out.append(body.substr(0, size));
    body.remove_prefix(std::min(body.size(), size + 2));
  }
  return out;
}

}  // namespace

std::string BuildDir() {
  if (const char* dir = std::getenv("VANTREL_BUILD_DIR"); dir && *dir) return dir;
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  while (!p.empty() && p != p.root_path()) {
    if (std::filesystem::exists(p / "bin" / "vantrel-api")) return p.string();
    p = p.parent_path();
  }
  return ".";
}

Variables DatabaseVariables(const std::string& conninfo) {
  Variables v{{"VANTREL_DB_HOST", "127.0.0.1"},
              {"VANTREL_DB_PORT", "5432"},
              {"VANTREL_DB_PASSWORD", "unbenutzt"},
              {"VANTREL_DB_SSLMODE", "disable"}};
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), nullptr);
  for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
    if (!o->val || !*o->val) continue;
    std::string key = o->keyword, val = o->val;
    if (key == "host" && !val.starts_with("/")) v["VANTREL_DB_HOST"] = val;
    if (key == "port") v["VANTREL_DB_PORT"] = val;
    if (key == "user") v["VANTREL_DB_USER"] = val;
    if (key == "dbname") v["VANTREL_DB_NAME"] = val;
    if (key == "password") v["VANTREL_DB_PASSWORD"] = val;
  }
  PQconninfoFree(opts);
  return v;
}

std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

json::Value HttpResponse::Json() const {
  auto v = json::Parse(body);
  return v ? *v : json::Value();
}

Result<HttpResponse> DoHttp(const std::string& address, const HttpRequest& req) {
  size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  int port = std::atoi(address.substr(colon + 1).c_str());
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  timeval tv{kIOTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!req.sourceAddress.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, req.sourceAddress.c_str(), &local.sin_addr) != 1) {
      return Fail(Error("bad source address " + req.sourceAddress));
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return Fail(Error::FromErrno(errno, "bind " + req.sourceAddress));
    }
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &remote.sin_addr) != 1) return Fail(Error("bad address " + address));
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    return Fail(Error::FromErrno(errno, "connect " + address));
  }
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", req.method, req.target, address);
  for (const auto& [k, v] : req.headers) out += k + ": " + v + "\r\n";
  if (!req.body.empty()) out += "Content-Type: application/json\r\n";
  out += fmt::format("Content-Length: {}\r\n\r\n", req.body.size());
  out += req.body;
  for (size_t sent = 0; sent < out.size();) {
    ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return Fail(Error::FromErrno(errno, "send"));
    sent += static_cast<size_t>(n);
  }
  std::string in;
  char buf[16384];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return Fail(Error::FromErrno(errno, "recv"));
    if (n == 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos || !in.starts_with("HTTP/1.")) {
    return Fail(Error("unreadable answer: " + in.substr(0, 200)));
  }
  HttpResponse resp;
  std::istringstream head(in.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  resp.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t c = line.find(':');
    if (c == std::string::npos) continue;
    size_t vstart = line.find_first_not_of(' ', c + 1);
    resp.headers.emplace_back(line.substr(0, c), vstart == std::string::npos ? "" : line.substr(vstart));
  }
  resp.body = in.substr(headEnd + 4);
  if (strcasecmp(resp.Header("Transfer-Encoding").c_str(), "chunked") == 0) resp.body = DecodeChunked(resp.body);
  return resp;
}

Result<std::unique_ptr<ApiProcess>> ApiProcess::Start(const std::string& conninfo, const Variables& extra) {
  VANTREL_ASSIGN_OR_RETURN(std::string dir, MakeTempDir());
  VANTREL_ASSIGN_OR_RETURN(int port, FreeLoopbackPort());
  Variables env = DatabaseVariables(conninfo);
  env["VANTREL_ENV"] = "test";
  env["VANTREL_LOG_FORMAT"] = "json";
  env["VANTREL_HTTP_LISTEN_ADDRESS"] = fmt::format("127.0.0.1:{}", port);
  env["VANTREL_ENCRYPTION_KEYS"] = "v1:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  env["VANTREL_ENCRYPTION_CURRENT_KEY"] = "v1";
  for (const auto& [k, v] : extra) env[k] = v;

  std::unique_ptr<ApiProcess> p(new ApiProcess());
  p->address_ = fmt::format("127.0.0.1:{}", port);
  p->logPath_ = dir + "/vantrel-api.log";
  VANTREL_ASSIGN_OR_RETURN(p->pid_, Spawn(BuildDir() + "/bin/vantrel-api", {}, env, "/dev/null", p->logPath_,
                                          p->logPath_));
  auto deadline = std::chrono::steady_clock::now() + kStartGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(p->pid_, &status, WNOHANG) == p->pid_) {
      p->exited_ = true;
      p->exitStatus_ = ExitStatusOf(status);
      return Fail(Error(fmt::format("vantrel-api ended with status {} before serving:\n{}", p->exitStatus_,
                                    p->Log())));
    }
    HttpRequest probe;
    probe.target = "/health/live";
    auto live = p->Call(probe);
    if (live && live->status == 200) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail(Error("vantrel-api does not answer /health/live:\n" + p->Log()));
}

ApiProcess::~ApiProcess() {
  if (pid_ > 0 && !exited_) Stop();
  if (!logPath_.empty()) std::filesystem::remove_all(std::filesystem::path(logPath_).parent_path());
}

std::string ApiProcess::Log() const { return ReadFile(logPath_); }

int ApiProcess::Stop() {
  if (pid_ <= 0 || exited_) return exitStatus_;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kStopGuard;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  exited_ = true;
  exitStatus_ = ExitStatusOf(status);
  return exitStatus_;
}

Result<ToolResult> RunTool(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input, const Variables& env) {
  VANTREL_ASSIGN_OR_RETURN(std::string dir, MakeTempDir());
  struct Remover {
    std::string dir;
    ~Remover() { std::filesystem::remove_all(dir); }
  } remover{dir};
  std::string inPath = dir + "/in", outPath = dir + "/out", errPath = dir + "/err";
  {
    std::ofstream in(inPath, std::ios::binary);
    in << input;
  }
  VANTREL_ASSIGN_OR_RETURN(pid_t pid, Spawn(BuildDir() + "/bin/" + program, args, env, inPath, outPath, errPath));
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return Fail(Error::FromErrno(errno, "waitpid"));
  return ToolResult{.exitStatus = ExitStatusOf(status), .out = ReadFile(outPath), .err = ReadFile(errPath)};
}

}  // namespace vantrel::testing
