/*
 * Sends HTTP requests through libcurl easy handles that a Client pools. Do borrows a pooled
 * handle, or makes a throwaway one for address-bound requests, then resets and configures it and
 * runs the transfer. The body, header and progress callbacks write into a CallState that points at
 * the Response and the call's Context. With a pin, InstallPin attaches the handle's PinState to
 * each TLS context, and VerifyPin compares the leaf certificate's SHA-256 during the handshake.
 * Failures become German texts and a TransportError payload; GlobalInitOnce must run before any
 * libcurl use.
 */
#include "httpclient/client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/text.h"

namespace vantrel::httpclient {
namespace {

std::once_flag g_curlInit;
// The OpenSSL ex-data slot where InstallPin stores the PinState; it is -1 until GlobalInitOnce has
// run.
int g_pinIndex = -1;

void GlobalInitOnce() {
  // call_once lets the first NewClient or ParseURL, from any thread, do this setup exactly once
  // while the others wait.
  std::call_once(g_curlInit, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    g_pinIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  });
}

// What one handshake learned about the pin; lives in the Handle, reached from OpenSSL's callback.
struct PinState {
  // Set when the handle is created; Do clears presented and mismatch before each call.
  std::string expected;
  std::string presented;
  bool mismatch = false;
};

// The preverify verdict is ignored: each certificate is either accepted outright or judged by the
// pin comparison.
int VerifyPin(int /*preverify*/, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 0;
  auto* pin = static_cast<PinState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), g_pinIndex));
  if (pin == nullptr) return 0;
  // The chain is not judged: the pin on the leaf replaces it.
  if (X509_STORE_CTX_get_error_depth(store) > 0) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  if (leaf == nullptr) return 0;
  unsigned char* der = nullptr;
  int len = i2d_X509(leaf, &der);
  if (len <= 0) return 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  EVP_Digest(der, static_cast<size_t>(len), digest, &digestLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  // Kept even on a match, so a TransportError can show what the server presented.
  pin->presented = HexEncode(std::string_view(reinterpret_cast<const char*>(digest), digestLen));
  // Compared as exact text, so expected must be spelled the way HexEncode spells the digest.
  // Returning 0 makes the handshake fail.
  if (pin->presented != pin->expected) {
    pin->mismatch = true;
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// libcurl calls this for each new TLS context of the handle; userdata is the PinState passed
// through CURLOPT_SSL_CTX_DATA.
CURLcode InstallPin(CURL*, void* sslctx, void* userdata) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_ex_data(ctx, g_pinIndex, userdata);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyPin);
  return CURLE_OK;
}

// Per-call state the callbacks write into.
struct CallState {
  const Context* ctx = nullptr;
  Response* response = nullptr;
  size_t cap = 0;
};

size_t OnBody(char* data, size_t size, size_t n, void* userdata) {
  auto* st = static_cast<CallState*>(userdata);
  size_t len = size * n;
  std::string& body = st->response->Body;
  // Example: with a cap of 10, a body of 8 and a 5-byte chunk, 2 bytes are appended. Returning 0
  // makes libcurl stop with CURLE_WRITE_ERROR, which Do treats as success because Truncated is
  // set.
  if (body.size() + len > st->cap) {
    body.append(data, st->cap - body.size());
    st->response->Truncated = true;
    return 0;  // ends the transfer; what was kept is the answer
  }
  body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* st = static_cast<CallState*>(userdata);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue) starts a new answer.
    st->response->Headers.clear();
    // For "HTTP/1.1 200 OK", the text after the first space, "200 OK", becomes StatusLine; a
    // status line without a space leaves it empty.
    size_t sp = line.find(' ');
    st->response->StatusLine = sp == std::string_view::npos ? std::string() : std::string(TrimSpace(line.substr(sp + 1)));
    return len;
  }
  // The blank line ending the headers, and any other line without a colon, is skipped; a repeated
  // name keeps its last value.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    st->response->Headers[AsciiToLower(TrimSpace(line.substr(0, colon)))] = std::string(TrimSpace(line.substr(colon + 1)));
  }
  return len;
}

int OnProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<CallState*>(userdata);
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, and Do then reports the
  // context's own error.
  return st->ctx->Done() ? 1 : 0;
}

