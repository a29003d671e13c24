#include "httpserver/server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/durations.h"
#include "core/json.h"
#include "core/text.h"
#include "httpserver/response.h"
#include "httpserver/worker_pool.h"

namespace vantrel::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr size_t kMaxHeaderBytes = 1 << 20;
// Bytes of an oversized body read past the limit so the connection can answer cleanly.
constexpr uint64_t kBodyDrainAllowance = 256 << 10;
constexpr int64_t kDefaultMaxBodyBytes = 1 << 20;
// Handlers are mostly short and CPU-bound; blocked ones make the pool grow.
WorkerPool::Options HandlerPoolOptions() {
  WorkerPool::Options o;
  o.core_workers = std::max<size_t>(16, 2 * std::thread::hardware_concurrency());
  o.max_workers = 4096;
  o.grow_after = std::chrono::milliseconds(2);
  o.retire_after = std::chrono::seconds(60);
  return o;
}
constexpr size_t kReadChunk = 8192;

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// The HTTP layer's own refusals, written before any handler saw the request: the error envelope
// without request id, and the connection closed after it.
struct Refusal {
  int status;
  std::string_view reason;
  std::string_view code;
  std::string_view message;
  // The header field a refusal names, and what is wrong with it.
  std::string_view field{};
  std::string_view problem{};
};
constexpr Refusal kBadRequest{400, "Bad Request", "BAD_REQUEST", "Die Anfrage ist fehlerhaft."};
constexpr Refusal kHeaderTooLarge{431, "Request Header Fields Too Large", "REQUEST_HEADER_FIELDS_TOO_LARGE",
                                  "Die Kopfzeilen der Anfrage sind zu groß."};
constexpr Refusal kUnsupportedCoding{501, "Not Implemented", "NOT_IMPLEMENTED",
                                     "Die Übertragungskodierung der Anfrage wird nicht unterstützt."};

std::string RefusalText(const Refusal& r) {
  // Written before there is a request, so without a request id.
  APIError err{.StatusCode = r.status, .Code = std::string(r.code), .Message = std::string(r.message), .Details = {},
               .cause = {}};
  if (!r.field.empty()) {
    err.Details["field"] = json::Value(std::string(r.field));
    err.Details["problem"] = json::Value(std::string(r.problem));
  }
  std::string body = EncodeErrorEnvelope(err, "").value_or("{}");
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      r.status, r.reason, body.size(), body);
}

// The field at the start of `rest` when its value holds a control character, which HTTP forbids
// and the parser stops at (NUL among them): its name and the problem, so that the refusal names
// the field. Nothing when `rest` does not begin with such a field.
std::optional<std::pair<std::string_view, std::string_view>> FieldWithControlCharacter(std::string_view rest) {
  auto tchar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  size_t colon = rest.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string_view name = rest.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), tchar)) return std::nullopt;
  for (size_t i = colon + 1; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (c == '\r' && i + 1 < rest.size() && rest[i + 1] == '\n') return std::nullopt;
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return std::pair{name, c == 0 ? std::string_view("nul_character") : std::string_view("invalid_value")};
    }
  }
  return std::nullopt;
}

// Only a request that names exactly the chunked coding has a body we can delimit; any other
// coding (or a list of them) would leave its bytes to be read as the next request.
bool UnsupportedTransferCoding(const http::fields& fields) {
  auto [first, last] = fields.equal_range(http::field::transfer_encoding);
  if (first == last) return false;
  if (std::next(first) != last) return true;
  std::string_view v(first->value().data(), first->value().size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return !beast::iequals(v, "chunked");
}

// Splits "host:port"; IPv6 hosts in brackets.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (address.starts_with("[")) {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return false;
    }
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
    return true;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  return host.find(':') == std::string::npos;
}

