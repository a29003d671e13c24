/*
 * Builds the API's global middleware, each a function that wraps the next Handler in a closure
 * running code before and after it. buildGlobalMiddleware returns them with the first pushed as
 * the outermost, so a request passes recovery, correlation, security headers, CORS, body limit,
 * rate limit and access log in that order before reaching the router. CorrelationMiddleware hands
 * the inner layers a request copy whose context carries the request and correlation ids; outer
 * layers still see the original. AccessLogMiddleware reads status and body size through
 * statusCapturingResponseWriter, which forwards every call to the real writer.
 */
#include "httpserver/middleware.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "core/uuid.h"
#include "httpserver/rate_limiter.h"
#include "httpserver/response.h"

namespace vantrel::httpserver {

namespace {
// Private to this file, so only ContextWithRequestID can set the value that RequestIDFromContext
// reads.
const ContextKey<std::string> requestIDContextKey;
}  // namespace

std::string RequestIDFromContext(const Context& ctx) {
  const std::string* id = ctx.Value(requestIDContextKey);
  // A context without the key gives an empty string rather than an error.
  return id ? *id : std::string();
}

Context ContextWithRequestID(const Context& ctx, std::string id) {
  return ctx.WithValue(requestIDContextKey, std::move(id));
}

std::string clientIPAddress(const Request& r) {
  std::string_view addr = r.RemoteAddr;
  if (addr.starts_with("[")) {
    size_t close = addr.find(']');
    // Trace for "[::1]:8080": close is 4, addr[5] is ':', and "8080" after it has no colon, so the
    // text between the brackets is returned.
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':' &&
        addr.substr(close + 2).find(':') == std::string_view::npos) {
      return std::string(addr.substr(1, close - 1));
    }
    // Brackets without a single trailing ":port" are kept whole.
    return r.RemoteAddr;
  }
  size_t colon = addr.rfind(':');
  // No colon at all, so there is no port to strip.
  if (colon == std::string_view::npos) return r.RemoteAddr;
  std::string_view host = addr.substr(0, colon);
  // An unbracketed IPv6 address such as "fe80::1" leaves a colon in host after rfind, so it cannot
  // be split and stays whole.
  if (host.find(':') != std::string_view::npos || host.find_first_of("[]") != std::string_view::npos) {
    return r.RemoteAddr;
  }
  return std::string(host);
}

void statusCapturingResponseWriter::WriteHeader(int status) {
  // A later WriteHeader overwrites the recorded status.
  status_code_ = status;
  wrapped_.WriteHeader(status);
}

size_t statusCapturingResponseWriter::Write(std::string_view data) {
  // A body written without WriteHeader is counted as status 200.
  if (status_code_ == 0) status_code_ = 200;
  size_t n = wrapped_.Write(data);
  // Counts the bytes the wrapped writer reports as written, not the bytes offered.
  written_bytes_ += static_cast<int64_t>(n);
  return n;
}

Middleware RecoveryMiddleware(logging::Logger logger) {
  return [logger](Handler next) -> Handler {
    return [logger, next = std::move(next)](ResponseWriter& w, Request& r) {
      std::string what;
      try {
        next(w, r);
        return;
      } catch (const AbortHandler&) {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        // Exceptions not derived from std::exception have no message, so a fixed text is logged.
        what = "unbekannte ausnahme";
      }
      // r is the request as this middleware received it: no ids in its context yet.
      logging::Logger log = logger.WithContext(r.Context());
      log.Error("panic im request-handler abgefangen",
                {logging::Str("panic", what), logging::Str("path", r.Path())});
      WriteError(w, r, log, NewInternalError(std::nullopt));
    };
  };
}

Middleware CorrelationMiddleware() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      std::string request_id = UUID::MustNewRandom().String();
      std::string correlation_id = r.Header.Get("X-Correlation-ID");
      // A missing header or one that is not a UUID falls back to the request id, so both response
      // headers then carry the same value.
      if (correlation_id.empty() || !UUID::Parse(correlation_id)) correlation_id = request_id;
      Context ctx = ContextWithRequestID(r.Context(), request_id);
      ctx = logging::ContextWithCorrelationID(ctx, correlation_id);
      // Set before next runs, so the ids are on every answer, including error envelopes written
      // further in.
      w.Header().Set("X-Request-ID", request_id);
      w.Header().Set("X-Correlation-ID", correlation_id);
      // Only the copy carries the new context; the caller's r keeps the old one, which is why
      // RecoveryMiddleware logs without ids.
      Request inner = r.WithContext(std::move(ctx));
      next(w, inner);
    };
  };
}

