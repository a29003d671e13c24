/*
 * Runs the API server and the build's tools as child processes for tests, and talks to the server
 * over raw HTTP/1.1 sockets. Each child is started through posix_spawn with its standard streams
 * wired to files in a fresh temporary directory. Its environment is the given variables plus PATH
 * and the sanitizer settings. ApiProcess::Start builds that environment from a conninfo, spawns
 * the server and learns its bound address by polling the JSON log for the startup line. It then
 * probes /health/live until it answers 200. Ended reaps the child without blocking and caches its
 * exit status, which Wait, Signal and the destructor consult before touching the pid again.
 */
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
constexpr auto kGuard = std::chrono::seconds(60);
// Generous: a sanitized server on a loaded machine can take tens of seconds for one answer that
// hashes with Argon2id several times (second-factor enrolment).
constexpr int kIOTimeoutSeconds = 120;

// A file that is missing or cannot be opened yields an empty string, because inserting its empty
// buffer writes nothing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits on '\n' and drops the newline; a trailing newline adds no empty element ("a\nb\n" gives
// {"a","b"}), while an inner blank line is kept ("a\n\nb" gives {"a","","b"}).
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// mkdtemp rewrites the trailing XXXXXX in place, so the buffer must be writable and afterwards
// holds the created directory's path.
Result<std::string> MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return Fail(Error::FromErrno(errno, "mkdtemp"));
  return tmpl;
}

// A descriptor closed at the end of its scope.
struct File {
  // -1 marks a File that owns no descriptor, so the destructor closes nothing.
  int fd = -1;
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd >= 0) close(fd);
  }
  Status Open(const std::string& path, int flags) {
    // O_CLOEXEC keeps this descriptor out of any exec'd program; the dup2 actions in Spawn produce
    // copies at 0, 1 and 2 without that flag, so the child still inherits its streams. Mode 0600
    // applies only with O_CREAT.
    fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
    return Ok();
  }
};

// Spawns path with args and exactly env (plus PATH); its standard streams are the given
// descriptors.
Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& args, const Variables& env,
                    const File& in, const File& out, const File& err) {
  // These actions run in the child between fork and exec, so the parent's own standard streams are
  // untouched.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd, STDERR_FILENO);
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  // PATH comes from this process, or "/usr/bin:/bin" when it is unset.
  const char* pathVar = std::getenv("PATH");
  envText.push_back(std::string("PATH=") + (pathVar ? pathVar : "/usr/bin:/bin"));
  // The sanitizer settings of the test run apply to the child as well.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // Copied only when the caller's env does not name the variable, so an explicit value wins.
    if (const char* v = std::getenv(name); v && !env.contains(name)) envText.push_back(std::string(name) + "=" + v);
  }
  // envp and argv point into envText and argvText, which must stay alive until posix_spawn
  // returns.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn reports failure through its return value rather than errno, which is why rc is
  // passed to FromErrno.
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Error::FromErrno(rc, "posix_spawn " + path));
  return pid;
}

// Shell-style code: the exit code, or 128 plus the signal number (SIGKILL, 9, gives 137); -1 for
// any other state.
int ExitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Each chunk is a hex size line, CRLF, the data and CRLF: "5\r\nhello\r\n0\r\n\r\n" gives "hello".
// Decoding stops at the zero-size chunk, at a missing CRLF or at a size larger than what remains,
// keeping the chunks before it. strtoul stops at ';', so chunk extensions are ignored.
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
  // An empty VANTREL_BUILD_DIR counts as unset.
  if (const char* dir = std::getenv("VANTREL_BUILD_DIR"); dir && *dir) return dir;
  std::error_code ec;
  // On error read_symlink leaves an empty path, so the loop is skipped and "." is returned. The
  // walk stops before the root.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  while (!p.empty() && p != p.root_path()) {
    if (std::filesystem::exists(p / "bin" / "vantrel-api")) return p.string();
    p = p.parent_path();
  }
  return ".";
}

// Defaults are overwritten only by non-empty conninfo fields. A host starting with "/" is a socket
// directory and keeps 127.0.0.1. A malformed conninfo makes PQconninfoParse return null, leaving
// just the defaults; user and dbname are set only when named.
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

