/*
 * Starts a private sshd for tests. The constructor fills a fresh temporary directory with newly
 * generated host and client keys, an authorized_keys copied from the client's public key, and an
 * sshd_config bound to a free loopback port. It then forks sshd in the foreground and returns once
 * the port accepts a connection, or records in error_ why it did not. The destructor sends
 * SIGTERM, reaps the child and removes the directory. Run, ReadAll, FreePort and Accepts are the
 * helpers for these steps.
 */
#include "testing/sshd_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace vantrel::testing {
namespace {

// Runs command through the shell and returns its standard output. status receives pclose's wait
// status, or -1 when popen failed, so callers test it against 0.
std::string Run(const std::string& command, int* status) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) {
    *status = -1;
    return out;
  }
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  *status = pclose(f);
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gets a free port by binding to port 0 on loopback and reading back what getsockname assigned.
// The socket is closed before returning, so that sshd can bind the port itself.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

SshdFixture::SshdFixture() {
  char tmpl[] = "/tmp/vantrel-sshd-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp";
    return;
  }
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  if (passwd* pw = ::getpwuid(::geteuid()); pw != nullptr) user_ = pw->pw_name;
  int st = 0;
  // Both keys are ed25519 with an empty passphrase (-N ''), so neither sshd nor a client using the
  // client key asks for one.
  Run(fmt::format("ssh-keygen -q -t ed25519 -N '' -C host -f {0}/host_key && ssh-keygen -q -t ed25519 -N '' -C client -f {0}/client_key",
                  dir_),
      &st);
  if (st != 0) {
    error_ = "ssh-keygen fehlgeschlagen";
    return;
  }
  std::string fp = Run(fmt::format("ssh-keygen -l -E sha256 -f {}/host_key.pub", dir_), &st);
  // "256 SHA256:abc... host (ED25519)"
  size_t a = fp.find("SHA256:");
  hostFingerprint_ = fp.substr(a, fp.find(' ', a) - a);
  clientKey_ = ReadAll(dir_ + "/client_key");
  // authorized_keys holds only the client's public key, so that key is the one that logs in.
  std::filesystem::copy_file(dir_ + "/client_key.pub", dir_ + "/authorized_keys");
  ::chmod((dir_ + "/authorized_keys").c_str(), 0600);
  ::mkdir("/run/sshd", 0755);  // privilege separation directory; exists on most hosts

  port_ = FreePort();
  // Only public key login is enabled. StrictModes no skips sshd's checks on the ownership and
  // modes of the key files, and the pid file lies in the scratch directory.
  std::ofstream(dir_ + "/sshd_config") << fmt::format(
      "Port {1}\nListenAddress 127.0.0.1\nHostKey {0}/host_key\nAuthorizedKeysFile {0}/authorized_keys\n"
      "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\nStrictModes no\n"
      "UsePAM no\nPermitRootLogin prohibit-password\nPidFile {0}/sshd.pid\nLogLevel ERROR\n",
      dir_, port_);
  pid_ = ::fork();
  // The child execs sshd with -D, so it stays in the foreground as this very process and pid_
  // names sshd itself for kill and waitpid. -E writes its log to sshd.log, which the start loop
  // reports. Status 127 means the exec failed.
  if (pid_ == 0) {
    std::string config = dir_ + "/sshd_config";
    std::string log = dir_ + "/sshd.log";
    ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", config.c_str(), "-E", log.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Up to 200 tries 25 ms apart, about five seconds. A child that has already exited is reaped
  // here, and its log becomes the error.
  for (int i = 0; i < 200; ++i) {
    if (Accepts(port_)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "sshd endete beim start: " + ReadAll(dir_ + "/sshd.log");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  error_ = "sshd nahm keine verbindung an";
}

SshdFixture::~SshdFixture() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace vantrel::testing
