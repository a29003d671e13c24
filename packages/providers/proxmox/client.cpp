#include "providers/proxmox/client.h"

#include <cmath>
#include <deque>
#include <limits>

#include "core/durations.h"
#include "core/encoding.h"
#include "core/text.h"

namespace vantrel::proxmox {
namespace {

constexpr size_t kMaxAnswerBytes = 32u << 20;
constexpr size_t kLogTailLines = 25;
// A real cluster answers 50 log lines unless asked for more; we ask for pages of this size.
constexpr int64_t kLogPageLines = 500;
constexpr int kMaxLogPages = 10000;

bool StartsWithWarnings(std::string_view s) {
  constexpr std::string_view prefix = "WARNINGS: ";
  if (!s.starts_with(prefix) || s.size() == prefix.size()) return false;
  for (char c : s.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string NormaliseFingerprint(std::string_view fp) {
  std::string out;
  for (char c : TrimSpace(fp)) {
    if (c != ':') out += c;
  }
  return AsciiToLower(out);
}

std::string EncodeForm(const Client::Form& form) {
  std::string body;
  for (const auto& [k, v] : form) {  // std::map: ascending key order
    if (!body.empty()) body += '&';
    body += PercentEncode(k, "", true) + "=" + PercentEncode(v, "", true);
  }
  return body;
}

}  // namespace

std::string APIError::Text() const {
  std::string text = fmt::format("proxmox meldete {} für {}: {}", StatusCode, Path, Message);
  if (!FieldErrors.empty()) {
    text += " (map[";
    bool first = true;
    for (const auto& [k, v] : FieldErrors) {
      if (!first) text += ' ';
      first = false;
      text += k + ":" + v;
    }
    text += "])";
  }
  return text;
}

bool APIError::Transient() const {
  return StatusCode == 429 || StatusCode == 500 || StatusCode == 502 || StatusCode == 503 || StatusCode == 504;
}

const APIError* AsAPIError(const Error& err) { return err.As<APIError>(); }

bool TaskStatus::Succeeded() const {
  return (ExitStatus.size() >= 2 && ExitStatus.starts_with("OK")) || StartsWithWarnings(ExitStatus);
}

bool TaskStatus::HasWarnings() const {
  return (Succeeded() && ExitStatus.size() > 2 && ExitStatus.starts_with("OK")) || StartsWithWarnings(ExitStatus);
}

std::string TaskFailedError::Text() const {
  std::string text = fmt::format("die proxmox-aufgabe {} ({}) scheiterte: {}", Identifier, TaskType, ExitStatus);
  if (!LogTail.empty()) {
    text += "\nLetzte Protokollzeilen:\n  ";
    for (size_t i = 0; i < LogTail.size(); ++i) {
      if (i > 0) text += "\n  ";
      text += LogTail[i];
    }
  }
  return text;
}

std::string EscapeSegment(std::string_view segment) { return PercentEncode(segment, ":@!$&'()*+,;="); }

Result<ParsedTaskIdentifier> parseTaskIdentifier(const TaskIdentifier& identifier) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t colon = identifier.find(':', start);
    parts.push_back(identifier.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 8 || parts[0] != "UPID") {
    return Fail(Errorf("{}: {}", ErrMalformedTaskIdentifier, Quote(identifier)));
  }
  return ParsedTaskIdentifier{parts[1], parts[5], parts[6]};
}

namespace answer {

Error Shape(std::string_view what) { return Error(std::string(what)); }

Status Text(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return Ok();
  if (v->kind() != json::Value::Kind::kString) return Fail(Errorf("das feld {} ist kein text", Quote(key)));
  out = v->AsString();
  return Ok();
}

Status Float(const json::Value& obj, std::string_view key, double& out) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return Ok();
  if (v->kind() != json::Value::Kind::kNumber) return Fail(Errorf("das feld {} ist keine zahl", Quote(key)));
  auto d = v->AsDouble();
  out = d && std::isfinite(*d) ? *d : 0;
  return Ok();
}

Status Int(const json::Value& obj, std::string_view key, int64_t& out) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return Ok();
  if (v->kind() != json::Value::Kind::kNumber) return Fail(Errorf("das feld {} ist keine zahl", Quote(key)));
  if (auto i = v->AsInt64()) {
    out = *i;
    return Ok();
  }
  auto d = v->AsDouble();
  // 2^63 is the first double outside the range; anything at or beyond it, or not finite, is 0.
  if (d && std::isfinite(*d) && *d > -9223372036854775808.0 && *d < 9223372036854775808.0) {
    out = static_cast<int64_t>(*d);
  } else {
    out = 0;
  }
  return Ok();
}

}  // namespace answer

