#include "httpclient/smtp.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "core/text.h"
#include "httpclient/client.h"

namespace vantrel::httpclient {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

bool IsLocalServer(std::string_view host) {
  return EqualFold(host, "localhost") || host == "127.0.0.1" || host == "::1";
}

// What the greeting showed of the server, learnt from the protocol lines libcurl reports while it
// sets up the connection.
struct Greeting {
  const Context* ctx = nullptr;
  bool ehloPending = false;   // EHLO sent, its answer not complete yet
  bool ehloAnswered = false;  // the last greeting was an EHLO the server accepted
  bool authOffered = false;
  MailExtensions extensions;
  std::string partial;  // an incoming line not yet complete
};

void OnServerLine(Greeting& g, std::string_view line) {
  if (!g.ehloPending) return;
  if (line.size() < 4) return;
  if (!line.starts_with("250")) {
    g.ehloPending = false;  // refused: libcurl falls back to HELO
    return;
  }
  std::string caps = AsciiToUpper(line.substr(4));
  std::string_view keyword = std::string_view(caps).substr(0, caps.find_first_of(" ="));
  if (keyword == "AUTH") g.authOffered = true;
  if (keyword == "8BITMIME") g.extensions.EightBitMIME = true;
  if (keyword == "SMTPUTF8") g.extensions.SMTPUTF8 = true;
  if (line[3] == ' ') {
    g.ehloPending = false;
    g.ehloAnswered = true;
  }
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* userdata) {
  auto* g = static_cast<Greeting*>(userdata);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    // Every greeting starts afresh: after STARTTLS only the second EHLO answer counts.
    if (text.starts_with("EHLO ") || text.starts_with("HELO ")) {
      g->ehloPending = text.starts_with("EHLO ");
      g->ehloAnswered = false;
      g->authOffered = false;
      g->extensions = {};
    }
  } else if (type == CURLINFO_HEADER_IN) {
    g->partial.append(text);
    size_t nl;
    while ((nl = g->partial.find('\n')) != std::string::npos) {
      std::string line = g->partial.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      OnServerLine(*g, line);
      g->partial.erase(0, nl + 1);
    }
  }
  return 0;
}

int OnMailProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* g = static_cast<Greeting*>(userdata);
  return g->ctx->Done() ? 1 : 0;
}

long Millis(Duration d) {
  return static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

Error TimedOut() { return Error("der smtp-server antwortete nicht rechtzeitig").WithPayload(MailTimeout{}); }

// The envelope and the message on the connection libcurl set up, command by command.
class Session {
 public:
  Session(CURL* c, const Context& ctx, SteadyTime deadline) : c_(c), ctx_(ctx), deadline_(deadline) {
    curl_easy_getinfo(c_, CURLINFO_ACTIVESOCKET, &socket_);
  }

  Status Send(std::string_view data) {
    while (!data.empty()) {
      size_t n = 0;
      CURLcode code = curl_easy_send(c_, data.data(), data.size(), &n);
      if (code == CURLE_AGAIN) {
        VANTREL_TRY(Await(POLLOUT));
        continue;
      }
      if (code != CURLE_OK) return Fail(Error("die verbindung zum smtp-server brach beim senden ab"));
      data.remove_prefix(n);
    }
    return Ok();
  }

  // One whole reply: its code and its text (the lines without their codes, joined by blanks).
  struct Reply {
    int code = 0;
    std::string text;
  };
  Result<Reply> Read() {
    Reply reply;
    for (;;) {
      size_t nl = buffer_.find("\r\n");
      if (nl == std::string::npos) {
        if (buffer_.size() > kMaxReply) return Fail(Error("der smtp-server antwortete unverstaendlich"));
        char chunk[4096];
        size_t n = 0;
        CURLcode code = curl_easy_recv(c_, chunk, sizeof chunk, &n);
        if (code == CURLE_AGAIN) {
          VANTREL_TRY(Await(POLLIN));
          continue;
        }
        if (code != CURLE_OK) return Fail(Error("die verbindung zum smtp-server brach beim empfangen ab"));
        if (n == 0) return Fail(Error("der smtp-server hat die verbindung beendet"));
        buffer_.append(chunk, n);
        continue;
      }
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 2);
      if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
        return Fail(Error("der smtp-server antwortete unverstaendlich"));
      }
      reply.code = std::stoi(line.substr(0, 3));
      if (line.size() > 4) {
        if (!reply.text.empty()) reply.text += ' ';
        reply.text += ToValidUTF8(line.substr(4));
      }
      if (line.size() == 3 || line[3] == ' ') return reply;
    }
  }

  // Sends a command and wants an answer of the given class (2 or 3); refusals name what was refused.
  Status Command(std::string_view command, int wantClass, std::string_view what) {
    VANTREL_TRY(Send(command));
    return Expect(wantClass, what);
  }
  // Bounds the rest of the exchange to at most d from now.
  void Shorten(Duration d) { deadline_ = std::min(deadline_, std::chrono::steady_clock::now() + d); }

  Status Expect(int wantClass, std::string_view what) {
    VANTREL_ASSIGN_OR_RETURN(Reply reply, Read());
    if (reply.code / 100 != wantClass) {
      return Fail(Errorf("der smtp-server lehnte {} ab: {} {}", what, reply.code, reply.text));
    }
    return Ok();
  }

 private:
  static constexpr size_t kMaxReply = 64 * 1024;

  // Waits until the socket is ready, the context ends or the exchange's time is up; the context
  // is looked at every 100 ms.
  Status Await(short events) {
    for (;;) {
      if (auto err = ctx_.Err()) return Fail(*err);
      auto left = deadline_ - std::chrono::steady_clock::now();
      if (left <= SteadyTime::duration::zero()) return Fail(TimedOut());
      int wait = static_cast<int>(std::min<int64_t>(
          100, std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count())));
      pollfd p{static_cast<int>(socket_), events, 0};
      int r = ::poll(&p, 1, wait);
      if (r > 0) return Ok();
      if (r < 0 && errno != EINTR) return Fail(Error("die verbindung zum smtp-server brach ab"));
    }
  }

  CURL* c_;
  const Context& ctx_;
  SteadyTime deadline_;
  curl_socket_t socket_ = CURL_SOCKET_BAD;
  std::string buffer_;
};