// A string body that keeps at most `keep` bytes and stops the read once more than `stop_after`
// bytes came in, so an oversized body never fills the memory.
struct CappedBody {
  struct value_type {
    std::string data;
    uint64_t keep = 0;
    uint64_t stop_after = 0;
    uint64_t total = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length && *length > body_.stop_after) {
        ec = http::error::body_limit;
        return;
      }
      if (length) body_.data.reserve(static_cast<size_t>(std::min(*length, body_.keep)));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        const char* p = static_cast<const char*>(b.data());
        size_t len = b.size();
        if (body_.data.size() < body_.keep) {
          size_t room = static_cast<size_t>(body_.keep - body_.data.size());
          body_.data.append(p, std::min(room, len));
        }
        n += len;
      }
      body_.total += n;
      if (body_.total > body_.stop_after) {
        ec = http::error::body_limit;
        return n;
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The answer a handler produced, handed from the worker back to the connection.
struct Answer {
  int status = 200;
  Headers headers;
  std::string body;
  bool abort = false;
};

// Buffers one answer. Headers are taken at the moment the status is set.
class BufferedResponseWriter final : public ResponseWriter {
 public:
  BufferedResponseWriter(std::function<void(std::string_view)> error_log)
      : error_log_(std::move(error_log)) {}
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ != 0) {
      error_log_("http: superfluous response.WriteHeader call");
      return;
    }
    if (status < 100 || status > 999) {
      error_log_(fmt::format("http: invalid WriteHeader code {}", status));
      status = 500;
    }
    status_ = status;
    sent_headers_ = headers_;
  }
  size_t Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowed(status_)) return 0;
    body_.append(data);
    return data.size();
  }
  Answer Take() {
    if (status_ == 0) WriteHeader(200);
    return Answer{status_, std::move(sent_headers_), std::move(body_), false};
  }

 private:
  std::function<void(std::string_view)> error_log_;
  Headers headers_;
  Headers sent_headers_;
  int status_ = 0;
  std::string body_;
};

class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  // Closes the connection when no request is in progress on it; otherwise it closes itself after
  // its answer because the server is shutting down.
  virtual void CloseIfIdle() = 0;
  virtual void CloseNow() = 0;
};

}  // namespace

struct Server::Impl {
  Impl(Handler h, logging::Logger log, config::HTTPConfig cfg)
      : handler(std::move(h)),
        logger(std::move(log)),
        config(std::move(cfg)),
        pool(HandlerPoolOptions()) {}
  ~Impl();

  void LogError(std::string_view line) const { logger.Error(line); }
  void StartIOThreads();
  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void StartConnection(tcp::socket socket);
  void PostServeError(Error err);

  // Requests in progress, for the drain.
  void RequestStarted() {
    std::lock_guard lock(active_mutex);
    ++active_requests;
  }
  void RequestFinished() {
    std::lock_guard lock(active_mutex);
    --active_requests;
    active_cv.notify_all();
  }

  void Register(ConnectionBase* c, std::weak_ptr<ConnectionBase> weak) {
    std::lock_guard lock(connections_mutex);
    connections.emplace(c, std::move(weak));
  }
  void Unregister(ConnectionBase* c) {
    std::lock_guard lock(connections_mutex);
    connections.erase(c);
  }
  std::vector<std::shared_ptr<ConnectionBase>> LiveConnections() {
    std::vector<std::shared_ptr<ConnectionBase>> out;
    std::lock_guard lock(connections_mutex);
    for (auto& [p, w] : connections) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  Status CloseListener();

  Handler handler;
  logging::Logger logger;
  config::HTTPConfig config;
  uint64_t max_body_bytes = 0;
  std::string address;
  std::optional<ssl::context> tls;
  std::atomic<bool> shutting_down{false};

  // Used by connections as they are destroyed, so declared before the io_context.
  std::mutex active_mutex;
  std::condition_variable active_cv;
  int64_t active_requests = 0;
  std::mutex connections_mutex;
  std::unordered_map<ConnectionBase*, std::weak_ptr<ConnectionBase>> connections;

  // The one-slot result of serving.
  std::mutex serve_mutex;
  std::condition_variable serve_cv;
  std::optional<Error> serve_error;
  bool cancelled = false;

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  // The acceptor and its retry timer live on one strand.
  tcp::acceptor acceptor{asio::make_strand(io)};
  std::optional<asio::steady_timer> accept_timer;
  int accept_failures = 0;  // temporary accept errors in a row

  WorkerPool pool;
};

namespace {

template <class Stream>
class Connection final : public ConnectionBase,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <class... Args>
  Connection(Server::Impl& server, std::string peer, Args&&... args)
      : server_(server),
        stream_(std::forward<Args>(args)...),
        timer_(stream_.get_executor()),
        peer_(std::move(peer)) {}