Middleware SecurityHeadersMiddleware() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      Headers& h = w.Header();
      h.Set("X-Content-Type-Options", "nosniff");
      h.Set("X-Frame-Options", "DENY");
      h.Set("Referrer-Policy", "no-referrer");
      h.Set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
      h.Set("Cache-Control", "no-store");
      next(w, r);
    };
  };
}

Middleware CORSMiddleware(std::vector<std::string> allowed_origins) {
  return [allowed_origins = std::move(allowed_origins)](Handler next) -> Handler {
    return [allowed_origins, next = std::move(next)](ResponseWriter& w, Request& r) {
      std::string origin = r.Header.Get("Origin");
      bool allowed = false;
      // An empty Origin never matches, even when the allowed list holds an empty entry.
      if (!origin.empty()) {
        for (const auto& o : allowed_origins) {
          if (o == origin) {
            allowed = true;
            break;
          }
        }
      }
      if (allowed) {
        Headers& h = w.Header();
        h.Set("Access-Control-Allow-Origin", origin);
        h.Set("Access-Control-Allow-Credentials", "true");
        h.Set("Access-Control-Allow-Headers",
              "Authorization, Content-Type, X-Correlation-ID, Idempotency-Key");
        h.Set("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
        h.Set("Access-Control-Max-Age", "600");
        h.Add("Vary", "Origin");
      }
      // Every OPTIONS request ends here and never reaches the router: 204 when the origin matched,
      // 403 for a missing or unlisted origin.
      if (r.Method == "OPTIONS") {
        w.WriteHeader(allowed ? 204 : 403);
        return;
      }
      next(w, r);
    };
  };
}

Middleware BodyLimitMiddleware(int64_t max_bytes) {
  return [max_bytes](Handler next) -> Handler {
    return [max_bytes, next = std::move(next)](ResponseWriter& w, Request& r) {
      // Only attaches the limit to a request copy; readJSONBody later answers an overlong body
      // with 413.
      Request inner = r.WithBodyLimit(max_bytes);
      next(w, inner);
    };
  };
}

Middleware AccessLogMiddleware(logging::Logger logger) {
  return [logger](Handler next) -> Handler {
    return [logger, next = std::move(next)](ResponseWriter& w, Request& r) {
      auto start = std::chrono::steady_clock::now();
      statusCapturingResponseWriter capture(w);
      next(capture, r);
      // A handler that wrote nothing leaves 0, which is logged as 200.
      int status = capture.statusCode() == 0 ? 200 : capture.statusCode();
      // The steady clock keeps the duration unaffected by changes to the wall clock.
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                      .count();
      // r here is the copy from CorrelationMiddleware, so the line carries the ids; an exception
      // from next skips this line and goes on to RecoveryMiddleware.
      logger.WithContext(r.Context())
          .Info("http request", {logging::Str("method", r.Method), logging::Str("path", r.Path()),
                                 logging::Int("status_code", status),
                                 logging::Int("response_bytes", capture.writtenBytes()),
                                 logging::Str("duration_ms", fmt::format("{:.2f}", ms))});
    };
  };
}

Handler notFoundHandler(logging::Logger logger) {
  return [logger](ResponseWriter& w, Request& r) {
    WriteError(w, r, logger.WithContext(r.Context()),
               NewAPIError(404, ErrorCodeNotFound, "Der angefragte Endpunkt existiert nicht."));
  };
}

// Push order is nesting order, so rate limiting sits outside the access log and a refused request
// gets no access-log line.
std::vector<Middleware> buildGlobalMiddleware(const config::HTTPConfig& http, logging::Logger logger,
                                              std::shared_ptr<const Clock> limiter_clock) {
  std::vector<Middleware> chain;
  chain.push_back(RecoveryMiddleware(logger));
  chain.push_back(CorrelationMiddleware());
  chain.push_back(SecurityHeadersMiddleware());
  chain.push_back(CORSMiddleware(http.AllowedOrigins));
  chain.push_back(BodyLimitMiddleware(http.MaxRequestBodyBytes));
  // Zero or a negative value leaves rate limiting out of the chain.
  if (http.RequestsPerMinute > 0) {
    auto limiter = std::make_shared<RateLimiter>(http.RequestsPerMinute, std::chrono::seconds(60),
                                                 std::move(limiter_clock));
    // The cleanup task runs at its default interval; the limiter lives as long as the middleware
    // closure holds its shared_ptr.
    startRateLimiterCleanup(*limiter);
    chain.push_back(RateLimitMiddleware(limiter, logger));
  }
  chain.push_back(AccessLogMiddleware(logger));
  return chain;
}

}  // namespace vantrel::httpserver
