/*
 * Starts the peers of the delivery tests. A shared CA is made once with the openssl command line,
 * Python peer processes report "ready <port>" on standard output and record into JSON-line files,
 * and an in-process SMTP peer answers on a thread of its own by a fixed script. SmtpServer and
 * WebhookReceiver build the record path and argument list, then hand both to PeerProcess. That
 * relies on record_ being declared before process_, so it is initialized first.
 */
#include "testing/notify_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace vantrel::testing {
namespace {

std::string MakeTempDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  // mkdtemp replaces the six X's in place; an empty string means no directory was made.
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// Output is discarded; true only when the shell reports exit status 0.
bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

const TestAuthority& TestAuthority::Get() {
  // A function-local static is built once on the first Get(), so every test in the program shares
  // one CA and one server certificate.
  static const TestAuthority authority;
  return authority;
}

TestAuthority::TestAuthority() {
  dir_ = MakeTempDir("vantrel-ca");
  if (dir_.empty()) {
    error_ = "mkdtemp";
    return;
  }
  caFile_ = dir_ + "/ca.pem";
  certFile_ = dir_ + "/server.pem";
  keyFile_ = dir_ + "/server.key";
  // The extension file gives the server certificate its alternative names and marks it a non-CA
  // server certificate; the third openssl call reads it through -extfile.
  std::ofstream(dir_ + "/ext.cnf")
      << "subjectAltName=DNS:localhost,DNS:mail.vantrel.test,DNS:hook.vantrel.test,DNS:other.vantrel.test,"
         "IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
         "extendedKeyUsage=serverAuth\n";
  // Each step runs only if the one before succeeded: a self-signed EC CA valid for two days, then
  // a server key with its signing request, then that request signed by the CA.
  bool ok =
      Run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                      "-subj /CN=vantrel-test-ca -keyout {0}/ca.key -out {0}/ca.pem",
                      dir_)) &&
      Run(fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
                      "-keyout {0}/server.key -out {0}/server.csr",
                      dir_)) &&
      Run(fmt::format("openssl x509 -req -in {0}/server.csr -CA {0}/ca.pem -CAkey {0}/ca.key -CAcreateserial "
                      "-days 2 -extfile {0}/ext.cnf -out {0}/server.pem",
                      dir_));
  // The file paths are set even when this fails, so callers must check error() before trusting
  // them.
  if (!ok) error_ = "openssl konnte die testzertifikate nicht erzeugen";
}

PeerProcess::PeerProcess(const std::vector<std::string>& args, const std::string& record) : record_(record) {
  int out[2];
  // O_CLOEXEC keeps the pipe out of exec'd programs. The dup2 copy on standard output does not
  // carry the flag, so the script still inherits it.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe";
    return;
  }
  std::vector<std::string> argv = {"/usr/bin/python3", VANTREL_NOTIFY_PEERS_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    ::execv(cargs[0], cargs.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string got;
  // The parent closed its write end above, so read returns 0 once the child exits, rather than
  // waiting for the deadline.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reads until the first full line arrives or 30 s pass; the 100 ms poll timeout keeps the
  // deadline checked while the child is silent.
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (got.starts_with("ready ")) {
    // For "ready 40123\n", atoi from offset 6 stops at the newline and gives 40123. Any other
    // output goes into error_, and port_ stays 0.
    port_ = std::atoi(got.c_str() + 6);
  } else {
    error_ = "der testpartner meldete sich nicht bereit: " + got;
  }
}

PeerProcess::~PeerProcess() {
  // pid_ stays -1 when pipe2 failed before fork. SIGTERM is followed by waitpid so the child is
  // reaped.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Re-reads the whole file on each call, so the result shows what the peer has written so far.
// Lines that do not parse are skipped, and a missing file gives an empty list.
std::vector<json::Value> PeerProcess::Records(const std::string& suffix) const {
  std::vector<json::Value> out;
  std::ifstream in(record_ + suffix);
  std::string line;
  while (std::getline(in, line)) {
    if (auto v = json::Parse(line)) out.push_back(std::move(*v));
  }
  return out;
}

// Each server gets a fresh directory; Logins() reads the file with ".auth" appended to this path.
std::string SmtpServer::NewRecord() { return MakeTempDir("vantrel-smtp") + "/mails.jsonl"; }

namespace {
std::vector<std::string> SmtpArgs(const std::string& record, const SmtpServer::Options& o) {
  std::vector<std::string> args = {"smtp", "--record", record};
  if (o.StartTLS) {
    // Creates the CA here if no earlier test used it.
    const auto& ca = TestAuthority::Get();
    args.insert(args.end(), {"--cert", ca.CertFile(), "--key", ca.KeyFile()});
  }
  if (!o.Username.empty()) args.insert(args.end(), {"--user", o.Username, "--password", o.Password});
  // Only the absence of SMTPUTF8 is passed on, as a flag.
  if (!o.SMTPUTF8) args.push_back("--no-smtputf8");
  return args;
}
}  // namespace

SmtpServer::SmtpServer(Options options) : record_(NewRecord()), process_(SmtpArgs(record_, options), record_) {}

namespace {
std::vector<std::string> WebhookArgs(const std::string& record, bool plain) {
  std::vector<std::string> args = {"webhook", "--record", record};
  if (!plain) {
    args.insert(args.end(), {"--cert", TestAuthority::Get().CertFile(), "--key", TestAuthority::Get().KeyFile()});
  }
  return args;
}
}  // namespace

WebhookReceiver::WebhookReceiver(bool plain)
    : record_(MakeTempDir("vantrel-webhook") + "/requests.jsonl"), process_(WebhookArgs(record_, plain), record_) {}

ScriptedSmtpPeer::ScriptedSmtpPeer(Script script) : script_(script) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // On any failure port_ stays 0 and no thread starts.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(listenFd_, 8) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Connections are served one after another on this one thread. The 50 ms poll timeouts let it
  // see stop_ soon after the destructor sets it.
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connected_ = true;
      Serve(fd);
      ::close(fd);
    }
  });
}