  ~Connection() override {
    EndRequest();
    server_.Unregister(this);
  }

  void Start() {
    server_.Register(this, this->shared_from_this());
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->Begin(); });
  }

  void CloseIfIdle() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (!self->active_) self->Close();
    });
  }

  void CloseNow() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->Close(); });
  }

 private:
  // Runs one step of this connection. Whatever it throws (Beast's parser throws on a field longer
  // than 64 KiB, a handler may set a header the response cannot hold) ends this connection only:
  // logged once, and refused with 431 while the request is still being read.
  template <class F>
  void Guarded(F&& step) noexcept {
    try {
      step();
    } catch (const std::exception& e) {
      Abandon(e.what());
    } catch (...) {
      Abandon("unbekannte ausnahme");
    }
  }
  void Abandon(std::string_view what) noexcept {
    try {
      server_.LogError(fmt::format("http: connection from {} abandoned: {}", peer_, what));
      if (reading_ && !closed_) {
        reading_ = false;
        Refuse(kHeaderTooLarge);
        return;
      }
    } catch (...) {
    }
    Close();
  }

  void Begin() {
    if constexpr (kTLS) {
      SetDeadlineAfter(HandshakeTimeout());
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                self->Guarded([&] { self->OnHandshake(ec); });
                              });
    } else {
      WaitForRequest(true);
    }
  }

  static constexpr bool kTLS = !std::is_same_v<Stream, tcp::socket>;

  tcp::socket& Socket() {
    if constexpr (kTLS) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  Duration HandshakeTimeout() const {
    Duration d{};
    for (Duration c : {server_.config.ReadHeaderTimeout, server_.config.ReadTimeout,
                       server_.config.WriteTimeout}) {
      if (c > Duration::zero() && (d == Duration::zero() || c < d)) d = c;
    }
    return d;
  }

  // One deadline for the connection at a time; when it passes the socket is closed, which ends
  // whatever operation is pending.
  void SetDeadline(std::optional<SteadyTime> when) {
    ++deadline_generation_;
    timer_.cancel();
    if (!when) return;
    timer_.expires_at(*when);
    timer_.async_wait([self = this->shared_from_this(), gen = deadline_generation_](
                          beast::error_code ec) {
      if (ec || gen != self->deadline_generation_) return;
      self->CloseSocket();
    });
  }
  void SetDeadlineAfter(Duration d) {
    if (d <= Duration::zero()) {
      SetDeadline(std::nullopt);
    } else {
      SetDeadline(std::chrono::steady_clock::now() + d);
    }
  }
  static std::optional<SteadyTime> After(SteadyTime from, Duration d) {
    if (d <= Duration::zero()) return std::nullopt;
    return from + d;
  }
  static std::optional<SteadyTime> Earliest(std::optional<SteadyTime> a,
                                            std::optional<SteadyTime> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
  }

  void OnHandshake(beast::error_code ec) {
    if (ec) {
      if (!closed_) {
        server_.LogError(fmt::format("http: TLS handshake error from {}: {}", peer_, ec.message()));
      }
      Close();
      return;
    }
    WaitForRequest(true);
  }

  // Idle until the first byte of the next request arrives.
  void WaitForRequest(bool first) {
    if (closed_) return;
    if (server_.shutting_down.load()) {
      Close();
      return;
    }
    if (first) {
      SetDeadlineAfter(server_.config.ReadHeaderTimeout > Duration::zero()
                           ? server_.config.ReadHeaderTimeout
                           : server_.config.ReadTimeout);
    } else {
      SetDeadlineAfter(server_.config.IdleTimeout > Duration::zero() ? server_.config.IdleTimeout
                                                                     : server_.config.ReadTimeout);
    }
    if (watching_) {
      // The watch's read becomes the wait for this request; it owns buffer_ until it completes.
      watch_adopted_ = true;
      return;
    }
    if (peer_gone_) {
      Close();
      return;
    }
    if (buffer_.size() > 0) {
      OnFirstBytes(first);
      return;
    }
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this(), first](beast::error_code ec, size_t n) {
                              self->Guarded([&] {
                                if (ec) {
                                  self->Close();
                                  return;
                                }
                                self->buffer_.commit(n);
                                self->OnFirstBytes(first);
                              });
                            });
  }

  void OnFirstBytes(bool first) {
    if (closed_) return;
    BeginRequest();
    request_start_ = std::chrono::steady_clock::now();
    if (!first) {
      SetDeadlineAfter(server_.config.ReadHeaderTimeout > Duration::zero()
                           ? server_.config.ReadHeaderTimeout
                           : server_.config.ReadTimeout);
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser_->body_limit(boost::none);
    parser_->get().body().keep = server_.max_body_bytes;
    parser_->get().body().stop_after = server_.max_body_bytes + kBodyDrainAllowance;
    reading_ = true;
    Parse(true);
  }

  // Feeds the buffered bytes to the parser and reads more until the header (header_only) or the
  // whole message is parsed, then continues with OnHeader or OnBody. The parser is driven here
  // rather than by Beast's read operations so that what it throws reaches Guarded.
  void Parse(bool header_only) {
    if (closed_) return;
    auto finished = [&] { return header_only ? parser_->is_header_done() : parser_->is_done(); };
    beast::error_code ec;
    while (!finished() && buffer_.size() > 0) {
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
    if (ec || finished()) {
      header_only ? OnHeader(ec) : OnBody(ec);
      return;
    }
    stream_.async_read_some(
        buffer_.prepare(beast::read_size(buffer_, 65536)),
        [self = this->shared_from_this(), header_only](beast::error_code ec, size_t n) {
          self->Guarded([&] {
            if (self->closed_) return;
            self->buffer_.commit(n);
            if (ec == asio::error::eof) {
              // A message without length ends with the stream; anything else is cut short.
              ec = {};
              if (self->parser_->got_some()) {
                self->parser_->put_eof(ec);
              } else {
                ec = http::error::end_of_stream;
              }
              header_only ? self->OnHeader(ec) : self->OnBody(ec);
              return;
            }
            if (ec) {
              self->Close();
              return;
            }
            self->Parse(header_only);
          });
        });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::header_limit) {
        Refuse(kHeaderTooLarge);
      } else if (IsMalformed(ec)) {
        RefuseMalformed(ec);
      } else {
        Close();
      }
      return;
    }
    headers_end_ = std::chrono::steady_clock::now();
    auto& req = parser_->get();
    if (UnsupportedTransferCoding(req)) {
      Refuse(kUnsupportedCoding);
      return;
    }
    bool too_long = parser_->content_length() &&
                    *parser_->content_length() > req.body().stop_after;
    if (parser_->is_done() || too_long) {
      body_exceeded_ = too_long;
      Dispatch();
      return;
    }
    SetDeadline(Earliest(After(request_start_, server_.config.ReadTimeout),
                         After(headers_end_, server_.config.WriteTimeout)));
    if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this()](beast::error_code ec, size_t) {
                          self->Guarded([&] {
                            if (ec) {
                              self->Close();
                              return;
                            }
                            self->ReadBody();
                          });
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    parser_->eager(true);
    Parse(false);
  }

  void OnBody(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      body_exceeded_ = true;
    } else if (ec) {
      // A broken chunked body is the client's fault and can still be answered.
      if (IsMalformed(ec)) {
        RefuseMalformed(ec);
      } else {
        Close();
      }
      return;
    }
    Dispatch();
  }

  // The parser stops at the field whose value it refuses, so a field with a control character
  // begins the unread bytes and the refusal can name it; anything else is refused as it is.
  void RefuseMalformed(const beast::error_code& ec) {
    if (ec == http::error::bad_value) {
      auto unread = buffer_.data();
      if (auto faulty = FieldWithControlCharacter(
              std::string_view(static_cast<const char*>(unread.data()), unread.size()))) {
        const auto [field, problem] = *faulty;
        const std::string message =
            problem == "nul_character" ? fmt::format("Die Kopfzeile {} enthält ein NUL-Zeichen.", field)
                                       : fmt::format("Die Kopfzeile {} enthält ein Steuerzeichen.", field);
        Refuse(Refusal{kBadRequest.status, kBadRequest.reason, kBadRequest.code, message, field, problem});
        return;
      }
    }
    Refuse(kBadRequest);
  }

  // A parse error in the request itself, as opposed to the client going away.
  bool IsMalformed(const beast::error_code& ec) const {
    return !closed_ && ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
  }

  void Dispatch() {
    if (closed_) return;
    auto& msg = parser_->get();
    auto request = std::make_shared<Request>();
    request->Method = std::string(msg.method_string());
    if (!request->SetTarget(std::string_view(msg.target().data(), msg.target().size()))) {
      Refuse(kBadRequest);
      return;
    }
    // Header text goes on into sessions, audit events and logs, whose columns take UTF-8 only:
    // bytes that are none become U+FFFD here, as the lenient JSON decoder makes them, so that no
    // route meets them. (Control characters, NUL among them, never get here: see RefuseMalformed.)
    for (const auto& field : msg) {
      request->Header.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                          ToValidUTF8(std::string_view(field.value().data(), field.value().size())));
    }
    request->RemoteAddr = peer_;
    request->TLS = kTLS;
    auto& body = msg.body();
    bool too_large = body_exceeded_ || body.total > server_.max_body_bytes;
    request->SetBody(std::move(body.data));
    if (too_large) request->MarkBodyTooLarge();

    keep_alive_ = msg.keep_alive() && !body_exceeded_;
    head_ = msg.method() == http::verb::head;
    version_ = msg.version();
    parser_.reset();
    reading_ = false;
    SetDeadline(After(headers_end_, server_.config.WriteTimeout));

    auto [ctx, cancel] = WithCancel(Context::Background());
    *request = request->WithContext(ctx);
    cancel_request_ = cancel;
    // While an oversized body is still arriving its bytes are no request; it is not watched.
    if (!body_exceeded_) Watch();

    server_.pool.Submit([self = this->shared_from_this(), request, cancel = std::move(cancel)] {
      Server::Impl& server = self->server_;
      BufferedResponseWriter writer([&server](std::string_view line) { server.LogError(line); });
      Answer answer;
      try {
        server.handler(writer, *request);
        answer = writer.Take();
      } catch (const AbortHandler&) {
        answer.abort = true;
      } catch (const std::exception& e) {
        server.LogError(fmt::format("http: panic serving {}: {}", self->peer_, e.what()));
        answer.abort = true;
      } catch (...) {
        server.LogError(fmt::format("http: panic serving {}: unbekannte ausnahme", self->peer_));
        answer.abort = true;
      }
      cancel();
      asio::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
        self->Guarded([&] { self->WriteAnswer(std::move(answer)); });
      });
    });
  }

  // Reads from the connection while its request is handled and answered: the first bytes that
  // arrive are the next pipelined request and stay in buffer_; the end of the stream (or any
  // failure, the deadline's close included) cancels the request's context, so a long handler
  // stops for a client that went away. Nothing is watched once the next request's bytes are in
  // (then a close is only seen when that request is read). The read is never cancelled, so
  // nothing it got is lost and it cannot disturb the answer's write (a TLS stream allows one read
  // beside one write); the next WaitForRequest takes it over.
  void Watch() {
    if (closed_ || watching_ || peer_gone_ || buffer_.size() > 0) return;
    watching_ = true;
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              self->Guarded([&] { self->OnWatched(ec, n); });
                            });
  }

  void OnWatched(beast::error_code ec, size_t n) {
    watching_ = false;
    bool adopted = std::exchange(watch_adopted_, false);
    if (closed_) return;
    if (ec) {
      peer_gone_ = true;
      CancelRequest();
      if (adopted) Close();
      return;
    }
    buffer_.commit(n);
    // The next request has begun; it is read once this one is answered, and the watch ends here
    // so that WaitForRequest can parse what came without waiting for more.
    if (adopted) OnFirstBytes(false);
  }

  void CancelRequest() {
    if (cancel_request_) std::exchange(cancel_request_, nullptr)();
  }

  void WriteAnswer(Answer answer) {
    cancel_request_ = nullptr;
    if (closed_) return;
    if (answer.abort) {
      Close();
      return;
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version_ >= 11 ? 11 : 10);
    res->result(static_cast<unsigned>(answer.status));
    if (res->reason() == "<unknown-status>") {
      res->reason(fmt::format("status code {}", answer.status));
    }
    std::string handler_length;
    for (const auto& [name, value] : answer.headers.Fields()) {
      if (beast::iequals(name, "Content-Length")) {
        handler_length = value;
        continue;
      }
      if (beast::iequals(name, "Transfer-Encoding") || beast::iequals(name, "Connection")) continue;
      res->insert(name, value);
    }
    if (!answer.headers.Has("Date")) res->set(http::field::date, HttpDate());
    if (BodyAllowed(answer.status)) {
      if (head_) {
        res->set(http::field::content_length, !answer.body.empty() || handler_length.empty()
                                                  ? std::to_string(answer.body.size())
                                                  : handler_length);
      } else {
        res->set(http::field::content_length, std::to_string(answer.body.size()));
        res->body() = std::move(answer.body);
      }
    }
    if (server_.shutting_down.load() || peer_gone_) keep_alive_ = false;
    res->keep_alive(keep_alive_);
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
                        self->Guarded([&] { self->OnWritten(ec); });
                      });
  }

  void OnWritten(beast::error_code ec) {
    EndRequest();
    if (ec) {
      Close();
      return;
    }
    if (!keep_alive_) {
      if (body_exceeded_) {
        LingeringClose();
      } else {
        Close();
      }
      return;
    }
    body_exceeded_ = false;
    WaitForRequest(false);
  }

  // Answers a request that no handler will see and closes the connection. What the client still
  // sends is drained for a moment, so that it reads the answer instead of a reset.
  void Refuse(const Refusal& refusal) {
    EndRequest();
    reading_ = false;
    parser_.reset();
    auto data = std::make_shared<std::string>(RefusalText(refusal));
    SetDeadlineAfter(std::chrono::seconds(5));
    asio::async_write(stream_, asio::buffer(*data),
                      [self = this->shared_from_this(), data](beast::error_code ec, size_t) {
                        if (ec) {
                          self->Close();
                          return;
                        }
                        self->LingeringClose();
                      });
  }

  // After refusing to read an oversized body: stop sending, read and drop what the client still
  // sends for a moment, so it sees the answer instead of a reset.
  void LingeringClose() {
    beast::error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_send, ignored);
    SetDeadlineAfter(std::chrono::seconds(1));
    Drain();
  }
  void Drain() {
    auto scratch = std::make_shared<std::array<char, kReadChunk>>();
    Socket().async_read_some(asio::buffer(*scratch),
                             [self = this->shared_from_this(), scratch](beast::error_code ec, size_t n) {
                               self->drained_ += n;
                               if (ec || self->drained_ > kBodyDrainAllowance) {
                                 self->Close();
                                 return;
                               }
                               self->Drain();
                             });
  }

  void BeginRequest() {
    if (active_) return;
    active_ = true;
    server_.RequestStarted();
  }
  void EndRequest() {
    if (!active_) return;
    active_ = false;
    server_.RequestFinished();
  }

  void CloseSocket() {
    beast::error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
  }

  void Close() {
    EndRequest();
    CancelRequest();
    if (closed_) return;
    closed_ = true;
    ++deadline_generation_;
    timer_.cancel();
    CloseSocket();
  }

  Server::Impl& server_;
  Stream stream_;
  asio::steady_timer timer_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<CappedBody>> parser_;
  uint64_t deadline_generation_ = 0;
  SteadyTime request_start_{};
  SteadyTime headers_end_{};
  bool active_ = false;
  bool closed_ = false;
  bool reading_ = false;  // a request is being read and can still be refused
  bool keep_alive_ = false;
  bool head_ = false;
  bool body_exceeded_ = false;
  bool watching_ = false;       // a read runs beside the handler and its answer (Watch)
  bool watch_adopted_ = false;  // that read is the wait for the next request
  bool peer_gone_ = false;      // the watch saw the stream end
  CancelFunc cancel_request_;   // of the request being handled
  unsigned version_ = 11;
  uint64_t drained_ = 0;
};

