#include <fmt/format.h>

#include "config/config.h"
#include "core/encoding.h"

namespace vantrel::config {

namespace {

enum class Part { kUserInfo, kHost, kPath, kQuery };

// Escaped for one part of a URL; each part keeps the reserved characters it may carry literally.
std::string Escape(std::string_view s, Part part) {
  switch (part) {
    case Part::kUserInfo:
      return PercentEncode(s, "$&+,;=");
    case Part::kHost:
      return PercentEncode(s, "!$&'()*+,;=:[]<>\"");
    case Part::kPath:
      return PercentEncode(s, "$&+,/:;=@");
    case Part::kQuery:
      return PercentEncode(s, "", true);
  }
  return {};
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
