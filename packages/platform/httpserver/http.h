// The HTTP types that handlers see. The server (server.h) turns each request it reads into a
// Request, runs the handler on a worker thread and sends what the handler wrote to its
// ResponseWriter; handlers never see the network library.
//
// A Request is a value: copying it is cheap (the body is shared, read-only), and middleware hand a
// modified copy (WithContext, WithBodyLimit) to the handler they wrap. A ResponseWriter belongs to
// one request and is used from that request's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"

namespace vantrel::httpserver {

// Header fields with names compared without regard to ASCII letter case; values keep their order.
class Headers {
 public:
  // The first value of the field, "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string_view value);
  // Appends a value, keeping the existing ones.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  // Fields in the order they were first added; names as first written.
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Query values as the URL's query gives them ("a=1&b=x+y"), percent-decoded, in their order.
using QueryValues = std::vector<std::pair<std::string, std::string>>;
// Splits at "&"; pairs that cannot be decoded are skipped, as are pairs with a ";".
QueryValues ParseQuery(std::string_view raw_query);
// Percent-decoding; `plus_as_space` for query parts. Empty on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space);

class Request {
 public:
  Request() = default;
  // `target` is the request target as sent ("/api/v1/users?page=2"). Returns false when its path
  // cannot be decoded.
  bool SetTarget(std::string_view target);

  std::string Method;
  Headers Header;
  // The connection's peer, "host:port" (IPv6 hosts in brackets).
  std::string RemoteAddr;
  bool TLS = false;

  // The request target as sent, its path (percent-decoded and as sent) and its raw query.
  const std::string& Target() const { return target_; }
  const std::string& Path() const { return path_; }
  const std::string& EscapedPath() const { return escaped_path_; }
  const std::string& RawQuery() const { return raw_query_; }
  const QueryValues& Query() const { return query_; }
  // The first value of a query parameter; "" when absent. `found` tells absent from empty.
  std::string QueryValue(std::string_view name, bool* found = nullptr) const;

  // The body as read by the server, at most the configured limit.
  const std::string& Body() const { return body_ ? *body_ : EmptyBody(); }
  void SetBody(std::string body);
  // True when the client sent more than the body limit allowed; Body() then holds the bytes up
  // to the limit. Reading a JSON body through decodeJSONBody answers 413 then.
  bool BodyTooLarge() const { return body_too_large_; }
  void MarkBodyTooLarge() { body_too_large_ = true; }
  // A copy whose body is cut to `limit` bytes, marked too large when it was longer.
  Request WithBodyLimit(int64_t limit) const;

  const vantrel::Context& Context() const { return ctx_; }
  Request WithContext(vantrel::Context ctx) const;

  // The wildcard values of the matched route pattern ("{id}"); "" when the pattern has none.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

 private:
  static const std::string& EmptyBody();

  std::string target_;
  std::string path_;
  std::string escaped_path_;
  std::string raw_query_;
  QueryValues query_;
  std::shared_ptr<const std::string> body_;
  bool body_too_large_ = false;
  vantrel::Context ctx_ = vantrel::Context::Background();
  std::vector<std::pair<std::string, std::string>> path_values_;
};

// What a handler answers through. Headers set after WriteHeader (or after the first Write, which
// implies status 200) are not sent. A status set twice keeps the first one.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; returns how many were taken (0 for statuses without a body).
  virtual size_t Write(std::string_view data) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
// Turns a handler into a handler that does its own work around it.
using Middleware = std::function<Handler(Handler)>;

// Applies the middleware from last to first, so the first is the outermost.
Handler Chain(Handler handler, const std::vector<Middleware>& middleware);

// Raised by a handler to drop the connection without an answer and without a logged error.
struct AbortHandler {};

}  // namespace vantrel::httpserver
