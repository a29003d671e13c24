// A port on 127.0.0.1 held for the object's lifetime, for tests of peers that do not answer:
// kSilent listens and lets connections wait in its backlog without ever answering; kRefusing is
// bound without listening, so that connections are refused and no one else can take the port.
#pragma once

namespace vantrel::testing {

class LoopbackPort {
 public:
  enum Kind { kSilent, kRefusing };

  explicit LoopbackPort(Kind kind);
  ~LoopbackPort();
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  // False when no port could be had.
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vantrel::testing
