#include "alerting/delivery.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "alerting/rules.h"
#include "alerting/rules_json.h"
#include "core/encoding.h"
#include "core/text.h"
#include "httpclient/smtp.h"

namespace vantrel::alerting {
namespace {

// A required text: missing, empty or of another JSON type counts as missing.
std::string textOf(const json::Value& config, std::string_view key) {
  const json::Value* v = config.Find(key);
  if (v == nullptr || v->kind() != json::Value::Kind::kString) return {};
  return v->AsString();
}

std::vector<std::string> addressTexts(const std::vector<netguard::IPAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.String());
  return out;
}

// Header values: every control character (C0, DEL, C1) and the Unicode line and paragraph
// separators become a blank, so that a name stored as sent cannot start a header line.
std::string headerValue(std::string_view s) {
  std::string out;
  std::string valid = ToValidUTF8(s);
  std::string_view rest = valid;
  while (!rest.empty()) {
    auto r = DecodeRune(rest);
    std::string_view piece = rest.substr(0, r.size);
    rest.remove_prefix(r.size);
    char32_t c = r.rune;
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029) {
      out += ' ';
    } else {
      out.append(piece);
    }
  }
  return out;
}

// Body text with every line break (CR LF, CR or LF) written as CR LF.
void appendBody(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
}

// Mail lines may hold 998 octets; header lines are folded to 78 wherever a blank allows it.
constexpr size_t kMailLineLimit = 998;
constexpr size_t kHeaderFoldWidth = 78;
// Octets of text per encoded-word: its Base64 form (60 characters) and "=?UTF-8?B?" "?=" stay
// within the 75 characters an encoded-word may have.
constexpr size_t kEncodedWordOctets = 45;

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool hasLongLine(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    // One octet is kept free for the dot that a line starting with a dot gets on the wire.
    if (end - start > kMailLineLimit - 1) return true;
    start = end + 2;
  }
  return false;
}

// RFC 2047 encoded-words of UTF-8 text, each holding whole characters.
std::vector<std::string> encodedWords(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t n = 0;
    while (n < text.size()) {
      size_t size = DecodeRune(text.substr(n)).size;
      if (n > 0 && n + size > kEncodedWordOctets) break;
      n += size;
    }
    out.push_back("=?UTF-8?B?" + Base64Encode(text.substr(0, n)) + "?=");
    text.remove_prefix(n);
  }
  return out;
}

// One header line of unstructured text, folded at blanks. Words that the line may not carry as
// they are become encoded-words: text that is not ASCII when the server takes no UTF-8 in
// headers, a word too long for a mail line, and anything that would read as an encoded-word.
// Address headers (encode false) are only folded. The value holds no control characters.
std::string foldedHeader(std::string_view name, std::string_view value, bool utf8, bool encode) {
  struct Token {
    std::string text;
    bool encoded = false;
  };
  std::vector<Token> tokens;
  size_t start = 0;
  for (;;) {
    size_t end = value.find(' ', start);
    std::string_view word = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const bool needs = encode && !word.empty() &&
                       ((!utf8 && !isASCII(word)) || word.size() > kMailLineLimit - 1 ||
                        word.find("=?") != std::string_view::npos);
    if (needs) {
      // Neighbouring encoded text is one run, blanks between included: readers drop the blanks
      // between two encoded-words.
      size_t blanks = 0;
      while (blanks < tokens.size() && tokens[tokens.size() - 1 - blanks].text.empty() &&
             !tokens[tokens.size() - 1 - blanks].encoded) {
        ++blanks;
      }
      if (blanks < tokens.size() && tokens[tokens.size() - 1 - blanks].encoded) {
        tokens.resize(tokens.size() - blanks);
        tokens.back().text += std::string(blanks + 1, ' ');
        tokens.back().text += word;
      } else {
        tokens.push_back({std::string(word), true});
      }
    } else {
      tokens.push_back({std::string(word), false});
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Pieces joined by one blank each; a fold puts CR LF before that blank.
  std::vector<std::string> pieces;
  for (auto& t : tokens) {
    if (!t.encoded) {
      pieces.push_back(std::move(t.text));
      continue;
    }
    for (auto& w : encodedWords(t.text)) pieces.push_back(std::move(w));
  }
  size_t lastContent = pieces.size();
  for (size_t i = pieces.size(); i > 0; --i) {
    if (!pieces[i - 1].empty()) {
      lastContent = i - 1;
      break;
    }
  }
  std::string out(name);
  out += ':';
  size_t lineLength = out.size();
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    const bool trailing = lastContent == pieces.size() || i > lastContent;
    if (trailing) {
      // Blanks at the end stay while the line has room; a line of blanks alone is not allowed.
      if (lineLength + 1 > kMailLineLimit) break;
    } else if (lineLength + 1 + piece.size() > kHeaderFoldWidth) {
      out += "\r\n";
      lineLength = 0;
    }
    out += ' ';
    out += piece;
    lineLength += 1 + piece.size();
  }
  out += "\r\n";
  return out;
}

// Quoted-printable text (RFC 2045) of a body whose lines end with CR LF; encoded lines keep
// within 76 characters by soft breaks.
std::string quotedPrintable(std::string_view body) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find("\r\n", start);
    const bool hardBreak = end != std::string_view::npos;
    if (!hardBreak) end = body.size();
    std::string_view lineText = body.substr(start, end - start);
    size_t width = 0;
    for (size_t i = 0; i < lineText.size(); ++i) {
      auto c = static_cast<unsigned char>(lineText[i]);
      const bool last = i + 1 == lineText.size();
      std::string piece;
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
        piece.assign(1, static_cast<char>(c));
      } else {
        piece = {'=', kHex[c >> 4], kHex[c & 15]};
      }
      if (width + piece.size() > 75) {
        out += "=\r\n";
        width = 0;
      }
      out += piece;
      width += piece.size();
    }
    if (hardBreak) out += "\r\n";
    start = end + 2;
  }
  return out;
}