bool IsTemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::connection_reset;
}

}  // namespace

Server::Impl::~Impl() {
  shutting_down.store(true);
  {
    std::promise<void> done;
    auto closed = done.get_future();
    asio::post(acceptor.get_executor(), [this, &done] {
      beast::error_code ignored;
      acceptor.close(ignored);
      if (accept_timer) accept_timer->cancel();
      done.set_value();
    });
    if (!io_threads.empty()) {
      closed.wait();
    } else {
      io.poll();
    }
  }
  for (auto& c : LiveConnections()) c->CloseNow();
  work.reset();
  io.stop();
  for (auto& t : io_threads) t.join();
  // The pool's destructor waits for handlers still running; what they post back is dropped with
  // the io_context.
}

void Server::Impl::StartIOThreads() {
  if (!io_threads.empty()) return;
  work.emplace(io.get_executor());
  unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
  for (unsigned i = 0; i < n; ++i) {
    io_threads.emplace_back([this] {
      // Connections catch their own exceptions; this keeps anything else from ending the
      // process, and the thread serving on.
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          LogError(fmt::format("http: unexpected exception on an I/O thread: {}", e.what()));
        } catch (...) {
          LogError("http: unexpected exception on an I/O thread");
        }
      }
    });
  }
}

void Server::Impl::PostServeError(Error err) {
  std::lock_guard lock(serve_mutex);
  if (!serve_error) serve_error = std::move(err);
  serve_cv.notify_all();
}

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (shutting_down.load() || !acceptor.is_open()) return;
  if (ec) {
    if (IsTemporaryAcceptError(ec)) {
      const Duration accept_backoff =
          ExponentialBackoff(std::chrono::milliseconds(5), ++accept_failures, std::chrono::seconds(1));
      LogError(fmt::format("http: Accept error: {}; retrying in {}", ec.message(),
                           FormatDuration(accept_backoff)));
      accept_timer.emplace(acceptor.get_executor());
      accept_timer->expires_after(accept_backoff);
      accept_timer->async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) Accept();
      });
      return;
    }
    PostServeError(Errorf("accept tcp {}: {}", address, ec.message()));
    return;
  }
  accept_failures = 0;
  StartConnection(std::move(socket));
  // Take every connection already waiting before queueing the next accept, so that a crowd of
  // busy connections cannot starve new ones. A failure here shows again in the async accept.
  for (int i = 0; i < 512 && acceptor.is_open(); ++i) {
    beast::error_code more;
    tcp::socket next(asio::make_strand(io));
    acceptor.accept(next, more);
    if (more) break;
    StartConnection(std::move(next));
  }
  Accept();
}

