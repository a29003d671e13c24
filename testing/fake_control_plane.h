// A stand-in for the control plane's agent routes: plain HTTP on 127.0.0.1, one request per
// connection ("Connection: close"), each answered by the test's handler and recorded. A reply may
// also drop the connection without an answer, which the agent sees as an unreachable server.
// Header-only (Boost.Beast), so tests below the HTTP layer can use it without linking it.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::testing {

// Requests are handled one at a time on a single server thread, so a slow handler delays every
// later connection.
class FakeControlPlane {
 public:
  // Filled from the parsed request; a header the client did not send arrives as an empty string.
  struct Request {
    std::string Method;
    std::string Target;
    std::string Authorization;
    std::string ContentType;
    std::string Accept;
    std::string Body;
  };
  struct Reply {
    // A default-constructed Reply answers 204 with no body and no Content-Type.
    int Status = 204;
    std::string Body;
    bool Drop = false;  // close the connection without an answer
    std::string Location;
  };
  using Handler = std::function<Reply(const Request&)>;

  static Reply Json(int status, std::string body) { return Reply{status, std::move(body), false, {}}; }
  // The status is never written, because a Drop reply is skipped before any response is built.
  static Reply Drop() { return Reply{0, {}, true, {}}; }
  static Reply Redirect(int status, std::string location) { return Reply{status, {}, false, std::move(location)}; }
  // Builds an error envelope with a fixed request_id of "r"; code and message are pasted in
  // unescaped, so they must already be valid JSON string content.
  static Reply Error(int status, const std::string& code, const std::string& message) {
    return Json(status, "{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message + "\",\"request_id\":\"r\"}}");
  }
  // The data argument is inserted as raw JSON text, so a string value must carry its own quotes,
  // e.g. Data(200, "\"ok\"").
  static Reply Data(int status, const std::string& data) {
    return Json(status, "{\"data\":" + data + ",\"meta\":{\"request_id\":\"r\"}}");
  }

  // Binding port 0 lets the kernel choose a free port, which is read back after listen; the thread
  // starts last so that serve() sees port_ and the acceptor ready.
  explicit FakeControlPlane(Handler handler) : handler_(std::move(handler)), acceptor_(io_) {
    namespace asio = boost::asio;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // accept() blocks the server thread, so a throwaway connection wakes it; serve() then sees
  // stopping_ and returns before answering, and a failed connect is ignored.
  ~FakeControlPlane() {
    stopping_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under mu_, so the caller can iterate while the server thread keeps
  // appending.
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.Target);
    return out;
  }
  // Takes effect from the next request read; a request already being handled keeps the handler it
  // copied.
  void SetHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

 private:
  void serve() {
    namespace http = boost::beast::http;
    for (;;) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_) return;
      if (ec) continue;
      boost::beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      // Bodies up to 64 MiB (64 << 20 bytes) are accepted.
      parser.body_limit(64 << 20);
      http::read(socket, buffer, parser, ec);
      if (ec) continue;
      const auto& req = parser.get();
      Request r{std::string(req.method_string()), std::string(req.target()),
                std::string(req[http::field::authorization]), std::string(req[http::field::content_type]),
                std::string(req[http::field::accept]), req.body()};
      // The handler is copied under the lock but called outside it, so a handler may itself call
      // Requests() or SetHandler() without deadlocking.
      Handler h;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
        h = handler_;
      }
      Reply reply = h(r);
      // The socket is destroyed at the end of this iteration, closing the connection without a
      // response.
      if (reply.Drop) continue;
      // 11 is Beast's encoding of HTTP/1.1.
      http::response<http::string_body> res{static_cast<http::status>(reply.Status), 11};
      res.set(http::field::connection, "close");
      if (!reply.Location.empty()) res.set(http::field::location, reply.Location);
      if (!reply.Body.empty()) res.set(http::field::content_type, "application/json");
      res.body() = reply.Body;
      res.prepare_payload();
      http::write(socket, res, ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Request> requests_;
  // Must stay declared before acceptor_, which is constructed from it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  // Written by the destructor's thread and read by the server thread.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vantrel::testing
