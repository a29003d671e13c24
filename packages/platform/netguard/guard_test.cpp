#include "netguard/guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace vantrel::netguard {
namespace {

// A resolver over a fixed table that counts its calls; unknown names fail to resolve.
struct FakeResolver {
  std::map<std::string, std::vector<std::string>> names;
  std::shared_ptr<int> calls = std::make_shared<int>(0);

  HostResolver Fn() const {
    return [names = names, calls = calls](const Context&, std::string_view host) -> Result<std::vector<IPAddress>> {
      ++*calls;
      auto it = names.find(std::string(host));
      if (it == names.end()) return Fail(Error("no such host"));
      std::vector<IPAddress> out;
      for (const auto& a : it->second) out.push_back(*ParseIPAddress(a));
      return out;
    };
  }
};

FakeResolver Resolver() {
  return FakeResolver{{
      {"hooks.example", {"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946"}},
      {"mixed.example", {"93.184.216.34", "10.0.0.5", "127.0.0.1"}},
      {"v6mixed.example", {"2606:4700::1111", "fd00::1"}},
      {"localhost.example", {"127.0.0.1"}},
      {"empty.example", {}},
  }};
}

const std::string kNoHost = "die Adresse nennt keinen Rechner";
const std::string kNoAddress = "der Name löst auf keine Adresse auf";
const std::string kSettingNamed = " (interne ziele lässt VANTREL_ALLOW_INTERNAL_NOTIFICATION_TARGETS=true für alle kanäle zu)";

struct Want {
  std::string address;  // empty: allowed
  std::string reason;
};

void ExpectAnswer(const Status& st, const Want& want, const std::string& input) {
  if (want.address.empty()) {
    EXPECT_TRUE(st) << input << ": " << st.error().Message();
    return;
  }
  ASSERT_FALSE(st) << input;
  const auto* b = st.error().As<ErrBlockedAddress>();
  ASSERT_NE(b, nullptr) << input << ": " << st.error().Message();
  EXPECT_EQ(b->Address, want.address) << input;
  EXPECT_EQ(b->Reason, want.reason) << input;
  // Only an internal target is one the setting lets through; the refusal then names it.
  const bool internal = want.reason != kNoHost && want.reason != kNoAddress;
  EXPECT_EQ(b->Internal, internal) << input;
  EXPECT_EQ(st.error().Message(), "die zieladresse " + want.address + " ist gesperrt: " + want.reason +
                                      (internal ? kSettingNamed : std::string()));
}

const std::string kLoopback = "Rückschleife — erreicht Dienste auf dem Server selbst";
const std::string kPrivate = "privates Netz";

TEST(GuardTest, SwitchedOffAllowsEverythingWithoutResolving) {
  auto r = Resolver();
  Guard g(true, r.Fn());
  auto ctx = Context::Background();
  for (std::string url : {"http://localhost/", "http://10.0.0.1/", "::kaputt", "http://[::1"}) {
    EXPECT_TRUE(g.CheckURL(ctx, url)) << url;
  }
  for (std::string host : {"localhost", "127.0.0.1", "mixed.example", "missing.example"}) {
    EXPECT_TRUE(g.CheckHost(ctx, host)) << host;
  }
  EXPECT_EQ(*r.calls, 0);
}

TEST(GuardTest, AddressLiteralsAreTestedWithoutResolving) {
  auto r = Resolver();
  Guard g(false, r.Fn());
  const std::vector<std::pair<std::string, Want>> cases = {
      {"LocalHost", {"LocalHost", kLoopback}},
      {"127.0.0.53", {"127.0.0.53", kLoopback}},
      {"::1", {"::1", "Rückschleife"}},
      {"::1%lo", {"::1", "Rückschleife"}},
      {"169.254.169.254", {"169.254.169.254", "Verbindungslokal — hier antwortet der Metadatendienst der Cloud"}},
      {"::ffff:169.254.169.254", {"169.254.169.254", "Verbindungslokal — hier antwortet der Metadatendienst der Cloud"}},
      {"fe80::1%eth0", {"fe80::1", "verbindungslokal"}},
      {"FE80:0:0:0:0:0:0:1", {"fe80::1", "verbindungslokal"}},
      {"10.1.2.3", {"10.1.2.3", kPrivate}},
      {"172.31.255.255", {"172.31.255.255", kPrivate}},
      {"192.168.1.1", {"192.168.1.1", kPrivate}},
      {"fd12:3456:0:0:1:0:0:1", {"fd12:3456::1:0:0:1", kPrivate}},
      {"0.0.0.0", {"0.0.0.0", "unbestimmte Adresse"}},
      {"::", {"::", "unbestimmte Adresse"}},
      {"100.64.0.1", {"100.64.0.1", "Betreibernetz (CGNAT)"}},
      {"192.0.0.8", {"192.0.0.8", "für Protokollzwecke reserviert"}},
      {"192.0.2.1", {"192.0.2.1", "Dokumentationsbereich"}},
      {"198.19.255.1", {"198.19.255.1", "Messbereich"}},
      {"198.51.100.7", {"198.51.100.7", "Dokumentationsbereich"}},
      {"203.0.113.9", {"203.0.113.9", "Dokumentationsbereich"}},
      {"239.255.255.250", {"239.255.255.250", "Multicast"}},
      {"ff02::fb", {"ff02::fb", "Multicast"}},
      {"255.255.255.255", {"255.255.255.255", "reserviert"}},
      // Just outside the ranges, and public addresses.
      {"172.32.0.1", {}},
      {"100.128.0.1", {}},
      {"93.184.216.34", {}},
      {"::ffff:8.8.8.8", {}},
      {"2606:4700::1111", {}},
  };
  auto ctx = Context::Background();
  for (const auto& [host, want] : cases) ExpectAnswer(g.CheckHost(ctx, host), want, host);
  EXPECT_EQ(*r.calls, 0);
}

TEST(GuardTest, NamesPassOnlyWhenEveryAddressPasses) {
  auto r = Resolver();
  Guard g(false, r.Fn());
  auto ctx = Context::Background();
  const std::vector<std::pair<std::string, Want>> cases = {
      {"hooks.example", {}},
      {"mixed.example", {"10.0.0.5", kPrivate}},  // the first refused address, in resolver order
      {"v6mixed.example", {"fd00::1", kPrivate}},
      {"localhost.example", {"127.0.0.1", kLoopback}},
      {"empty.example", {"empty.example", "der Name löst auf keine Adresse auf"}},
  };
  for (const auto& [host, want] : cases) ExpectAnswer(g.CheckHost(ctx, host), want, host);

  auto addresses = g.CheckHostAddresses(ctx, "hooks.example");
  ASSERT_TRUE(addresses);
  EXPECT_EQ(addresses->size(), 2u);

  auto missing = g.CheckHost(ctx, "missing.example");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().As<ErrBlockedAddress>(), nullptr);
  EXPECT_EQ(missing.error().Message(), "die zieladresse \"missing.example\" liess sich nicht aufloesen: no such host");
}