void Server::Impl::StartConnection(tcp::socket socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto remote = socket.remote_endpoint(ignored);
  std::string peer = ignored ? std::string() : FormatEndpoint(remote);
  if (tls) {
    std::make_shared<Connection<ssl::stream<tcp::socket>>>(*this, std::move(peer), std::move(socket),
                                                           *tls)
        ->Start();
  } else {
    std::make_shared<Connection<tcp::socket>>(*this, std::move(peer), std::move(socket))->Start();
  }
}

Status Server::Impl::CloseListener() {
  std::promise<beast::error_code> done;
  auto result = done.get_future();
  asio::post(acceptor.get_executor(), [this, &done] {
    beast::error_code ec;
    acceptor.close(ec);
    if (accept_timer) accept_timer->cancel();
    done.set_value(ec);
  });
  beast::error_code ec = result.get();
  if (ec) return Fail(Errorf("close tcp {}: {}", address, ec.message()));
  return Ok();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::string Server::Address() const { return impl_->address; }
bool Server::UsesTLS() const { return impl_->tls.has_value(); }

Status Server::Serve(const Context& ctx) {
  Impl& s = *impl_;
  s.logger.Info("http server gestartet", {logging::Str("address", s.address)});
  s.StartIOThreads();
  asio::post(s.acceptor.get_executor(), [&s] { s.Accept(); });

  {
    CallbackHandle on_done = ctx.OnDone([&s] {
      std::lock_guard lock(s.serve_mutex);
      s.cancelled = true;
      s.serve_cv.notify_all();
    });
    std::unique_lock lock(s.serve_mutex);
    s.serve_cv.wait(lock, [&] { return s.cancelled || s.serve_error.has_value(); });
    if (s.serve_error) return Fail(*s.serve_error);
  }

  s.logger.Info("http server wird beendet");
  auto deadline = std::chrono::steady_clock::now() + s.config.ShutdownTimeout;
  s.shutting_down.store(true);
  Status closed = s.CloseListener();
  for (auto& c : s.LiveConnections()) c->CloseIfIdle();
  if (!closed) return Fail(Errorf("http server konnte nicht geordnet beendet werden: {}", closed.error()));
  {
    std::unique_lock lock(s.active_mutex);
    bool drained = s.active_cv.wait_until(lock, deadline, [&] { return s.active_requests == 0; });
    if (!drained) {
      return Fail(Errorf("http server konnte nicht geordnet beendet werden: {}",
                         Error(ErrDeadlineExceeded)));
    }
  }
  s.logger.Info("http server beendet");
  return Ok();
}

Result<std::unique_ptr<Server>> NewServer(Handler handler, logging::Logger logger,
                                          config::HTTPConfig config) {
  auto impl = std::make_unique<Server::Impl>(std::move(handler), logger.WithComponent("http"),
                                             std::move(config));
  Server::Impl& s = *impl;
  s.max_body_bytes = static_cast<uint64_t>(
      s.config.MaxRequestBodyBytes > 0 ? s.config.MaxRequestBodyBytes : kDefaultMaxBodyBytes);
  const std::string& listen = s.config.ListenAddress;

  // The system's own text stays as it is, introduced by a German sentence.
  auto systemSays = [](std::string_view what, const beast::error_code& ec) {
    return ec ? fmt::format("{}; das Betriebssystem meldet: {}", what, ec.message()) : std::string(what);
  };
  auto bind_error = [&](const std::string& cause) {
    return Fail(Errorf("HTTP-Adresse {} konnte nicht gebunden werden: {}", Quote(listen),
                       Error(cause)));
  };
  std::string host, port;
  if (!SplitHostPort(listen, host, port)) {
    return bind_error("in der Adresse fehlt der Port (Form HOST:PORT)");
  }
  tcp::endpoint endpoint;
  beast::error_code ec;
  if (host.empty()) {
    tcp::resolver resolver(s.io);
    auto results = resolver.resolve(tcp::v6(), "::", port, tcp::resolver::passive, ec);
    if (ec || results.empty()) return bind_error(systemSays("der Port ist unbrauchbar", ec));
    endpoint = results.begin()->endpoint();
  } else {
    tcp::resolver resolver(s.io);
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) return bind_error(systemSays("der Name oder der Port ist unbrauchbar", ec));
    endpoint = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
  }
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && endpoint.protocol() == tcp::v6() && host.empty()) {
    s.acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) s.acceptor.non_blocking(true, ec);
  if (ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return bind_error(systemSays("der Port ist belegt oder nicht erlaubt", ec));
  }
  s.address = FormatEndpoint(s.acceptor.local_endpoint());

  if (!s.config.TLSCertificateFile.empty()) {
    auto tls_error = [&](const std::string& cause) {
      beast::error_code ignored;
      s.acceptor.close(ignored);
      return Fail(Errorf("das TLS-Zertifikat konnte nicht geladen werden: {}", Error(cause)));
    };
    ssl::context tls(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.use_certificate_chain_file(s.config.TLSCertificateFile, ec);
    if (ec) return tls_error(fmt::format("{}: {}", s.config.TLSCertificateFile, ec.message()));
    tls.use_private_key_file(s.config.TLSPrivateKeyFile, ssl::context::pem, ec);
    if (ec) return tls_error(fmt::format("{}: {}", s.config.TLSPrivateKeyFile, ec.message()));
    if (SSL_CTX_check_private_key(tls.native_handle()) != 1) {
      return tls_error("der private schlüssel passt nicht zum zertifikat");
    }
    s.tls.emplace(std::move(tls));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace vantrel::httpserver
