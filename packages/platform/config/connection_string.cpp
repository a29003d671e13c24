#include <fmt/format.h>

#include "config/config.h"

namespace vantrel::config {

namespace {

enum class Part { kUserInfo, kHost, kPath, kQuery };

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Whether c stays literal in the given part of a URL.
bool Literal(unsigned char c, Part part) {
  if (Unreserved(c)) return true;
  std::string_view reserved = "$&+,/:;=?@";
  switch (part) {
    case Part::kUserInfo:
      return reserved.find(static_cast<char>(c)) != std::string_view::npos && c != '@' &&
             c != '/' && c != '?' && c != ':';
    case Part::kHost:
      return std::string_view("!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
             std::string_view::npos;
    case Part::kPath:
      return reserved.find(static_cast<char>(c)) != std::string_view::npos && c != '?';
    case Part::kQuery:
      return false;
  }
  return false;
}

std::string Escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (Literal(c, part)) {
      out += ch;
    } else if (c == ' ' && part == Part::kQuery) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string DatabaseConfig::ConnectionString() const {
  // An IPv6 literal needs brackets, or its colons would run into the port.
  std::string host = Host;
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  auto timeout_seconds = std::chrono::duration_cast<std::chrono::seconds>(ConnectTimeout).count();
  return fmt::format("postgres://{}:{}@{}:{}/{}?connect_timeout={}&sslmode={}",
                     Escape(User, Part::kUserInfo), Escape(password_, Part::kUserInfo),
                     Escape(host, Part::kHost), Port, Escape(Name, Part::kPath),
                     Escape(std::to_string(timeout_seconds), Part::kQuery),
                     Escape(SSLMode, Part::kQuery));
}

std::string DatabaseConfig::RedactedConnectionString() const {
  return fmt::format("postgres://{}:***@{}:{}/{}?sslmode={}", User, Host, Port, Name, SSLMode);
}

}  // namespace vantrel::config
