/*
 * Matches requests to handlers by method and path pattern. Handle parses "METHOD /a/{b}" patterns
 * into literal and wildcard segments and aborts the process on a malformed or conflicting pattern;
 * the bare pattern "/" registers the fallback. ServeHTTP splits the escaped request path into
 * decoded segments and picks the most specific matching route, and HEAD requests may also match
 * GET routes. It then stores the wildcard segments as path values on the request and calls the
 * handler, or else the fallback or a plain 404.
 */
#include "httpserver/router.h"

#include <cstdio>
#include <cstdlib>

namespace vantrel::httpserver {

namespace {

// A bad pattern is caught at setup: the message goes to stderr and the process aborts, so no
// server runs with a broken route table.
[[noreturn]] void BadPattern(std::string_view pattern, std::string_view why) {
  std::fprintf(stderr, "httpserver: route pattern \"%.*s\": %.*s\n", static_cast<int>(pattern.size()),
               pattern.data(), static_cast<int>(why.size()), why.data());
  std::abort();
}

// Segments of an escaped path ("/a/b%2Fc" gives "a", "b/c"); false when one cannot be decoded.
bool SplitPath(std::string_view escaped, std::vector<std::string>& out) {
  // A path that does not start with a slash yields false, and ServeHTTP then falls through to the
  // fallback or 404.
  if (!escaped.starts_with("/")) return false;
  escaped.remove_prefix(1);
  for (;;) {
    size_t slash = escaped.find('/');
    // Each segment is decoded only after splitting, so an escaped slash stays inside its segment.
    // The path "/" alone gives one empty segment.
    auto decoded = PercentDecode(escaped.substr(0, slash), false);
    if (!decoded) return false;
    out.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) return true;
    escaped.remove_prefix(slash + 1);
  }
}

}  // namespace

void ServeMux::Handle(std::string_view pattern, Handler handler) {
  // The whole pattern "/" is the fallback for any request no route matches; registering it a
  // second time aborts.
  if (pattern == "/") {
    if (fallback_) BadPattern(pattern, "registered twice");
    fallback_ = std::move(handler);
    return;
  }
  size_t blank = pattern.find(' ');
  // blank == 0 would leave an empty method, as in " /x".
  if (blank == std::string_view::npos || blank == 0) BadPattern(pattern, "needs a method");
  Route route;
  route.pattern = std::string(pattern);
  route.method = std::string(pattern.substr(0, blank));
  std::string_view path = pattern.substr(blank + 1);
  if (!path.starts_with("/")) BadPattern(pattern, "path must start with /");
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    // Only a whole segment in braces is a wildcard, named by the text between them, so "{id}"
    // names id. Braces anywhere else abort.
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      route.segments.push_back(Segment{std::string(seg.substr(1, seg.size() - 2)), true});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) BadPattern(pattern, "bad wildcard");
      route.segments.push_back(Segment{std::string(seg), false});
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  // Two routes conflict when they share the method and segment count and have wildcards in the
  // same places, with equal literals in between. Wildcard names do not count: "GET /u/{id}" and
  // "GET /u/{name}" conflict, while "GET /u/{id}" and "GET /u/me" do not and are ranked when
  // serving.
  for (const auto& r : routes_) {
    if (r.method != route.method || r.segments.size() != route.segments.size()) continue;
    bool same = true;
    for (size_t i = 0; i < r.segments.size() && same; ++i) {
      same = r.segments[i].wildcard == route.segments[i].wildcard &&
             (r.segments[i].wildcard || r.segments[i].text == route.segments[i].text);
    }
    if (same) BadPattern(pattern, "conflicts with \"" + r.pattern + "\"");
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::vector<std::string> segments;
  const Route* best = nullptr;
  bool best_exact_method = false;
  // An undecodable path leaves best null.
  if (SplitPath(r.EscapedPath(), segments)) {
    for (const auto& route : routes_) {
      bool exact_method = route.method == r.Method;
      // A HEAD request also matches a GET route, but counts as inexact, so a HEAD route of the
      // same shape wins.
      if (!exact_method && !(route.method == "GET" && r.Method == "HEAD")) continue;
      if (route.segments.size() != segments.size()) continue;
      bool match = true;
      for (size_t i = 0; i < segments.size() && match; ++i) {
        // A wildcard stands for an identifier and never for nothing: "/users/" is no user.
        match = route.segments[i].wildcard ? !segments[i].empty() : route.segments[i].text == segments[i];
      }
      if (!match) continue;
      if (best) {
        // The first place where one has a literal and the other a wildcard decides.
        int cmp = 0;
        for (size_t i = 0; i < segments.size() && cmp == 0; ++i) {
          bool a = !route.segments[i].wildcard, b = !best->segments[i].wildcard;
          if (a != b) cmp = a ? 1 : -1;
        }
        // The current best stays when the new route meets a wildcard first (cmp < 0), or when they
        // tie and the new one is no better on method. For "/u/me", "GET /u/me" beats "GET /u/{id}"
        // in either registration order; among ties the earlier route wins unless only the later
        // matches the method exactly.
        if (cmp < 0 || (cmp == 0 && (best_exact_method || !exact_method))) continue;
      }
      best = &route;
      best_exact_method = exact_method;
    }
  }
  if (!best) {
    if (fallback_) {
      fallback_(w, r);
    } else {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(404);
      w.Write("404 page not found\n");
    }
    return;
  }
  // Path values are the decoded segments, set only for the chosen route and just before its
  // handler runs.
  for (size_t i = 0; i < segments.size(); ++i) {
    if (best->segments[i].wildcard) r.SetPathValue(best->segments[i].text, segments[i]);
  }
  best->handler(w, r);
}

}  // namespace vantrel::httpserver
