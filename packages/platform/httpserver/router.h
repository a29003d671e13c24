// The routing table: patterns to handlers, and the one handler that dispatches to them.
//
// Patterns are "METHOD /path/{name}": a segment in braces matches exactly one non-empty path
// segment, read by the handler through Request::PathValue. The most specific match wins (a literal
// segment beats a wildcard in the same place); a GET pattern also answers HEAD; paths match
// exactly, without trailing-slash variants. Everything no pattern matches, a routed path with another method
// included, goes to the fallback registered for "/" (404, never 405).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "httpserver/http.h"

namespace vantrel::httpserver {

// Built once at start, then only read: safe for concurrent requests.
class ServeMux {
 public:
  // "METHOD /a/{id}/b", or "/" alone for the fallback (any method, any path). A malformed or
  // repeated pattern is a programming error and ends the process with a message.
  void Handle(std::string_view pattern, Handler handler);
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  struct Segment {
    std::string text;  // literal text or wildcard name
    bool wildcard;
  };
  struct Route {
    std::string pattern;
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
  Handler fallback_;
};

}  // namespace vantrel::httpserver