struct payloadRecord {
  std::string alert_id;
  std::string rule;
  std::string severity;
  std::string status;
  std::string title;
  std::string message;
  std::string entity_type;
  std::string entity_name;
  int64_t occurrence_count = 0;
  Time first_seen_at;
  Details details;
};
auto JsonFields(const payloadRecord*) {
  using json::Field, json::OmitEmpty;
  return std::make_tuple(Field("alert_id", &payloadRecord::alert_id), Field("rule", &payloadRecord::rule),
                         Field("severity", &payloadRecord::severity), Field("status", &payloadRecord::status),
                         Field("title", &payloadRecord::title), Field("message", &payloadRecord::message),
                         Field("entity_type", &payloadRecord::entity_type, OmitEmpty),
                         Field("entity_name", &payloadRecord::entity_name, OmitEmpty),
                         Field("occurrence_count", &payloadRecord::occurrence_count),
                         Field("first_seen_at", &payloadRecord::first_seen_at),
                         Field("details", &payloadRecord::details, OmitEmpty));
}

// The "user:pass@" part of a URL's authority, empty when none.
std::string userInfoOf(std::string_view url) {
  std::string redacted = netguard::RedactUserInfo(url);
  if (redacted.size() == url.size()) return {};
  size_t start = url.find("//") + 2;
  return std::string(url.substr(start, url.size() - redacted.size()));
}

// An error whose text does not carry the URL's user information.
Error scrubbed(const Error& err, const std::string& userInfo) {
  if (userInfo.empty() || err.Message().find(userInfo) == std::string::npos) return err;
  std::string text = err.Message();
  for (size_t pos; (pos = text.find(userInfo)) != std::string::npos;) text.erase(pos, userInfo.size());
  return Error(text);
}

// The absolute form of a redirect target relative to the URL that answered.
Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return Fail(Error("die weiterleitung liess sich nicht lesen"));
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full != nullptr) {
      out = full;
      curl_free(full);
    }
  }
  curl_url_cleanup(u);
  if (out.empty()) return Fail(Error("die weiterleitung liess sich nicht lesen"));
  return out;
}

std::string stripBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

constexpr int kMaxRedirects = 10;

}  // namespace

AddressCheck GuardCheck(std::shared_ptr<const netguard::Guard> guard) {
  if (!guard) return {};
  return [guard](const Context& ctx, std::string_view host) { return guard->ConnectAddresses(ctx, host); };
}

std::string buildEmailMessage(std::string_view from, const std::vector<std::string>& recipients, const Alert& alert,
                              const httpclient::MailExtensions& extensions) {
  std::string to;
  for (size_t i = 0; i < recipients.size(); ++i) {
    if (i > 0) to += ", ";
    to += recipients[i];
  }
  std::string body;
  appendBody(body, alert.Message);
  body += "\r\n\r\n";
  auto line = [&](std::string_view label, std::string_view value) {
    body += fmt::format("{:<14}", label);
    appendBody(body, value);
    body += "\r\n";
  };
  line("Regel:", alert.RuleName);
  line("Schweregrad:", alert.Severity);
  if (!alert.EntityName.empty()) line("Betroffen:", fmt::format("{} ({})", alert.EntityName, alert.EntityType));
  line("Erstmals:", formatAlertTime(alert.FirstSeenAt));
  line("Meldung:", alert.ID.String());

  std::string m;
  m += foldedHeader("From", headerValue(from), extensions.SMTPUTF8, false);
  m += foldedHeader("To", headerValue(to), extensions.SMTPUTF8, false);
  m += foldedHeader("Subject", "[Vantrel " + AsciiToUpper(headerValue(alert.Severity)) + "] " + headerValue(alert.Title),
                    extensions.SMTPUTF8, true);
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=UTF-8\r\n";
  // The body goes as it is, unless the server takes no 8-bit text and it has some, or a line is
  // longer than a mail line may be: then it is quoted-printable.
  if ((!extensions.EightBitMIME && !isASCII(body)) || hasLongLine(body)) {
    m += "Content-Transfer-Encoding: quoted-printable\r\n";
    m += "\r\n";
    m += quotedPrintable(body);
  } else {
    m += "\r\n";
    m += body;
  }
  return m;
}

