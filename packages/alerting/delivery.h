// Delivery of one new alert over one channel: a plain-text mail over SMTP or a JSON document
// posted to a webhook. Both deliverers check their target at every delivery and connect to
// exactly the addresses that the check approved. The result of a delivery is only its error.
//
// The deliverers and the dispatcher hold only shared, immutable parts (the address check, the
// HTTP client) and may be used from any number of threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alerting/model.h"
#include "core/context.h"
#include "core/error.h"
#include "httpclient/client.h"
#include "httpclient/smtp.h"
#include "netguard/guard.h"

namespace vantrel::alerting {

class Deliverer {
 public:
  virtual ~Deliverer() = default;
  // No error means delivered.
  virtual Status Deliver(const Context& ctx, const Channel& channel, std::string_view secret, const Alert& alert) = 0;
};

// The outbound check of a host: the addresses to connect to, or the refusal. Empty function: no
// check, the host is looked up by the client.
using AddressCheck =
    std::function<Result<std::vector<netguard::IPAddress>>(const Context& ctx, std::string_view host)>;
// The check of the guard (its ConnectAddresses); no check for a null guard.
AddressCheck GuardCheck(std::shared_ptr<const netguard::Guard> guard);

inline constexpr Duration kDeliveryWait = std::chrono::seconds(15);

class EmailDeliverer final : public Deliverer {
 public:
  struct Options {
    Duration Wait = kDeliveryWait;  // the whole SMTP exchange
    std::string CAFile;             // roots to trust instead of the system's (tests)
  };
  EmailDeliverer(AddressCheck check, Options options);
  explicit EmailDeliverer(AddressCheck check) : EmailDeliverer(std::move(check), Options{}) {}
  Status Deliver(const Context& ctx, const Channel& channel, std::string_view secret, const Alert& alert) override;

 private:
  AddressCheck check_;
  Options options_;
};

class WebhookDeliverer final : public Deliverer {
 public:
  // client: its whole-request time-out bounds every call (15 s at start-up).
  WebhookDeliverer(std::shared_ptr<const httpclient::Client> client, AddressCheck check);
  Status Deliver(const Context& ctx, const Channel& channel, std::string_view secret, const Alert& alert) override;

 private:
  std::shared_ptr<const httpclient::Client> client_;
  AddressCheck check_;
};

class DeliveryDispatcher final : public Deliverer {
 public:
  DeliveryDispatcher(std::shared_ptr<Deliverer> email, std::shared_ptr<Deliverer> webhook);
  Status Deliver(const Context& ctx, const Channel& channel, std::string_view secret, const Alert& alert) override;

 private:
  std::shared_ptr<Deliverer> emailDeliverer_;
  std::shared_ptr<Deliverer> webhookDeliverer_;
};

// The mail text for a server that offered the given extensions: header lines, an empty line and
// the body, every line ended by CR LF. Control characters in header values become blanks, so that
// no stored name can add a header line. Header lines are folded within 78 characters where a
// blank allows it and never exceed 998; without SMTPUTF8, header text that is not ASCII is written
// as RFC 2047 encoded-words. The body is quoted-printable only when it must be (8-bit text without
// 8BITMIME, or a line too long for a mail line).
std::string buildEmailMessage(std::string_view from, const std::vector<std::string>& recipients, const Alert& alert,
                              const httpclient::MailExtensions& extensions);
// The compact JSON document a webhook receives.
Result<std::string> webhookPayload(const Alert& alert);

}  // namespace vantrel::alerting
