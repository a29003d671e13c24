// The peers of the alert delivery tests, all on 127.0.0.1 and stopped by their destructors:
//
// - TestAuthority: a CA made once per test program and a server certificate it signed for
//   "localhost", "mail.vantrel.test", "hook.vantrel.test", "other.vantrel.test" and 127.0.0.1.
//   Clients trust it through CAFile(); the names resolve only through the tests' own lookup.
// - SmtpServer: a real SMTP server (Debian's python3-aiosmtpd) with STARTTLS on that certificate
//   and PLAIN authentication for one account, or plain without TLS; records every mail.
// - WebhookReceiver: an HTTPS receiver that records every request and answers by its path
//   ("/status/500", "/redirect/301?to=<url>", else 204).
// - ScriptedSmtpPeer: an SMTP peer of our own for misbehaving or plain servers (EHLO refused, EHLO
//   without AUTH, without any extension or with 8BITMIME and SMTPUTF8, no answer at all) that records
//   the client's lines and whether it closed the connection.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace vantrel::testing {

class TestAuthority {
 public:
  // Made on first use; error() is empty when it worked.
  static const TestAuthority& Get();
  const std::string& CAFile() const { return caFile_; }
  const std::string& CertFile() const { return certFile_; }
  const std::string& KeyFile() const { return keyFile_; }
  const std::string& error() const { return error_; }

 private:
  TestAuthority();
  std::string dir_, caFile_, certFile_, keyFile_, error_;
};

// One python peer process; reads back its JSON-line record.
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& args, const std::string& record);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  const std::string& error() const { return error_; }
  int Port() const { return port_; }
  std::vector<json::Value> Records(const std::string& suffix = "") const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string record_;
  std::string error_;
};

class SmtpServer {
 public:
  struct Options {
    bool StartTLS = true;
    std::string Username = "alarm";
    std::string Password = "Geheim-Wort-7";
    bool SMTPUTF8 = true;  // offered in the EHLO answer (8BITMIME always is)
  };
  explicit SmtpServer(Options options);
  SmtpServer() : SmtpServer(Options{}) {}
  const std::string& error() const { return process_.error(); }
  int Port() const { return process_.Port(); }
  // Accepted mails: "subject" and "body" as a mail reader decodes them, "mail_from",
  // "mail_options" (the MAIL FROM parameters), "rcpt_tos", "data", "tls", "authenticated".
  std::vector<json::Value> Mails() const { return process_.Records(); }
  // Successful authentications: "mechanism", "tls".
  std::vector<json::Value> Logins() const { return process_.Records(".auth"); }

 private:
  static std::string NewRecord();
  std::string record_;
  PeerProcess process_;
};

class WebhookReceiver {
 public:
  // plain: HTTP instead of HTTPS, for peers of a program that trusts only the system's roots.
  explicit WebhookReceiver(bool plain = false);
  const std::string& error() const { return process_.error(); }
  int Port() const { return process_.Port(); }
  // Requests: "method", "path", "host", "headers" ([[name, value], ...]), "body".
  std::vector<json::Value> Requests() const { return process_.Records(); }

 private:
  std::string record_;
  PeerProcess process_;
};

class ScriptedSmtpPeer {
 public:
  enum Script {
    kEhloRefused,  // 502 to EHLO, then an ordinary server after HELO
    kNoAuth,       // EHLO answered without AUTH, otherwise ordinary
    kSilent,       // accepts the connection and never writes a byte
    kExtensions,   // EHLO answered with 8BITMIME and SMTPUTF8, otherwise ordinary
    kBare,         // EHLO answered without any extension, otherwise ordinary
  };
  explicit ScriptedSmtpPeer(Script script);
  ~ScriptedSmtpPeer();
  ScriptedSmtpPeer(const ScriptedSmtpPeer&) = delete;
  ScriptedSmtpPeer& operator=(const ScriptedSmtpPeer&) = delete;
  int Port() const { return port_; }
  // The client's lines so far, without line ends.
  std::vector<std::string> Lines() const;
  // True once the client closed its connection (read end of file).
  bool ClientClosed() const { return closed_.load(); }
  // True once a client has connected.
  bool ClientConnected() const { return connected_.load(); }
  // Mails accepted after DATA (their text up to the final dot).
  std::vector<std::string> Mails() const;

 private:
  void Serve(int fd);
  Script script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> connected_{false};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> mails_;
  std::thread thread_;
};

}  // namespace vantrel::testing