// The DATA payload: every line that begins with a dot gets a second one, the text ends with
// CR LF, and the lone dot closes it.
std::string DataPayload(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool lineStart = true;
  for (char c : message) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace

bool AddressHasControl(std::string_view address) {
  return std::any_of(address.begin(), address.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

Status SendMail(const Context& ctx, const MailServer& server, std::string_view from,
                const std::vector<std::string>& recipients, const MessageBuilder& message) {
  if (AddressHasControl(from)) return Fail(Error("die absenderadresse enthaelt ein steuerzeichen"));
  for (const auto& r : recipients) {
    if (AddressHasControl(r)) return Fail(Error("eine empfaengeradresse enthaelt ein steuerzeichen"));
  }
  if (recipients.empty()) return Fail(Error("die nachricht hat keinen empfaenger"));
  if (auto err = ctx.Err()) return Fail(*err);
  detail::GlobalInit();

  auto timeout = server.Timeout;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<Duration>(*deadline - std::chrono::steady_clock::now());
    timeout = std::min(timeout, left);
  }
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;

  CURL* c = curl_easy_init();
  if (c == nullptr) return Fail(Error("die smtp-verbindung liess sich nicht vorbereiten"));
  std::string host = server.Host.find(':') != std::string::npos ? "[" + server.Host + "]" : server.Host;
  // The path names the client in EHLO/HELO.
  std::string url = "smtp://" + host + ":" + std::to_string(server.Port) + "/localhost";
  std::string connectTo = detail::ConnectToEntry(server.Host, server.Port, server.ConnectAddresses);
  curl_slist* resolve = connectTo.empty() ? nullptr : curl_slist_append(nullptr, connectTo.c_str());
  struct Cleanup {
    CURL* c;
    curl_slist* resolve;
    // Closes the connection: nothing of the exchange lives on after the call.
    ~Cleanup() {
      curl_easy_cleanup(c);
      curl_slist_free_all(resolve);
    }
  } cleanup{c, resolve};

  Greeting g;
  g.ctx = &ctx;
  const bool wantAuth = !server.Username.empty();

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  // libcurl connects, greets, switches to TLS and logs in; the rest is ours.
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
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
  const bool requireTLS = wantAuth && !IsLocalServer(server.Host);
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(requireTLS ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  if (wantAuth) {
    curl_easy_setopt(c, CURLOPT_USERNAME, server.Username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, server.Password.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    curl_easy_setopt(c, CURLOPT_SASL_AUTHZID, "");
  }
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &g);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnMailProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &g);

  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (code == CURLE_OPERATION_TIMEDOUT) return Fail(TimedOut());
    if (code == CURLE_USE_SSL_FAILED) {
      return Fail(Error("der smtp-server bietet kein starttls an; ohne verschluesselung wird das passwort nicht gesendet"));
    }
    long osErrno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
    return Fail(Error(detail::FailureText(code, osErrno)));
  }
  // libcurl skips the login when the server offers none; the mail must not go out unauthenticated.
  if (wantAuth && g.ehloAnswered && !g.authOffered) {
    return Fail(Error("der smtp-server bietet keine anmeldung an; die nachricht wurde nicht gesendet"));
  }

  Session s(c, ctx, deadline);
  std::string mailFrom = fmt::format("MAIL FROM:<{}>", from);
  if (g.extensions.EightBitMIME) mailFrom += " BODY=8BITMIME";
  if (g.extensions.SMTPUTF8) mailFrom += " SMTPUTF8";
  VANTREL_TRY(s.Command(mailFrom + "\r\n", 2, "den absender"));
  for (const auto& r : recipients) {
    VANTREL_TRY(s.Command(fmt::format("RCPT TO:<{}>\r\n", r), 2, fmt::format("den empfaenger {}", r)));
  }
  VANTREL_TRY(s.Command("DATA\r\n", 3, "die nachricht"));
  VANTREL_TRY(s.Command(DataPayload(message(g.extensions)), 2, "die nachricht"));
  // The mail is accepted; how the server takes the farewell does not matter.
  s.Shorten(std::chrono::seconds(1));
  if (s.Send("QUIT\r\n")) (void)s.Read();
  return Ok();
}

}  // namespace vantrel::httpclient