Variables ServiceVariables(const std::string& conninfo, const std::string& listenAddress) {
  Variables v = DatabaseVariables(conninfo);
  v["VANTREL_ENV"] = "test";
  v["VANTREL_LOG_FORMAT"] = "json";
  v["VANTREL_HTTP_LISTEN_ADDRESS"] = listenAddress;
  v["VANTREL_ENCRYPTION_KEYS"] = "v1:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // Names the version label that prefixes the entry in VANTREL_ENCRYPTION_KEYS.
  v["VANTREL_ENCRYPTION_CURRENT_KEY"] = "v1";
  return v;
}

std::string LogMessage(std::string_view line) {
  auto v = json::Parse(line);
  if (!v || v->kind() != json::Value::Kind::kObject) return {};
  const json::Value* msg = v->Find("msg");
  // A "msg" that is not a string also gives an empty result.
  return msg && msg->kind() == json::Value::Kind::kString ? msg->AsString() : std::string();
}

std::optional<std::string> LogAttribute(std::string_view line, std::string_view key) {
  auto v = json::Parse(line);
  if (!v || v->kind() != json::Value::Kind::kObject) return std::nullopt;
  const json::Value* attr = v->Find(key);
  // A present but non-string attribute, such as a number, gives nullopt.
  if (!attr || attr->kind() != json::Value::Kind::kString) return std::nullopt;
  return attr->AsString();
}

std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // Case-insensitive; the first matching header wins.
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

json::Value HttpResponse::Json() const {
  auto v = json::Parse(body);
  // An unparseable body gives a default-constructed value.
  return v ? *v : json::Value();
}