// IPv6 forms that a translator or relay turns into an IPv4 address are judged by that address,
// in literals, in URLs and among a name's addresses.
TEST(GuardTest, IPv6FormsCarryingAnInternalIPv4AddressAreRefusedLikeIt) {
  auto r = Resolver();
  r.names["dns64.example"] = {"64:ff9b::5db8:d822", "64:ff9b::a00:5"};
  Guard g(false, r.Fn());
  auto ctx = Context::Background();
  const std::vector<std::pair<std::string, Want>> hosts = {
      {"::127.0.0.1", {"::7f00:1", kLoopback}},
      {"::10.1.2.3", {"::a01:203", kPrivate}},
      {"::0.0.0.2", {"::2", "unbestimmte Adresse"}},
      {"64:ff9b::7f00:1", {"64:ff9b::7f00:1", kLoopback}},
      {"64:ff9b::169.254.169.254", {"64:ff9b::a9fe:a9fe", "Verbindungslokal — hier antwortet der Metadatendienst der Cloud"}},
      {"64:ff9b::c0a8:101%eth0", {"64:ff9b::c0a8:101", kPrivate}},
      {"2002:7f00:1::", {"2002:7f00:1::", kLoopback}},
      {"2002:ac10:1::1", {"2002:ac10:1::1", kPrivate}},
      {"2002:c633:6407::", {"2002:c633:6407::", "Dokumentationsbereich"}},
      {"2002:ffff:ffff::", {"2002:ffff:ffff::", "reserviert"}},
      // The IPv6 ranges keep their own answers; public embedded addresses pass.
      {"::1", {"::1", "Rückschleife"}},
      {"::", {"::", "unbestimmte Adresse"}},
      {"::8.8.8.8", {}},
      {"64:ff9b::5db8:d822", {}},
      {"2002:5db8:d822::1", {}},
      {"64:ff9b:1::7f00:1", {}},  // outside the well-known NAT64 prefix
      {"dns64.example", {"64:ff9b::a00:5", kPrivate}},
  };
  for (const auto& [host, want] : hosts) ExpectAnswer(g.CheckHost(ctx, host), want, host);
  ExpectAnswer(g.CheckURL(ctx, "https://[::127.0.0.1]:8443/hook"), {"::7f00:1", kLoopback}, "url ::127.0.0.1");
  ExpectAnswer(g.CheckURL(ctx, "https://[64:ff9b::7f00:1]/"), {"64:ff9b::7f00:1", kLoopback}, "url nat64");
  ExpectAnswer(g.CheckURL(ctx, "https://[2002:7f00:1::]/"), {"2002:7f00:1::", kLoopback}, "url 6to4");
}