// Codes for failures during resolution, connection, TLS setup or URL handling; Do counts these as
// nothing sent.
bool IsConnectFailure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace detail {

void GlobalInit() { GlobalInitOnce(); }

std::string FailureText(int curlCode, long osErrno) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "der rechnername liess sich nicht aufloesen";
    case CURLE_COULDNT_CONNECT:
      // The system's error number tells a refused connection apart from one that failed to come
      // about for another reason.
      if (osErrno == ECONNREFUSED) return "die verbindung wurde abgewiesen";
      return "die verbindung kam nicht zustande";
    case CURLE_OPERATION_TIMEDOUT:
      return "die gegenstelle antwortete nicht rechtzeitig";
    case CURLE_SSL_CONNECT_ERROR:
      return "der tls-verbindungsaufbau scheiterte";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "das zertifikat der gegenstelle wurde nicht anerkannt";
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return "die vertrauenswuerdigen zertifikate liessen sich nicht laden";
    case CURLE_SEND_ERROR:
      return "die verbindung brach beim senden ab";
    case CURLE_RECV_ERROR:
      return "die verbindung brach beim empfangen ab";
    case CURLE_GOT_NOTHING:
      return "die gegenstelle schloss die verbindung ohne antwort";
    case CURLE_PARTIAL_FILE:
      return "die antwort brach vorzeitig ab";
    case CURLE_WEIRD_SERVER_REPLY:
      return "die gegenstelle antwortete unverstaendlich";
    case CURLE_LOGIN_DENIED:
      return "die anmeldung wurde abgewiesen";
    case CURLE_USE_SSL_FAILED:
      return "die gegenstelle bietet keine verschluesselung an";
    case CURLE_URL_MALFORMAT:
      return "die adresse ist unlesbar";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "das protokoll der adresse wird nicht unterstuetzt";
    case CURLE_ABORTED_BY_CALLBACK:
      return "die uebertragung wurde abgebrochen";
    default:
      return fmt::format("die uebertragung scheiterte (curl-fehler {})", curlCode);
  }
}

std::string ConnectToEntry(std::string_view host, int port, const std::vector<std::string>& addresses) {
  std::string h(host);
  // Bracketed or colon-containing hosts are IPv6 literals, and dotted-digit hosts are IPv4
  // literals. These, and an empty address list, give an empty entry, so no resolve override is
  // installed.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return {};
  if (h.find(':') != std::string::npos) return {};  // an IPv6 literal is connected to as it stands
  bool literal = !h.empty() && h.find_first_not_of("0123456789.") == std::string::npos;
  if (literal || addresses.empty()) return {};
  std::string entry = h + ":" + std::to_string(port) + ":";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ",";
    entry += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
  }
  return entry;
}

}  // namespace detail

