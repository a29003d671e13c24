#include "netguard/url_host.h"

#include "core/encoding.h"
#include "core/text.h"

namespace vantrel::netguard {
namespace {

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters a host may carry unescaped besides letters and digits.
bool HostChar(unsigned char c) {
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decodes percent-escapes in a host. Only bytes of non-ASCII text may be escaped there, except
// "%25"; in a zone any escape is allowed.
Result<std::string> UnescapeHost(std::string_view s, bool zone) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
        return Fail(Errorf("ungültige escape-folge {}", Quote(s.substr(i, 3))));
      }
      if (!zone && HexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(Errorf("ungültige escape-folge {}", Quote(s.substr(i, 3))));
      }
      out += static_cast<char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
      i += 2;
      continue;
    }
    if (c < 0x80 && !IsAlnum(c) && !HostChar(c)) {
      return Fail(Errorf("ungültiges zeichen {} im rechnernamen", Quote(s.substr(i, 1))));
    }
    out += static_cast<char>(c);
  }
  return out;
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Error("im rechnernamen fehlt \"]\""));
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Fail(Errorf("ungültiger port {} nach dem rechnernamen", Quote(port)));
    if (size_t zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      VANTREL_ASSIGN_OR_RETURN(std::string a, UnescapeHost(host.substr(0, zone), false));
      VANTREL_ASSIGN_OR_RETURN(std::string b, UnescapeHost(host.substr(zone, close - zone), true));
      VANTREL_ASSIGN_OR_RETURN(std::string c, UnescapeHost(host.substr(close), false));
      return a + b + c;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Fail(Errorf("ungültiger port {} nach dem rechnernamen", Quote(port)));
  }
  return UnescapeHost(host, false);
}

bool ValidUserinfo(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%' && (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0)) return false;
    if (!IsAlnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<std::string> HostOfURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return Fail(Error("ungültiges steuerzeichen in der adresse"));
  }
  std::string_view rest = url.substr(0, url.find('#'));

  std::string_view scheme;
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error("das schema fehlt"));
      scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));

  if (!rest.starts_with('/')) {
    // Opaque ("mailto:x") or relative without a host.
    if (scheme.empty() && rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail(Error("der erste pfadabschnitt enthält einen doppelpunkt"));
    }
    return std::string();
  }
  if (!rest.starts_with("//") || (scheme.empty() && rest.starts_with("///"))) return std::string();

  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  std::string_view hostPort = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!ValidUserinfo(authority.substr(0, at))) return Fail(Error("ungültige benutzerangabe"));
    hostPort = authority.substr(at + 1);
  }
  VANTREL_ASSIGN_OR_RETURN(std::string host, ParseHost(hostPort));

  // The host without its port and without the brackets of an IPv6 literal.
  if (size_t colon = host.rfind(':'); colon != std::string::npos && ValidOptionalPort(host.substr(colon))) {
    host.resize(colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace vantrel::netguard