TEST(GuardTest, URLsAreCheckedByTheirHost) {
  auto r = Resolver();
  Guard g(false, r.Fn());
  auto ctx = Context::Background();
  const std::vector<std::pair<std::string, Want>> cases = {
      {"https://10.0.0.1:8443/hook", {"10.0.0.1", kPrivate}},
      {"http://[::1]:8080/", {"::1", "Rückschleife"}},
      {"http://[fe80::1%25eth0]/x", {"fe80::1", "verbindungslokal"}},
      {"https://user@LOCALHOST:9000", {"LOCALHOST", kLoopback}},
      {"https://hook:geheim@hooks.example/p?x=10.0.0.1#10.0.0.1", {}},
      {"http://hooks.example:8080", {}},
      {"mailto:ops@hooks.example", {"mailto:ops@hooks.example", "die Adresse nennt keinen Rechner"}},
      {"https:///pfad", {"https:///pfad", "die Adresse nennt keinen Rechner"}},
  };
  for (const auto& [url, want] : cases) ExpectAnswer(g.CheckURL(ctx, url), want, url);

  const std::vector<std::pair<std::string, std::string>> unreadable = {
      {"http://10.0.0.1:abc/", "ungültiger port \":abc\" nach dem rechnernamen"},
      {"http://[::1/", "im rechnernamen fehlt \"]\""},
      {"://x", "das schema fehlt"},
      {"http://%31%30.0.0.1/", "ungültige escape-folge \"%31\""},
      {"http://a b/", "ungültiges zeichen \" \" im rechnernamen"},
      {"http://x\n.example/", "ungültiges steuerzeichen in der adresse"},
  };
  for (const auto& [url, cause] : unreadable) {
    auto st = g.CheckURL(ctx, url);
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error().Message(), "die zieladresse ist unlesbar: " + cause);
  }
}

TEST(ResolverTest, SystemResolverAndCancellation) {
  auto addresses = ResolveHostAddresses(Context::Background(), "localhost");
  ASSERT_TRUE(addresses) << addresses.error().Message();
  EXPECT_NE(std::find(addresses->begin(), addresses->end(), IPv4(127, 0, 0, 1)), addresses->end());

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = ResolveHostAddresses(ctx, "localhost");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace vantrel::netguard
