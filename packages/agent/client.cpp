/*
 * Talks to the agent server over HTTP with JSON: each public call encodes its payload, sends it
 * through performRequest and, where an answer is expected, decodes the envelope's data into its
 * own type. performRequest turns transport failures, HTTP status and the envelope's error into
 * tagged errors that callers can test with Is. Register stores the returned agent token in
 * agentToken. The other calls refuse to run with ErrNotRegistered while that token is empty, and
 * send it as a bearer header.
 */
#include "agent/client.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "agentprotocol/protocol_json.h"
#include "core/text.h"

namespace vantrel::agent {

namespace {

// How every answer is read: data kept as raw JSON, error with code and message; the rest ignored.
struct apiError {
  std::string Code;
  std::string Message;
};
inline auto JsonFields(const apiError*) {
  return std::make_tuple(json::Field("code", &apiError::Code), json::Field("message", &apiError::Message));
}
// Data stays an untyped json::Value so performRequest can stay generic and each caller decodes it
// into its own type; a present Error marks the answer as failed.
struct apiEnvelope {
  json::Value Data;
  std::optional<apiError> Error;
};
inline auto JsonFields(const apiEnvelope*) {
  return std::make_tuple(json::Field("data", &apiEnvelope::Data), json::Field("error", &apiEnvelope::Error));
}

// Null data is not an error here: the caller gets a default-constructed T, so it must tell
// "nothing returned" apart from a real value itself.
template <class T>
Result<T> decodeData(const json::Value& data) {
  T out;
  if (data.IsNull()) return out;
  if (auto st = json::DecodeValue(data, out, json::DecodeOptions{}); !st) {
    return Fail(Errorf("die antwort des servers konnte nicht gedeutet werden: {}", st.error()));
  }
  return out;
}

bool isLoopbackHost(std::string_view host) {
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h = AsciiToLower(host);
  if (h == "localhost" || HasSuffix(h, ".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

// The connect timeout and the whole-request timeout use the same limit, and the response size is
// capped.
Result<std::shared_ptr<httpclient::Client>> NewAgentHTTPClient() {
  httpclient::Options options;
  options.RequestTimeout = kRequestTimeout;
  options.ConnectTimeout = kRequestTimeout;
  options.MaxResponseBytes = kMaxAnswerBytes;
  return httpclient::NewClient(options);
}

// Only a parseable http URL to a non-loopback host gives true; https, loopback hosts and
// unparseable URLs all give false.
bool IsCleartextRemoteAddress(std::string_view serverBaseURL) {
  auto parts = httpclient::ParseURL(serverBaseURL);
  if (!parts) return false;
  return parts->Scheme == "http" && !isLoopbackHost(parts->Host);
}

// Every byte outside the unreserved URL characters is percent-encoded, e.g. "a/b" becomes "a%2Fb",
// so a task ID cannot add path segments. The suffix is appended as given.
std::string taskPath(std::string_view taskID, std::string_view suffix) {
  std::string out = "/api/v1/agents/tasks/";
  for (unsigned char c : taskID) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  out += suffix;
  return out;
}

// The URL is the base URL with path appended, checked by parsing before anything is sent. target
// is only overwritten when the envelope carries non-null data, so otherwise it keeps its prior
// value.
Status Client::performRequest(const Context& ctx, std::string_view method, std::string_view path,
                              const std::string& body, json::Value* target, bool authenticate) const {
  httpclient::Request request;
  request.Method = std::string(method);
  request.URL = serverBaseURL + std::string(path);
  request.Body = body;
  if (auto parts = httpclient::ParseURL(request.URL); !parts) {
    return Fail(Errorf("die anfrage konnte nicht vorbereitet werden: {}", parts.error()));
  }
  if (httpClient == nullptr) {
    return Fail(Errorf("die anfrage konnte nicht vorbereitet werden: {}", Error("kein http-client eingerichtet")));
  }
  request.Headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (authenticate) request.Headers.emplace_back("Authorization", "Bearer " + agentToken);

  auto response = httpClient->Do(ctx, request);
  if (!response) return Fail(Errorf("{}: {}", ErrServerUnreachable, response.error()));

  // A failed server is never "no content": a proxy's empty 502 before a stopped control plane
  // would otherwise count a result as reported.
  const bool serverFailed = response->StatusCode >= 500;
  // Only answers with status 500 or above get the ErrServerFailed mark; other errors pass through
  // unmarked.
  auto failure = [&](Error err) { return Fail(serverFailed ? err.Mark(ErrServerFailed) : std::move(err)); };
  if (serverFailed && response->Body.empty()) {
    return failure(Error(fmt::format("der server antwortete mit HTTP {} ohne inhalt", response->StatusCode)));
  }
  // ErrNoContent comes back as a failure; callers that expect no body turn it into success
  // themselves.
  if (response->StatusCode == 204 || response->Body.empty()) return Fail(Error(ErrNoContent));

  apiEnvelope envelope;
  if (auto st = json::DecodeLenient(response->Body, envelope); !st) {
    return failure(Error(fmt::format("die antwort des servers war unverständlich (HTTP {})", response->StatusCode)));
  }
  if (envelope.Error) {
    // A 401 with an error envelope becomes ErrTokenRejected and is never marked as a server
    // failure.
    if (response->StatusCode == 401) return Fail(Errorf("{}: {}", ErrTokenRejected, envelope.Error->Message));
    return failure(Error(
        fmt::format("der server meldete einen fehler: {} ({})", envelope.Error->Message, envelope.Error->Code)));
  }
  if (target != nullptr && !envelope.Data.IsNull()) *target = std::move(envelope.Data);
  return Ok();
}

namespace {
template <class T>
Result<std::string> encodeRequest(const T& payload) {
  auto text = json::Encode(payload);
  if (!text) return Fail(Errorf("die anfrage konnte nicht erzeugt werden: {}", text.error()));
  return *text;
}
}  // namespace

// Sent without authentication; on success the returned token replaces agentToken for all later
// calls.
Result<Client::Registration> Client::Register(const Context& ctx, const std::string& enrollmentToken,
                                              const std::string& hostname, const std::string& platform,
                                              const std::string& architecture) {
  agenttasks::RegistrationPayload payload{enrollmentToken, hostname, platform, architecture, agentVersion};
  VANTREL_ASSIGN_OR_RETURN(auto body, encodeRequest(payload));
  json::Value data;
  VANTREL_TRY(performRequest(ctx, "POST", "/api/v1/agents/register", body, &data, false));
  VANTREL_ASSIGN_OR_RETURN(auto answer, decodeData<agenttasks::RegistrationResponse>(data));
  agentToken = answer.AgentToken;
  return Registration{answer.Agent.ID, answer.Agent.Name, answer.AgentToken};
}

Status Client::SendHeartbeat(const Context& ctx) const {
  if (agentToken.empty()) return Fail(Error(ErrNotRegistered));
  VANTREL_ASSIGN_OR_RETURN(auto body, encodeRequest(agenttasks::HeartbeatPayload{agentVersion}));
  json::Value data;
  VANTREL_TRY(performRequest(ctx, "POST", "/api/v1/agents/heartbeat", body, &data, true));
  // Null or object data is accepted and its content ignored; any other JSON kind is reported as a
  // type error.
  if (!data.IsNull() && data.kind() != json::Value::Kind::kObject) {
    return Fail(Errorf("die antwort des servers konnte nicht gedeutet werden: {}",
                       json::TypeError(json::DecodeOptions{}, "object", data)));
  }
  return Ok();
}

Result<ClaimedTask> Client::ClaimTask(const Context& ctx) const {
  if (agentToken.empty()) return Fail(Error(ErrNotRegistered));
  json::Value data;
  // The request body is an empty JSON object; null data yields a default ClaimedTask through
  // decodeData.
  VANTREL_TRY(performRequest(ctx, "POST", "/api/v1/agents/tasks/claim", "{}", &data, true));
  return decodeData<ClaimedTask>(data);
}

Status Client::ReportProgress(const Context& ctx, const std::string& taskID, int64_t bytesProcessed,
                              int64_t filesProcessed) const {
  if (agentToken.empty()) return Fail(Error(ErrNotRegistered));
  VANTREL_ASSIGN_OR_RETURN(auto body, encodeRequest(agenttasks::TaskProgressRequest{bytesProcessed, filesProcessed}));
  auto st = performRequest(ctx, "POST", taskPath(taskID, "/progress"), body, nullptr, true);
  // An empty body or 204 counts as success here, but an empty body with status 500 or above was
  // already returned as a server failure, so it never reaches this conversion.
  if (!st && st.error().Is(ErrNoContent)) return Ok();
  return st;
}

Status Client::ReportResult(const Context& ctx, const std::string& taskID, const TaskResultPayload& result) const {
  if (agentToken.empty()) return Fail(Error(ErrNotRegistered));
  VANTREL_ASSIGN_OR_RETURN(auto body, encodeRequest(result));
  auto st = performRequest(ctx, "POST", taskPath(taskID, "/result"), body, nullptr, true);
  if (!st && st.error().Is(ErrNoContent)) return Ok();
  return st;
}

}  // namespace vantrel::agent
