// A TCP relay on loopback that stands between a client and a server which comes and goes: the
// client keeps one address (Port()) while the server restarts on new ports (SetTarget). The relay
// can cut the line for a while: its listener closes (new connections are refused, the port stays
// held) and every open connection is reset; after the cut it listens on the same port again.
//
// One thread of its own serves every connection; all public calls may come from any thread. The
// destructor resets what is still open and joins the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"

namespace vantrel::testing {

class TcpRelay {
 public:
  // Listens on a free port of 127.0.0.1 and forwards each connection to `target` ("host:port").
  static Result<std::unique_ptr<TcpRelay>> Start(const std::string& target);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int Port() const { return port_; }
  // Where connections made from now on go; open ones keep their server.
  void SetTarget(const std::string& target);
  // Cuts the line for `d` at once.
  void Cut(std::chrono::milliseconds d);
  // Arms a cut: the first connection whose client bytes contain `needle` is reset without those
  // bytes reaching the server, and the line is then cut for `d`. Fires once.
  void CutAtRequest(std::string needle, std::chrono::milliseconds d);
  // The cuts begun so far.
  int Cuts() const { return cuts_.load(); }
  // False while a cut lasts.
  bool Listening() const { return listening_.load(); }

 private:
  struct Pipe;
  TcpRelay() = default;
  void Serve(std::stop_token stop);
  void Wake();

  int port_ = 0;
  int wake_ = -1;      // eventfd: commands and the stop
  int listener_ = -1;  // bound all the time; listening unless cut
  std::atomic<int> cuts_{0};
  std::atomic<bool> listening_{false};

  mutable std::mutex mutex_;  // guards the fields below
  std::string target_;
  std::optional<std::chrono::milliseconds> cutNow_;
  std::string needle_;
  std::chrono::milliseconds needleCut_{0};

  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace vantrel::testing
