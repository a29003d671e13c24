// Sending one mail over SMTP on the tree's libcurl layer: one connection, EHLO (HELO when EHLO
// is refused) naming the client "localhost", STARTTLS whenever the server offers it with the
// certificate verified against the host name, PLAIN authentication only over TLS or to a server
// named localhost, 127.0.0.1 or ::1, several recipients, and the whole exchange bounded by a
// time-out of its own and by the caller's Context. Nothing outlives the call: when it returns, the
// connection is closed. Safe to call from any number of threads.
//
// libcurl sets up the connection (greeting, EHLO, STARTTLS, authentication); the envelope and the
// message are written here on that connection, because libcurl's own envelope cannot carry the
// MAIL FROM parameters BODY=8BITMIME and SMTPUTF8.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"

namespace vantrel::httpclient {

struct MailServer {
  std::string Host;  // name or address literal, without brackets or port
  int Port = 25;
  // The addresses to connect to, as the caller's outbound check approved them; empty: the host is
  // looked up by the system.
  std::vector<std::string> ConnectAddresses;
  // PLAIN authentication when not empty.
  std::string Username;
  std::string Password;
  Duration Timeout = std::chrono::seconds(15);  // the whole exchange, connection included
  std::string CAFile;  // roots to trust instead of the system's (tests); empty: the system's
};

// What the server offered in its (last) EHLO answer that decides the form of the message. Both
// offered extensions are named in MAIL FROM.
struct MailExtensions {
  bool EightBitMIME = false;  // 8BITMIME: the body may carry 8-bit text
  bool SMTPUTF8 = false;      // SMTPUTF8: header lines may carry UTF-8
};

// Makes the message (header lines, an empty line, the body, every line ended by CR LF) for what
// the server offered; called once, after the greeting and before MAIL FROM.
using MessageBuilder = std::function<std::string(const MailExtensions&)>;

// Payload of the error when the exchange did not finish within MailServer::Timeout.
struct MailTimeout {};

// Whether a mail address holds a control character (C0 or DEL); SendMail refuses such addresses.
bool AddressHasControl(std::string_view address);

// Sends the message from `from` to every recipient. Lines beginning with a dot are escaped here.
// Addresses holding a control character are refused before any connection is made.
Status SendMail(const Context& ctx, const MailServer& server, std::string_view from,
                const std::vector<std::string>& recipients, const MessageBuilder& message);

}  // namespace vantrel::httpclient