struct Client::Handle {
  CURL* easy = nullptr;
  // Lives in the Handle, so the pointer given to libcurl as CURLOPT_SSL_CTX_DATA stays valid for
  // every transfer on it.
  PinState pin;
  std::chrono::steady_clock::time_point lastUsed;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

Client::Client(Options options) : options_(std::move(options)) {}
Client::~Client() = default;

Result<std::shared_ptr<Client>> NewClient(Options options) {
  GlobalInitOnce();
  // Zero or negative time-outs and a zero byte cap fall back to 30 s, 15 s and 4 MiB; IdleTimeout
  // and MaxIdleConnections are taken as given.
  if (options.RequestTimeout <= Duration::zero()) options.RequestTimeout = 30s;
  if (options.ConnectTimeout <= Duration::zero()) options.ConnectTimeout = 15s;
  if (options.MaxResponseBytes == 0) options.MaxResponseBytes = 4 << 20;
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

std::unique_ptr<Client::Handle> Client::Borrow() const {
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // Handles idle for longer than the idle time are closed rather than reused.
    std::erase_if(idle_, [&](const std::unique_ptr<Handle>& h) { return now - h->lastUsed > options_.IdleTimeout; });
    if (!idle_.empty()) {
      // The most recently returned handle is taken first.
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->easy = curl_easy_init();
  if (h->easy == nullptr) return nullptr;
  h->pin.expected = options_.PinnedSHA256;
  return h;
}

void Client::Return(std::unique_ptr<Handle> h) const {
  h->lastUsed = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // Beyond MaxIdleConnections, the handle is destroyed when h goes out of scope; with a limit of
  // 0, nothing is ever pooled.
  if (idle_.size() < options_.MaxIdleConnections) idle_.push_back(std::move(h));
}

void Client::CloseIdleConnections() const {
  std::vector<std::unique_ptr<Handle>> drop;
  std::lock_guard lock(mu_);
  // drop is declared before the lock, so the handles are destroyed after the lock is released.
  drop.swap(idle_);
}

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  // An already ended context fails before any handle is taken.
  if (auto err = ctx.Err()) return Fail(*err);
  // A request bound to given addresses takes a handle of its own and does not give it back: a
  // pooled handle would keep the binding, or a connection to another address of the same name.
  const bool bound = !request.ConnectAddresses.empty();
  std::string connectTo;
  if (bound) {
    auto parts = ParseURL(request.URL);
    if (!parts) {
      TransportError te;
      te.NothingSent = true;
      return Fail(Error(parts.error()).WithPayload(te));
    }
    // Without an explicit port, the scheme decides: 443 for https, otherwise 80.
    int port = parts->Scheme == "https" ? 443 : 80;
    if (!parts->Port.empty()) port = std::atoi(parts->Port.c_str());
    connectTo = detail::ConnectToEntry(parts->Host, port, request.ConnectAddresses);
  }
  std::unique_ptr<Handle> handle;
  if (bound) {
    handle = std::make_unique<Handle>();
    handle->easy = curl_easy_init();
    if (handle->easy == nullptr) handle.reset();
    if (handle) handle->pin.expected = options_.PinnedSHA256;
  } else {
    handle = Borrow();
  }
  if (!handle) return Fail(Error("die http-verbindung liess sich nicht vorbereiten"));
  CURL* c = handle->easy;
  // Clears every option the previous call set on a pooled handle, so settings from earlier
  // requests do not carry over.
  curl_easy_reset(c);
  curl_slist* resolve = nullptr;
  if (!connectTo.empty()) {
    resolve = curl_slist_append(nullptr, connectTo.c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  }
  handle->pin.presented.clear();
  handle->pin.mismatch = false;

  Response response;
  CallState state{&ctx, &response, options_.MaxResponseBytes};
  // errbuf lives in this stack frame; the option is cleared after the transfer so the handle keeps
  // no pointer to it.
  char errbuf[CURL_ERROR_SIZE] = {0};

  auto timeout = options_.RequestTimeout;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<Duration>(*deadline - std::chrono::steady_clock::now());
    // The context's deadline can shorten the time-out: 200 ms left with a 30 s RequestTimeout
    // gives 200 ms. The 1 ms floor keeps a passed deadline from becoming 0, which libcurl reads as
    // no time-out.
    if (left < timeout) timeout = std::max(left, Duration(1ms));
  }
  curl_easy_setopt(c, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy plus "*" for no-proxy keeps proxy environment variables from taking effect.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.ConnectTimeout).count()));
  // A handle caches at most one connection, and MAXAGE_CONN drops it once it has been idle longer
  // than IdleTimeout.
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options_.IdleTimeout).count()));
  // Without session resumption, every TLS connection runs a full handshake, so the verify callback
  // sees the certificate each time.
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  if (!options_.PinnedSHA256.empty()) {
    // The ordinary chain and host-name checks are off; VerifyPin alone decides.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, InstallPin);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &handle->pin);
  } else {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.CAFile.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &state);

  if (request.Method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.Method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }
  if (!request.Body.empty() || request.Method == "POST" || request.Method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    // libcurl does not copy the body, so request must outlive curl_easy_perform below.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.Body.data());
  }
  // An empty Expect header stops libcurl from sending Expect: 100-continue and waiting for the
  // reply.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const auto& [k, v] : request.Headers) {
    std::string line = k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  CURLcode code = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  long requestSize = 0;
  // The bytes of the request actually sent; 0 means nothing left this host.
  curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &requestSize);
  PinState pin = handle->pin;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

  // Cutting the body at the cap is not a failure: the kept part is the answer.
  if (code == CURLE_WRITE_ERROR && response.Truncated) code = CURLE_OK;
  if (code != CURLE_OK) {
    // A handle whose transfer broke keeps no connection worth reusing.
    if (auto err = ctx.Err()) return Fail(*err);
    TransportError te;
    te.NothingSent = IsConnectFailure(code) || requestSize == 0 || pin.mismatch;
    te.PinMismatch = pin.mismatch;
    te.ExpectedSHA256 = pin.expected;
    te.PresentedSHA256 = pin.presented;
    long osErrno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
    std::string detail = detail::FailureText(code, osErrno);
    if (pin.mismatch) {
      // A pin mismatch gets its own text, whatever code libcurl returned.
      detail = "das zertifikat des servers stimmt nicht mit dem hinterlegten fingerabdruck ueberein";
    }
    return Fail(Error(detail).WithPayload(te));
  }
  response.StatusCode = static_cast<int>(status);
  if (response.Truncated || bound) {
    // The transfer was ended early, or the handle is bound to its addresses: not reused.
    return response;
  }
  // Only a complete, unbound success goes back to the pool; on every other path the handle is
  // destroyed on return.
  Return(std::move(handle));
  return response;
}

Result<URLParts> ParseURL(std::string_view url) {
  GlobalInitOnce();
  CURLU* u = curl_url();
  if (u == nullptr) return Fail(Error("die adresse liess sich nicht zerlegen"));
  std::string text(url);
  // Any scheme is accepted, but text without a scheme fails, so relative URLs are rejected.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return Fail(Error(curl_url_strerror(rc)));
  }
  URLParts parts;
  auto get = [&](CURLUPart part, std::string& out) {
    char* v = nullptr;
    // An absent part leaves its field empty; that is how Port stays empty for Do's default.
    if (curl_url_get(u, part, &v, 0) == CURLUE_OK && v != nullptr) {
      out = v;
      curl_free(v);
    }
  };
  get(CURLUPART_SCHEME, parts.Scheme);
  get(CURLUPART_HOST, parts.Host);
  get(CURLUPART_PORT, parts.Port);
  get(CURLUPART_PATH, parts.Path);
  std::string user, password;
  get(CURLUPART_USER, user);
  get(CURLUPART_PASSWORD, password);
  // Only whether credentials are present is kept; their values are discarded.
  parts.Login = !user.empty() || !password.empty();
  curl_url_cleanup(u);
  parts.Scheme = AsciiToLower(parts.Scheme);
  return parts;
}

}  // namespace vantrel::httpclient