Result<std::string> webhookPayload(const Alert& alert) {
  payloadRecord p{alert.ID.String(), alert.RuleName, alert.Severity,        alert.Status,
                  alert.Title,       alert.Message,  alert.EntityType,      alert.EntityName,
                  alert.OccurrenceCount, alert.FirstSeenAt, alert.DetailValues};
  json::Writer w;
  json::EncodeValue(w, p);
  return std::move(w).Finish();
}

EmailDeliverer::EmailDeliverer(AddressCheck check, Options options)
    : check_(std::move(check)), options_(std::move(options)) {}

Status EmailDeliverer::Deliver(const Context& ctx, const Channel& channel, std::string_view secret,
                               const Alert& alert) {
  const json::Value& config = channel.Configuration;
  std::string host = textOf(config, "host");
  if (host.empty()) return Fail(Error("dem kanal fehlt die angabe host"));
  httpclient::MailServer server;
  server.Host = host;
  if (check_) {
    VANTREL_ASSIGN_OR_RETURN(auto addresses, check_(ctx, host));
    server.ConnectAddresses = addressTexts(addresses);
  }
  server.Port = 25;
  if (const json::Value* port = config.Find("port"); port != nullptr && port->kind() == json::Value::Kind::kNumber) {
    double p = port->AsDouble().value_or(25);
    server.Port = std::isfinite(p) && std::fabs(p) < 1e9 ? static_cast<int>(std::trunc(p)) : 0;
  }
  std::string from = textOf(config, "from");
  if (from.empty()) return Fail(Error("dem kanal fehlt die absenderadresse"));
  std::vector<std::string> recipients;
  if (const json::Value* to = config.Find("to"); to != nullptr) {
    if (to->kind() == json::Value::Kind::kString && !to->AsString().empty()) {
      recipients.push_back(to->AsString());
    } else if (to->kind() == json::Value::Kind::kArray) {
      for (const auto& e : to->AsArray()) {
        if (e.kind() == json::Value::Kind::kString && !e.AsString().empty()) recipients.push_back(e.AsString());
      }
    }
  }
  if (recipients.empty()) return Fail(Error("dem kanal fehlt mindestens ein empfaenger"));
  std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(server.Port);
  server.Username = textOf(config, "username");
  if (!server.Username.empty()) server.Password = std::string(secret);
  server.Timeout = options_.Wait;
  server.CAFile = options_.CAFile;
  // The exchange runs on this thread under its own time-out, so a server that never answers
  // costs one bounded attempt and leaves neither a socket nor a thread behind.
  Status sent = httpclient::SendMail(ctx, server, from, recipients, [&](const httpclient::MailExtensions& extensions) {
    return buildEmailMessage(from, recipients, alert, extensions);
  });
  if (sent) return Ok();
  if (auto err = ctx.Err()) return Fail(*err);
  if (sent.error().As<httpclient::MailTimeout>() != nullptr) {
    return Fail(Errorf("der smtp-server {} antwortete nicht innerhalb von {}", address, FormatDuration(options_.Wait)));
  }
  return Fail(Errorf("die e-mail wurde nicht angenommen: {}", sent.error()));
}

WebhookDeliverer::WebhookDeliverer(std::shared_ptr<const httpclient::Client> client, AddressCheck check)
    : client_(std::move(client)), check_(std::move(check)) {}

