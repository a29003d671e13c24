// The one outbound HTTP client of the tree, over libcurl.
//
// A Client is built once with its settings and then used from any number of threads: each call
// borrows an idle connection handle (or makes one) and returns it afterwards, so connections are
// reused. Settings every client has: no proxy, no redirects followed, TLS 1.2 or newer, HTTP/1.1,
// a whole-request time-out, a cap on the bytes of an answer that are kept, and cancellation by
// the call's Context. Optionally the leaf certificate is pinned by its SHA-256: the pin replaces
// the ordinary verification and is checked inside the handshake, before any request byte is sent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"

namespace vantrel::httpclient {

struct Options {
  Duration RequestTimeout = 30s;   // whole request, connection included
  Duration ConnectTimeout = 15s;   // TCP and TLS handshake
  // 64 lower-case hex digits, or empty for ordinary verification against the system's roots.
  std::string PinnedSHA256;
  size_t MaxIdleConnections = 16;
  Duration IdleTimeout = 90s;
  size_t MaxResponseBytes = 4 << 20;
  // PEM file of the roots to trust instead of the system's; empty: the system's. Ignored with a pin.
  std::string CAFile;
};

struct Request {
  std::string Method = "GET";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // sent when not empty, or always for POST/PUT
  // When not empty, the URL's host is not looked up: the request connects to these addresses
  // (IP literals, tried in order) on a connection of its own, while TLS is still verified
  // against the host name. Callers pass the addresses their outbound check approved.
  std::vector<std::string> ConnectAddresses;
};

struct Response {
  int StatusCode = 0;
  std::string StatusLine;  // "400 Bad Request": code and reason phrase
  std::map<std::string, std::string> Headers;  // keys lower-cased, last value wins
  std::string Body;
  bool Truncated = false;  // the answer was longer than MaxResponseBytes and was cut there
};

// A transport failure (nothing or no complete answer arrived), as payload of the returned Error.
struct TransportError {
  // True when no byte of the request left this host (resolution, connection or TLS handshake
  // failed, the pin included), so repeating a non-idempotent request is safe.
  bool NothingSent = false;
  bool PinMismatch = false;
  std::string ExpectedSHA256;
  std::string PresentedSHA256;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // An answer of any status is a success; failures are transport failures (TransportError payload)
  // or the context's own error when it ended.
  Result<Response> Do(const Context& ctx, const Request& request) const;
  // Closes every idle connection.
  void CloseIdleConnections() const;
  const Options& options() const { return options_; }

  struct Handle;

 private:
  friend Result<std::shared_ptr<Client>> NewClient(Options options);
  explicit Client(Options options);
  std::unique_ptr<Handle> Borrow() const;
  void Return(std::unique_ptr<Handle> h) const;

  Options options_;
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<Handle>> idle_;
};

Result<std::shared_ptr<Client>> NewClient(Options options);

// The parts of an absolute URL that callers check. Scheme lower-cased.
struct URLParts {
  std::string Scheme;
  std::string Host;
  std::string Port;
  std::string Path;
  bool Login = false;  // the authority names a user or a password
};
// Fails for text that is no absolute URL.
Result<URLParts> ParseURL(std::string_view url);

namespace detail {
// libcurl's "host:port:addr,addr" entry that sends host:port to exactly the given addresses
// (IPv6 ones in brackets); empty when the host is itself an address literal.
std::string ConnectToEntry(std::string_view host, int port, const std::vector<std::string>& addresses);
// Once per process, before any libcurl use.
void GlobalInit();
// The German text of a libcurl failure (a CURLcode), with the system's error number of the
// connection attempt where it tells more (refused against unreachable).
std::string FailureText(int curlCode, long osErrno);
}  // namespace detail

}  // namespace vantrel::httpclient
