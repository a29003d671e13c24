// The network front of vantrel-api: binds the listening address at construction (so a taken port
// or an unreadable certificate stops the start before any background work), serves one handler
// over HTTP/1.1, with TLS 1.2 or newer when a certificate is configured, and drains open requests
// within the shutdown time-out.
//
// Connections are served by asynchronous reads and writes on a few I/O threads; only a request
// being handled holds a thread (a worker of a pool that grows with the number of requests in
// progress), so idle keep-alive connections cost no thread. The server reads each body itself, up
// to MaxRequestBodyBytes of the configuration; a longer body reaches the handler cut to that size
// and marked too large (Request::BodyTooLarge), and its connection is closed after the answer.
//
// Time-outs from the configuration (zero means none): ReadHeaderTimeout for a request's headers
// (from its first byte; for the first request of a connection from the connection's start),
// ReadTimeout for headers and body together, WriteTimeout from the end of the headers to the end
// of the answer (the handler's time included), IdleTimeout between requests on a keep-alive
// connection. The TLS handshake gets the smallest of the first three.
//
// While a request is handled, its connection is read on: bytes of a next (pipelined) request are
// kept for it, and the client closing the connection (or the connection's deadline closing it)
// cancels the request's context, so that long work stops for an answer nobody can receive.
//
// Requests that cannot be read are refused with the error envelope and their connection closed:
// 431 for header fields too large (over the 1 MiB header limit, or a header or trailer field
// longer than 64 KiB), 400 for a malformed request or chunked body, 501 for a transfer coding
// other than chunked. An exception while reading or answering ends only its own connection.
//
// Problems of the HTTP layer (failed handshakes, failed accepts, exceptions escaping the handler
// or a connection, a status set twice) go to the log at error level with component "http".
//
// A Server is served once. Destroying it closes every connection and waits for handlers still
// running; after a failed drain a program that wants to end at once exits without destroying it.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "httpserver/http.h"
#include "logging/logger.h"

namespace vantrel::httpserver {

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound local address ("127.0.0.1:43817", "[::1]:8080"), with the real port for port 0.
  std::string Address() const;
  bool UsesTLS() const;

  // Serves until ctx ends, then shuts down in order: stops accepting, closes idle connections and
  // waits up to ShutdownTimeout for requests in progress. Returns a serving failure at once, or
  // "http server konnte nicht geordnet beendet werden: …" when the drain did not finish in time.
  Status Serve(const Context& ctx);

  struct Impl;

 private:
  friend Result<std::unique_ptr<Server>> NewServer(Handler, logging::Logger, config::HTTPConfig);
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Binds ListenAddress and, when TLSCertificateFile is set, loads the certificate chain and the
// private key. Fails with "HTTP-Adresse %q konnte nicht gebunden werden: …" or
// "das TLS-Zertifikat konnte nicht geladen werden: …" (the listener is released again).
Result<std::unique_ptr<Server>> NewServer(Handler handler, logging::Logger logger,
                                          config::HTTPConfig config);

}  // namespace vantrel::httpserver