Status WebhookDeliverer::Deliver(const Context& parent, const Channel& channel, std::string_view secret,
                                 const Alert& alert) {
  const json::Value& config = channel.Configuration;
  const std::string url = textOf(config, "url");
  if (url.empty()) return Fail(Error("dem kanal fehlt die zieladresse"));
  const json::Value* insecure = config.Find("allow_insecure");
  const bool allowInsecure = insecure != nullptr && insecure->kind() == json::Value::Kind::kBool && insecure->AsBool();
  if (!url.starts_with("https://") && !allowInsecure) {
    return Fail(Error("die zieladresse ist nicht https; setzen Sie allow_insecure, wenn das beabsichtigt ist"));
  }
  const std::string userInfo = userInfoOf(url);
  auto parts = httpclient::ParseURL(url);
  if (!parts) return Fail(scrubbed(Errorf("die zieladresse ist unlesbar: {}", parts.error()), userInfo));
  const std::string originHost = AsciiToLower(stripBrackets(parts->Host));
  if (originHost.empty()) {
    return Fail(Errorf("die zieladresse {} ist gesperrt: die Adresse nennt keinen Rechner", netguard::RedactUserInfo(url)));
  }
  std::vector<std::string> addresses;
  if (check_) {
    auto checked = check_(parent, originHost);
    if (!checked) return Fail(scrubbed(checked.error(), userInfo));
    addresses = addressTexts(*checked);
  }
  auto body = webhookPayload(alert);
  if (!body) return Fail(Errorf("die nachricht konnte nicht gebildet werden: {}", body.error()));

  auto [ctx, cancel] = WithTimeout(parent, kDeliveryWait);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnExit{cancel};

  httpclient::Request req;
  req.Method = "POST";
  req.URL = url;
  req.Body = *body;
  req.ConnectAddresses = addresses;
  auto headersFor = [&](bool withSecret, bool withBody) {
    std::vector<std::pair<std::string, std::string>> h;
    if (withBody) h.emplace_back("Content-Type", "application/json");
    h.emplace_back("User-Agent", "Vantrel");
    if (withSecret && !secret.empty()) h.emplace_back("Authorization", "Bearer " + std::string(secret));
    return h;
  };
  req.Headers = headersFor(true, true);
  auto unreachable = [&](const Error& cause) {
    return Fail(scrubbed(Errorf("der empfaenger war nicht erreichbar: {}", cause), userInfo));
  };

  for (int redirects = 0;; ++redirects) {
    auto resp = client_->Do(ctx, req);
    if (!resp) {
      if (auto err = parent.Err()) return Fail(*err);
      // The delivery's own deadline: told in words, not as the context's error.
      if (ctx.Done()) return unreachable(Errorf("keine antwort innerhalb von {}", FormatDuration(kDeliveryWait)));
      return unreachable(resp.error());
    }
    const int status = resp->StatusCode;
    auto location = resp->Headers.find("location");
    const bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                          location != resp->Headers.end() && !location->second.empty();
    if (!redirect) {
      if (status >= 200 && status <= 299) return Ok();
      return Fail(Errorf("der empfaenger antwortete mit {}", status));
    }
    if (redirects + 1 >= kMaxRedirects) return unreachable(Error("zu viele weiterleitungen"));
    auto target = resolveLocation(req.URL, location->second);
    if (!target) return unreachable(target.error());
    auto next = httpclient::ParseURL(*target);
    if (!next) return unreachable(Errorf("die weiterleitung ist unlesbar: {}", next.error()));
    // A redirect may only lead to https, and only to a target that passes the same check.
    if (next->Scheme != "https") {
      return unreachable(Errorf("die weiterleitung nach {} ist nicht https", netguard::RedactUserInfo(*target)));
    }
    const std::string nextHost = AsciiToLower(stripBrackets(next->Host));
    std::vector<std::string> nextAddresses;
    if (check_) {
      auto checked = check_(ctx, nextHost);
      if (!checked) return unreachable(checked.error());
      nextAddresses = addressTexts(*checked);
    }
    // 301, 302 and 303 turn a POST into a GET without body; 307 and 308 repeat it.
    const bool keepBody = status == 307 || status == 308;
    req.URL = *target;
    req.ConnectAddresses = std::move(nextAddresses);
    if (!keepBody) {
      req.Method = "GET";
      req.Body.clear();
    }
    // The secret goes only to the host it was configured for.
    req.Headers = headersFor(nextHost == originHost, keepBody);
  }
}

DeliveryDispatcher::DeliveryDispatcher(std::shared_ptr<Deliverer> email, std::shared_ptr<Deliverer> webhook)
    : emailDeliverer_(std::move(email)), webhookDeliverer_(std::move(webhook)) {}

Status DeliveryDispatcher::Deliver(const Context& ctx, const Channel& channel, std::string_view secret,
                                   const Alert& alert) {
  if (channel.ChannelType == ChannelTypeEmail && emailDeliverer_) {
    return emailDeliverer_->Deliver(ctx, channel, secret, alert);
  }
  if (channel.ChannelType == ChannelTypeWebhook && webhookDeliverer_) {
    return webhookDeliverer_->Deliver(ctx, channel, secret, alert);
  }
  return Fail(Errorf("die kanalart {} ist unbekannt", Quote(channel.ChannelType)));
}

}  // namespace vantrel::alerting