Result<std::shared_ptr<Client>> NewClient(const logging::Logger& logger, const ClientOptions& options) {
  std::string base(TrimSpace(options.BaseURL));
  if (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Fail(Error("es wurde keine adresse für den proxmox-endpunkt angegeben"));
  auto parts = httpclient::ParseURL(base);
  if (!parts || parts->Host.empty()) {
    return Fail(Errorf("die adresse {} ist keine gültige url", Quote(options.BaseURL)));
  }
  if (parts->Scheme != "https") {
    return Fail(Errorf("der proxmox-endpunkt muss über https erreichbar sein, angegeben war {}", Quote(parts->Scheme)));
  }
  if (TrimSpace(options.APITokenID).empty() || options.APITokenSecret.empty()) {
    return Fail(Error(ErrIncompleteCredentials));
  }
  httpclient::Options http;
  http.PinnedSHA256 = NormaliseFingerprint(options.TLSFingerprintSHA256);
  http.RequestTimeout = options.RequestTimeout > Duration::zero() ? options.RequestTimeout : Duration(30s);
  http.ConnectTimeout = 15s;
  http.MaxIdleConnections = 16;
  http.IdleTimeout = 90s;
  http.MaxResponseBytes = kMaxAnswerBytes;
  VANTREL_ASSIGN_OR_RETURN(auto httpClient, httpclient::NewClient(http));

  std::shared_ptr<Client> c(new Client());
  c->baseURL_ = std::move(base);
  c->authorizationHeader_ = "PVEAPIToken=" + options.APITokenID + "=" + options.APITokenSecret;
  c->httpClient_ = std::move(httpClient);
  c->maximumRetries_ = options.MaximumRetries > 0 ? options.MaximumRetries : 3;
  c->logger_ = logger.WithComponent("proxmox-client");
  c->wait_ = options.Wait;
  return c;
}

bool Client::Wait(const Context& ctx, Duration d) const {
  if (wait_) return wait_(ctx, d);
  return ctx.Wait(d);
}

Status Client::performSingleCall(const Context& ctx, std::string_view method, const std::string& path,
                                 const Form* form, const Decoder& target) const {
  httpclient::Request req;
  req.Method = std::string(method);
  req.URL = baseURL_ + "/api2/json" + path;
  if (form != nullptr) {
    req.Body = EncodeForm(*form);
    req.Headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  req.Headers.emplace_back("Authorization", authorizationHeader_);
  req.Headers.emplace_back("Accept", "application/json");

  auto resp = httpClient_->Do(ctx, req);
  if (!resp) {
    if (ctx.Done()) return Fail(resp.error());
    Error cause = resp.error();
    if (const auto* te = cause.As<httpclient::TransportError>(); te != nullptr && te->PinMismatch) {
      cause = Errorf("{} (erwartet {}, vorgelegt {})", ErrFingerprintMismatch, te->ExpectedSHA256,
                     te->PresentedSHA256.empty() ? std::string("-") : te->PresentedSHA256)
                  .WithPayload(*te);
    }
    return Fail(Errorf("der proxmox-endpunkt war nicht erreichbar: {}", cause));
  }
  if (resp->StatusCode >= 200 && resp->StatusCode <= 299) {
    auto doc = json::Parse(resp->Body);
    if (!doc || doc->kind() != json::Value::Kind::kObject) {
      Error cause = doc ? Error("die antwort ist kein json-objekt") : doc.error();
      return Fail(Errorf("die antwort von {} war kein gültiges json: {}", path, cause));
    }
    const json::Value* data = doc->Find("data");
    if (data == nullptr || data->IsNull()) return Ok();
    if (target) {
      if (auto st = target(*data); !st) {
        return Fail(Errorf("die nutzlast von {} hatte eine unerwartete gestalt: {}", path, st.error()));
      }
    }
    return Ok();
  }
  APIError api;
  api.StatusCode = resp->StatusCode;
  api.Path = path;
  api.Message = std::string(TrimSpace(resp->StatusLine));
  if (auto doc = json::Parse(resp->Body); doc && doc->kind() == json::Value::Kind::kObject) {
    if (const auto* m = doc->Find("message"); m && m->kind() == json::Value::Kind::kString) {
      std::string msg(TrimSpace(m->AsString()));
      if (!msg.empty()) api.Message = msg;
    }
    if (const auto* e = doc->Find("errors"); e && e->kind() == json::Value::Kind::kObject) {
      for (const auto& [k, v] : e->AsObject()) {
        api.FieldErrors[k] = v.kind() == json::Value::Kind::kString ? v.AsString() : std::string();
      }
    }
  }
  return Fail(Error(api.Text()).WithPayload(api));
}

Status Client::callAPI(const Context& ctx, std::string_view method, const std::string& path, const Form* form,
                       const Decoder& target, RetryMode mode) const {
  std::optional<Error> last;
  int attempts = 0;
  for (int n = 0; n <= maximumRetries_; ++n) {
    if (n > 0) {
      const Duration backoff = ExponentialBackoff(std::chrono::seconds(1), n);
      if (!Wait(ctx, backoff)) return Fail(*ctx.Err());
      logger_.Debug("aufruf wird wiederholt", {logging::Str("pfad", path), logging::Int("versuch", n + 1)});
    }
    ++attempts;
    auto st = performSingleCall(ctx, method, path, form, target);
    if (st) return Ok();
    if (auto cerr = ctx.Err()) return Fail(*cerr);
    const APIError* api = AsAPIError(st.error());
    if (mode == RetryMode::kStartsWork) {
      bool again = false;
      if (api != nullptr) {
        again = api->StatusCode == 429 || api->StatusCode == 503;
      } else if (const auto* te = st.error().As<httpclient::TransportError>(); te != nullptr) {
        again = te->NothingSent;
      }
      if (!again) return st;
    } else if (api != nullptr && !api->Transient()) {
      return st;
    }
    last = st.error();
  }
  return Fail(Errorf("der aufruf {} scheiterte auch nach {} versuchen: {}", path, attempts, *last));
}

std::vector<std::string> Client::readLogTail(const Context& ctx, const std::string& node,
                                             const TaskIdentifier& id) const {
  struct Line {
    int64_t n;
    std::string t;
  };
  std::deque<Line> tail;
  int64_t start = 0;
  int64_t lastMax = -1;
  for (int page = 0; page < kMaxLogPages; ++page) {
    std::vector<Line> lines;
    std::string path = fmt::format("/nodes/{}/tasks/{}/log?start={}&limit={}", EscapeSegment(node),
                                   EscapeSegment(id), start, kLogPageLines);
    auto st = callAPI(ctx, "GET", path, nullptr, [&](const json::Value& data) -> Status {
      if (data.kind() != json::Value::Kind::kArray) return Fail(answer::Shape("keine liste"));
      for (const auto& item : data.AsArray()) {
        if (item.kind() != json::Value::Kind::kObject) return Fail(answer::Shape("kein objekt"));
        Line l{0, {}};
        VANTREL_TRY(answer::Int(item, "n", l.n));
        VANTREL_TRY(answer::Text(item, "t", l.t));
        lines.push_back(std::move(l));
      }
      return Ok();
    });
    if (!st) {
      logger_.Debug("das aufgabenprotokoll war nicht abrufbar",
                    {logging::Str("aufgabe", id), logging::Err("grund", st.error())});
      return {};
    }
    int64_t pageMax = lastMax;
    for (auto& l : lines) {
      pageMax = std::max(pageMax, l.n);
      tail.push_back(std::move(l));
      if (tail.size() > kLogTailLines) tail.pop_front();
    }
    // A short page is the end; a page that does not advance means the server ignores paging.
    if (static_cast<int64_t>(lines.size()) < kLogPageLines || pageMax <= lastMax) break;
    lastMax = pageMax;
    start += static_cast<int64_t>(lines.size());
  }
  std::vector<Line> sorted(tail.begin(), tail.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Line& a, const Line& b) { return a.n < b.n; });
  std::vector<std::string> out;
  for (const auto& l : sorted) {
    std::string t(TrimSpace(l.t));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

Client::TaskOutcome Client::WaitForTask(const Context& ctx, const TaskIdentifier& identifier,
                                        Duration pollInterval) const {
  if (pollInterval <= Duration::zero()) pollInterval = 2s;
  auto parsed = parseTaskIdentifier(identifier);
  if (!parsed) return {std::nullopt, parsed.error()};
  logger_.Debug("warte auf proxmox-aufgabe", {logging::Str("aufgabe", identifier), logging::Str("art", parsed->TaskType),
                                              logging::Str("knoten", parsed->Node)});
  std::string path = fmt::format("/nodes/{}/tasks/{}/status", EscapeSegment(parsed->Node), EscapeSegment(identifier));
  while (true) {
    TaskStatus status;
    auto st = callAPI(ctx, "GET", path, nullptr, [&](const json::Value& data) -> Status {
      if (data.kind() != json::Value::Kind::kObject) return Fail(answer::Shape("kein objekt"));
      VANTREL_TRY(answer::Text(data, "status", status.Status));
      VANTREL_TRY(answer::Text(data, "exitstatus", status.ExitStatus));
      VANTREL_TRY(answer::Text(data, "type", status.TaskType));
      VANTREL_TRY(answer::Text(data, "node", status.NodeName));
      VANTREL_TRY(answer::Int(data, "starttime", status.StartTime));
      return Ok();
    });
    if (!st) return {std::nullopt, Errorf("der stand der aufgabe {} war nicht abrufbar: {}", identifier, st.error())};
    if (status.Finished()) {
      if (status.Succeeded()) {
        logger_.Debug("proxmox-aufgabe beendet",
                      {logging::Str("aufgabe", identifier), logging::Str("ergebnis", status.ExitStatus)});
        return {status, std::nullopt};
      }
      TaskFailedError failed{identifier, parsed->TaskType, status.ExitStatus, readLogTail(ctx, parsed->Node, identifier)};
      return {status, Error(failed.Text()).WithPayload(failed)};
    }
    if (!Wait(ctx, pollInterval)) {
      return {std::nullopt, Errorf("das warten auf die aufgabe {} wurde beendet, die aufgabe läuft auf dem knoten weiter: {}",
                                   identifier, *ctx.Err())};
    }
  }
}

}  // namespace vantrel::proxmox