// stop_ is set before the join and the listening socket is closed after it, so the thread never
// polls a closed descriptor.
ScriptedSmtpPeer::~ScriptedSmtpPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::vector<std::string> ScriptedSmtpPeer::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> ScriptedSmtpPeer::Mails() const {
  std::lock_guard lock(mu_);
  return mails_;
}

void ScriptedSmtpPeer::Serve(int fd) {
  // The write result is ignored; the (void)! form silences the unused-result warning.
  auto say = [&](std::string_view s) { (void)!::write(fd, s.data(), s.size()); };
  // kSilent sends no greeting. Its client lines are still recorded below but never answered.
  if (script_ != kSilent) say("220 peer ready\r\n");
  std::string buffer;
  bool inData = false;
  std::string mail;
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read of 0 or an error counts as the client closing the connection.
    if (n <= 0) {
      closed_ = true;
      return;
    }
    buffer.append(buf, static_cast<size_t>(n));
    size_t nl;
    // Splits on CRLF and keeps a partial line for the next read: "EHLO a\r\nMA" records "EHLO a"
    // and leaves "MA" in buffer.
    while ((nl = buffer.find("\r\n")) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 2);
      {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
      }
      if (script_ == kSilent) continue;
      // In DATA mode every line up to a lone "." is appended with CRLF. The dot line ends the mail
      // and is not part of it.
      if (inData) {
        if (line == ".") {
          inData = false;
          {
            std::lock_guard lock(mu_);
            mails_.push_back(mail);
          }
          mail.clear();
          say("250 angenommen\r\n");
        } else {
          mail += line + "\r\n";
        }
        continue;
      }
      // The verb is the first four characters upper-cased: "ehlo x" gives "EHLO" and "MAIL
      // FROM:<a>" gives "MAIL". Shorter lines match nothing and get 500.
      std::string verb = line.substr(0, 4);
      for (auto& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (verb == "EHLO") {
        // kEhloRefused refuses every EHLO, while HELO below still succeeds. kNoAuth takes the
        // default answer, which advertises no AUTH.
        if (script_ == kEhloRefused) {
          say("502 EHLO nicht unterstuetzt\r\n");
        } else if (script_ == kExtensions) {
          say("250-peer\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n");
        } else if (script_ == kBare) {
          say("250 peer\r\n");
        } else {
          say("250-peer\r\n250 8BITMIME\r\n");
        }
      } else if (verb == "HELO") {
        say("250 peer\r\n");
      } else if (verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP") {
        say("250 ok\r\n");
      } else if (verb == "DATA") {
        inData = true;
        say("354 weiter\r\n");
      } else if (verb == "QUIT") {
        say("221 tschuess\r\n");
        // closed_ is set on QUIT as well, so ClientClosed() turns true before the client drops the
        // socket; the accept loop then closes fd.
        closed_ = true;
        return;
      } else {
        say("500 unbekannt\r\n");
      }
    }
  }
}

}  // namespace vantrel::testing
