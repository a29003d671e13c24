// A private sshd on 127.0.0.1 for tests of the SSH archive transport: its own host key, one
// client key allowed to log in as the current user, and a temporary directory whose files the
// tests (and the fake Proxmox server's vzdump) write and the transport reads. Stopped by the
// destructor.
#pragma once

#include <sys/types.h>

#include <string>

namespace vantrel::testing {

class SshdFixture {
 public:
  SshdFixture();
  ~SshdFixture();
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  // Empty when the daemon runs; else why it could not be started.
  const std::string& error() const { return error_; }
  int Port() const { return port_; }
  const std::string& Username() const { return user_; }
  const std::string& ClientPrivateKeyPEM() const { return clientKey_; }
  const std::string& HostKeyFingerprint() const { return hostFingerprint_; }  // "SHA256:..." unpadded
  const std::string& Dir() const { return dir_; }  // scratch space readable over SSH

 private:
  std::string dir_;
  std::string user_;
  std::string clientKey_;
  std::string hostFingerprint_;
  std::string error_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vantrel::testing