Result<HttpResponse> DoHttp(const std::string& address, const HttpRequest& req) {
  // The address is a numeric IPv4 host and port split at the last colon; inet_pton rejects host
  // names.
  size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  int port = std::atoi(address.substr(colon + 1).c_str());
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  // Closes the socket on every return path below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // The timeouts bound each send and recv call separately, not the whole exchange; an expired recv
  // returns -1 and fails the call.
  timeval tv{kIOTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Binding before connect fixes the source address; the zero port lets the kernel pick one.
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
  // Connection: close makes the server close after its answer, so reading to end of stream
  // delimits the response. Content-Length is sent even when it is 0.
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", req.method, req.target, address);
  for (const auto& [k, v] : req.headers) out += k + ": " + v + "\r\n";
  if (!req.body.empty()) out += "Content-Type: application/json\r\n";
  out += fmt::format("Content-Length: {}\r\n\r\n", req.body.size());
  out += req.body;
  for (size_t sent = 0; sent < out.size();) {
    // Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return Fail(Error::FromErrno(errno, "send"));
    sent += static_cast<size_t>(n);
  }
  std::string in;
  char buf[16384];
  // Reads until the peer closes; Content-Length of the answer is not consulted.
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
  // In "HTTP/1.1 200 OK" the three characters from index 9 are the status code.
  resp.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    // getline splits at '\n', leaving the CR of each CRLF to strip here; only spaces after the
    // colon are trimmed.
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

ApiProcess::ApiProcess(const Variables& env) {
  // Any failing step ends here with pid_ still -1, so Started() is false. The File objects close
  // this process's copies of the descriptors when the lambda returns, while the child keeps its
  // own.
  Status started = [&]() -> Status {
    VANTREL_ASSIGN_OR_RETURN(dir_, MakeTempDir());
    File in, out, err;
    VANTREL_TRY(in.Open("/dev/null", O_RDONLY));
    VANTREL_TRY(out.Open(dir_ + "/stdout", O_WRONLY | O_CREAT | O_APPEND));
    VANTREL_TRY(err.Open(dir_ + "/stderr", O_WRONLY | O_CREAT | O_APPEND));
    VANTREL_ASSIGN_OR_RETURN(pid_, Spawn(BuildDir() + "/bin/vantrel-api", {}, env, in, out, err));
    return Ok();
  }();
  if (!started) spawnError_ = started.error().Message();
}

Result<std::unique_ptr<ApiProcess>> ApiProcess::Start(const std::string& conninfo, const Variables& extra) {
  Variables env = ServiceVariables(conninfo);
  for (const auto& [k, v] : extra) env[k] = v;
  // On any failure return below, destroying p kills the child and removes its directory.
  auto p = std::make_unique<ApiProcess>(env);
  if (!p->Started()) return Fail(Error("vantrel-api could not be started: " + p->spawnError_));
  // Blocks until the startup line appears or the program ends, bounded by kGuard.
  const std::string address = p->Address();
  if (address.empty()) {
    int status = p->Stop();
    return Fail(Error(
        fmt::format("vantrel-api ended with status {} before serving:\n{}{}", status, p->Log(), p->Stderr())));
  }
  HttpRequest probe;
  probe.target = "/health/live";
  // Probes every 20 ms until 200, the guard expires, or the program has ended.
  for (auto deadline = std::chrono::steady_clock::now() + kGuard; std::chrono::steady_clock::now() < deadline;) {
    auto live = DoHttp(address, probe);
    if (live && live->status == 200) return p;
    if (p->Ended()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail(Error("vantrel-api does not answer /health/live:\n" + p->Log() + p->Stderr()));
}

ApiProcess::~ApiProcess() {
  if (Started() && !exited_) {
    // SIGKILL cannot be caught; the blocking waitpid then reaps the child so no zombie remains.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

bool ApiProcess::Ended() {
  if (!Started() || exited_) return true;
  int status = 0;
  // WNOHANG returns 0 while the child runs, and -1 on error; both count as not ended.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  exited_ = true;
  exitStatus_ = ExitStatusOf(status);
  return true;
}

std::optional<std::string> ApiProcess::AwaitLog(std::string_view msg) {
  // Rereads the whole stdout file every 10 ms and returns the earliest matching line, so a message
  // logged before the call is found too.
  for (auto deadline = std::chrono::steady_clock::now() + kGuard;;) {
    // Checked before reading: once the program has ended, its log is complete.
    const bool ended = Ended();
    for (const auto& line : Lines(Log())) {
      if (LogMessage(line) == msg) return line;
    }
    if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ApiProcess::Address() {
  if (address_.empty()) {
    auto line = AwaitLog("http server gestartet");
    // Only a non-empty address is cached; after a failure each call waits again.
    if (line) address_ = LogAttribute(*line, "address").value_or("");
  }
  return address_;
}

void ApiProcess::Signal(int sig) {
  // Skipped once reaped, since the pid may then belong to another process.
  if (Started() && !exited_) kill(pid_, sig);
}

int ApiProcess::Wait() {
  // Polls every 10 ms; at the guard the program is killed and reaped and -1 reported.
  for (auto deadline = std::chrono::steady_clock::now() + kGuard; !Ended();) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exited_ = true;
      exitStatus_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exitStatus_;
}

int ApiProcess::Stop() {
  Signal(SIGTERM);
  return Wait();
}

// Rereads the whole file on every call; empty when no temporary directory was created.
std::string ApiProcess::Log() const { return dir_.empty() ? "" : ReadFile(dir_ + "/stdout"); }

std::string ApiProcess::Stderr() const { return dir_.empty() ? "" : ReadFile(dir_ + "/stderr"); }

std::vector<std::string> ApiProcess::Messages() const {
  std::vector<std::string> out;
  // Non-JSON lines give empty strings, keeping one entry per log line.
  for (const auto& line : Lines(Log())) out.push_back(LogMessage(line));
  return out;
}

Result<ToolResult> RunTool(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input, const Variables& env) {
  VANTREL_ASSIGN_OR_RETURN(std::string dir, MakeTempDir());
  struct Remover {
    std::string dir;
    // Deletes the input and output files on every return path.
    ~Remover() { std::filesystem::remove_all(dir); }
  } remover{dir};
  std::string inPath = dir + "/in", outPath = dir + "/out", errPath = dir + "/err";
  {
    // The input goes to a file first, so the child reads it without a pipe the parent would have
    // to feed.
    std::ofstream in(inPath, std::ios::binary);
    in << input;
  }
  pid_t pid = -1;
  {
    // This scope closes the parent's descriptors before the wait.
    File in, out, err;
    VANTREL_TRY(in.Open(inPath, O_RDONLY));
    VANTREL_TRY(out.Open(outPath, O_WRONLY | O_CREAT | O_TRUNC));
    VANTREL_TRY(err.Open(errPath, O_WRONLY | O_CREAT | O_TRUNC));
    VANTREL_ASSIGN_OR_RETURN(pid, Spawn(BuildDir() + "/bin/" + program, args, env, in, out, err));
  }
  int status = 0;
  // Waits without a deadline, so a tool that never ends blocks here.
  if (waitpid(pid, &status, 0) != pid) return Fail(Error::FromErrno(errno, "waitpid"));
  return ToolResult{.exitStatus = ExitStatusOf(status), .out = ReadFile(outPath), .err = ReadFile(errPath)};
}

}  // namespace vantrel::testing
