// A small HTTP/1.1 client for tests: raw requests over a blocking socket, optionally through TLS
// with a chosen protocol range, and a parser for one answer. Every read gives up after 30 s so a
// broken server fails a test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::httpserver::testing {

// Header names are kept as received, in order. The body is sized by Content-Length only.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Compares names case-insensitively and returns the first match. The empty result for an absent
  // header cannot be told apart from an empty value; HasHeader can.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return {};
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
    }
    return false;
  }
};

// Passed directly to SSL_CTX_set_min/max_proto_version, so these hold OpenSSL protocol version
// constants.
struct TLSRange {
  int min_version;
  int max_version;
};

class Client {
 public:
  // address is "host:port" as Server::Address gives it.
  explicit Client(const std::string& address, std::optional<TLSRange> tls = std::nullopt) {
    // Splitting at the last colon turns "[::1]:8080" into host "[::1]" and port "8080". The
    // brackets are then stripped for getaddrinfo.
    std::string host = address.substr(0, address.rfind(':'));
    std::string port = address.substr(address.rfind(':') + 1);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // Only the first resolved address is tried. Any failure leaves fd_ at -1, so Connected() is
    // false.
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return;
    fd_ = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && connect(fd_, res->ai_addr, res->ai_addrlen) != 0) {
      close(fd_);
      fd_ = -1;
    }
    freeaddrinfo(res);
    if (fd_ < 0) return;
    // Makes recv and SSL_read fail after 30 s instead of blocking, which ends Fill and WaitClosed.
    timeval tv{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      // Old protocol versions need the lowest security level on the client side.
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_min_proto_version(ctx_, tls->min_version);
      SSL_CTX_set_max_proto_version(ctx_, tls->max_version);
      // The peer certificate is not verified, so the server's test certificate is accepted
      // whatever its issuer or name.
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      // After a failed handshake the socket and ssl_ stay open: HandshakeFailed() is true and
      // Connected() is false.
      if (SSL_connect(ssl_) != 1) {
        handshake_failed_ = true;
      }
    }
  }
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return fd_ >= 0 && !handshake_failed_; }
  bool HandshakeFailed() const { return handshake_failed_; }
  std::string NegotiatedProtocol() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

  // Loops over partial writes. MSG_NOSIGNAL turns a closed plain socket into a false return
  // instead of SIGPIPE.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                       : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer. For HEAD requests pass head = true: the body is not read.
  std::optional<Response> Read(bool head = false) {
    Response res;
    size_t end;
    // Bytes left in buffer_ by an earlier read, such as a pipelined answer, are used before
    // reading more.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::string head_text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    // "HTTP/1.1 200" is the shortest accepted line; characters 9-11 are the status.
    if (status_line.size() < 12) return std::nullopt;
    res.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t next = head_text.find("\r\n", pos);
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      size_t colon = line.find(':');
      // A line without ':' gets both name and value equal to the whole line. Only leading spaces
      // are trimmed.
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      res.headers.emplace_back(line.substr(0, colon), value);
      pos = next + 2;
    }
    // HEAD answers, 204, 304 and 1xx carry no body. Otherwise a missing Content-Length means
    // length 0.
    if (head || res.status == 204 || res.status == 304 || res.status / 100 == 1) return res;
    // stoul throws on a non-numeric value.
    size_t length = res.HasHeader("Content-Length") ? std::stoul(res.Header("Content-Length")) : 0;
    while (buffer_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    res.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return res;
  }

  std::optional<Response> Do(std::string_view raw, bool head = false) {
    if (!Send(raw)) return std::nullopt;
    return Read(head);
  }

  // True when the server closed the connection (end of stream or reset) before sending more.
  bool WaitClosed() {
    for (;;) {
      char c[512];
      ssize_t n = ssl_ ? SSL_read(ssl_, c, sizeof c) : ::recv(fd_, c, sizeof c, 0);
      if (n == 0) return true;
      // A plain socket reports false on the receive timeout (EAGAIN) and true on other errors such
      // as a reset. Under TLS, any error counts as closed. Data received meanwhile is discarded.
      if (n < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK) || ssl_ != nullptr;
    }
  }

 private:
  // Returns false on end of stream, on error, or on the 30 s timeout.
  bool Fill() {
    char buf[16384];
    ssize_t n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool handshake_failed_ = false;
  std::string buffer_;
};

// "METHOD target HTTP/1.1" with Host, the given header lines and, when non-empty, the body with
// its Content-Length.
inline std::string BuildRequest(std::string_view method, std::string_view target,
                                const std::vector<std::string>& header_lines = {},
                                std::string_view body = {}) {
  // The Host header is always "test".
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  for (const auto& h : header_lines) out += h + "\r\n";
  // POST, PATCH and PUT always carry Content-Length, with 0 for an empty body; other methods only
  // when there is a body.
  if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace vantrel::httpserver::testing
