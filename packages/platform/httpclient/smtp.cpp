#include "httpclient/smtp.h"

#include <curl/curl.h>

#include <algorithm>

#include "core/text.h"
#include "httpclient/client.h"

namespace vantrel::httpclient {
namespace {

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

bool IsLocalServer(std::string_view host) {
  return EqualFold(host, "localhost") || host == "127.0.0.1" || host == "::1";
}

// What the exchange showed of the server, learnt from the protocol lines libcurl reports.
struct Exchange {
  const Context* ctx = nullptr;
  std::string_view message;
  size_t sent = 0;
  bool wantAuth = false;
  bool ehloPending = false;   // EHLO sent, its answer not complete yet
  bool ehloAnswered = false;  // the last greeting was an EHLO the server accepted
  bool authOffered = false;
  bool refusedForMissingAuth = false;
  std::string partial;  // an incoming line not yet complete
};

void OnServerLine(Exchange& x, std::string_view line) {
  if (!x.ehloPending) return;
  if (line.size() < 4) return;
  if (!line.starts_with("250")) {
    x.ehloPending = false;  // refused: libcurl falls back to HELO
    return;
  }
  std::string caps = AsciiToUpper(line.substr(4));
  if (caps.starts_with("AUTH ") || caps.starts_with("AUTH=")) x.authOffered = true;
  if (line[3] == ' ') {
    x.ehloPending = false;
    x.ehloAnswered = true;
  }
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    if (text.starts_with("EHLO ")) {
      x->ehloPending = true;
      x->ehloAnswered = false;
      x->authOffered = false;
    } else if (text.starts_with("HELO ")) {
      x->ehloPending = false;
      x->ehloAnswered = false;
      x->authOffered = false;
    }
  } else if (type == CURLINFO_HEADER_IN) {
    x->partial.append(text);
    size_t nl;
    while ((nl = x->partial.find('\n')) != std::string::npos) {
      std::string line = x->partial.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      OnServerLine(*x, line);
      x->partial.erase(0, nl + 1);
    }
  }
  return 0;
}

size_t OnRead(char* buffer, size_t size, size_t n, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  // The message leaves only once the envelope is accepted, so this is the last moment to refuse a
  // server that greeted with EHLO but offered no authentication.
  if (x->sent == 0 && x->wantAuth && x->ehloAnswered && !x->authOffered) {
    x->refusedForMissingAuth = true;
    return CURL_READFUNC_ABORT;
  }
  size_t len = std::min(size * n, x->message.size() - x->sent);
  std::copy_n(x->message.data() + x->sent, len, buffer);
  x->sent += len;
  return len;
}

int OnProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(userdata);
  return x->ctx->Done() ? 1 : 0;
}

long Millis(Duration d) {
  return static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

}  // namespace

Status SendMail(const Context& ctx, const MailServer& server, std::string_view from,
                const std::vector<std::string>& recipients, std::string_view message) {
  if (HasControl(from)) return Fail(Error("die absenderadresse enthaelt ein steuerzeichen"));
  for (const auto& r : recipients) {
    if (HasControl(r)) return Fail(Error("eine empfaengeradresse enthaelt ein steuerzeichen"));
  }
  if (recipients.empty()) return Fail(Error("die nachricht hat keinen empfaenger"));
  if (auto err = ctx.Err()) return Fail(*err);
  detail::GlobalInit();

  CURL* c = curl_easy_init();
  if (c == nullptr) return Fail(Error("die smtp-verbindung liess sich nicht vorbereiten"));
  std::string host = server.Host.find(':') != std::string::npos ? "[" + server.Host + "]" : server.Host;
  // The path names the client in EHLO/HELO.
  std::string url = "smtp://" + host + ":" + std::to_string(server.Port) + "/localhost";
  std::string connectTo = detail::ConnectToEntry(server.Host, server.Port, server.ConnectAddresses);
  curl_slist* resolve = connectTo.empty() ? nullptr : curl_slist_append(nullptr, connectTo.c_str());
  curl_slist* rcpt = nullptr;
  for (const auto& r : recipients) rcpt = curl_slist_append(rcpt, ("<" + r + ">").c_str());
  std::string mailFrom = "<" + std::string(from) + ">";

  Exchange x;
  x.ctx = &ctx;
  x.message = message;
  x.wantAuth = !server.Username.empty();
  char errbuf[CURL_ERROR_SIZE] = {0};

  auto timeout = server.Timeout;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<Duration>(*deadline - std::chrono::steady_clock::now());
    timeout = std::min(timeout, left);
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (resolve != nullptr) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, Millis(timeout));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, Millis(timeout));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!server.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, server.CAFile.c_str());
  // STARTTLS whenever offered. Credentials go in the clear only to this host itself: elsewhere
  // TLS is required before the password is sent, and a server without STARTTLS fails the send.
  const bool requireTLS = x.wantAuth && !IsLocalServer(server.Host);
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(requireTLS ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  if (x.wantAuth) {
    curl_easy_setopt(c, CURLOPT_USERNAME, server.Username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, server.Password.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    curl_easy_setopt(c, CURLOPT_SASL_AUTHZID, "");
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &x);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &x);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);

  CURLcode code = curl_easy_perform(c);
  // Closes the connection: nothing of the exchange lives on after the call.
  curl_easy_cleanup(c);
  curl_slist_free_all(rcpt);
  curl_slist_free_all(resolve);
  if (code == CURLE_OK) return Ok();
  if (auto err = ctx.Err()) return Fail(*err);
  if (x.refusedForMissingAuth) {
    return Fail(Error("der smtp-server bietet keine anmeldung an; die nachricht wurde nicht gesendet"));
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return Fail(Error(errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(code)))
                    .WithPayload(MailTimeout{}));
  }
  if (code == CURLE_USE_SSL_FAILED) {
    return Fail(Error("der smtp-server bietet kein starttls an; ohne verschluesselung wird das passwort nicht gesendet"));
  }
  return Fail(Error(errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(code))));
}

}  // namespace vantrel::httpclient
